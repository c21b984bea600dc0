// Native calls, references and redirected output.
#include <memory>

#include "core/CoreException.h"
#include "api/Operations.h"
#include "native/VARN.h"
#include "native/VARNReference.h"
#include "protocol/Connection.h"

namespace pantu {

namespace {

// A dynamic_cast is used here, so a handle of any class derived from VARN is accepted as well.
VARN* varnOf(CoreObject* handle) {
    requireHandle(handle, "VARN");
    auto* varn = dynamic_cast<VARN*>(handle);
    if (varn == nullptr) throw CoreException(ERROR_BAD_ARG, "the handle is not a VARN");
    return varn;
}

VARNReference* referenceOf(CoreObject* handle) {
    requireHandle(handle, "VARNReference");
    auto* reference = dynamic_cast<VARNReference*>(handle);
    if (reference == nullptr) throw CoreException(ERROR_BAD_ARG, "the handle is not a VARNReference");
    return reference;
}

}  // namespace

// A closed connection is refused with ERROR_CONNECTION_CLOSED before any VARN is built on it.
CoreObject* createVARNOperation(CoreObject* handle) {
    requireHandle(handle, "connection");
    auto* connection = dynamic_cast<Connection*>(handle);
    if (connection == nullptr) throw CoreException(ERROR_BAD_ARG, "the handle is not a connection");
    if (connection->isClosed()) throw CoreException(ERROR_CONNECTION_CLOSED);
    return new VARN(connection);
}

Variable* executeNativeOperation(CoreObject* varn, NativeCode code, MetaType return_type, Variable* primary_name,
                                 Variable* secondary_name, Variable* args, Variable* post_values) {
    // Every native code goes straight to the VARN; this layer checks only that the handle is a
    // VARN.
    return varnOf(varn)->execute(code, return_type, primary_name, secondary_name, args, post_values);
}

Variable* executeVARNReferenceOperation(VARNReferenceCode code, CoreObject* handle, MetaType type, Variable* value) {
    switch (code) {
        case VARNReferenceCode::NEW:
            // NEW needs no handle: the value and meta type go straight into the new reference.
            return Variable::new_varnreference_TRANSFER(new VARNReference(value, type));
        case VARNReferenceCode::GET_VALUE:
            return referenceOf(handle)->getValue(type);
        case VARNReferenceCode::SET_VALUE:
            return referenceOf(handle)->setValue(value);
        case VARNReferenceCode::GET_TYPE:
            return referenceOf(handle)->getType();
        case VARNReferenceCode::SET_TYPE:
            return referenceOf(handle)->setType(type);
    }
    return nullptr;  // an unknown code: nothing done, the last error untouched
}

void writeRedirectedOutputOperation(CoreObject* varn, Variable* argument) {
    // The output is sent as a VOID_CLASSMETHOD call naming this class and method, with the
    // argument passed unchanged. The unique_ptrs delete the two name strings and the call's result
    // when the function ends, and nothing is returned.
    std::unique_ptr<Variable> gatewayClass(Variable::new_string("%Ruv.Uzoror.Gateway"));
    std::unique_ptr<Variable> method(Variable::new_string("%WriteOutput"));
    std::unique_ptr<Variable> result(
        varnOf(varn)->execute(VOID_CLASSMETHOD, MetaType::NONE, gatewayClass.get(), method.get(), argument, nullptr));
}

}  // namespace pantu
