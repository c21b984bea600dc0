// Native calls, references and redirected output.
#include "core/CoreException.h"
#include "api/Operations.h"

namespace pantu {

CoreObject* createVARNOperation(CoreObject*) { throw CoreException(ERROR_UNIMPL); }

Variable* executeNativeOperation(CoreObject*, NativeCode, MetaType, Variable*, Variable*, Variable*, Variable*) {
    throw CoreException(ERROR_UNIMPL);
}

Variable* executeVARNReferenceOperation(VARNReferenceCode code, CoreObject*, MetaType, Variable*) {
    int value = static_cast<int>(code);
    if (value < 0 || value > static_cast<int>(VARNReferenceCode::SET_TYPE)) return nullptr;
    throw CoreException(ERROR_UNIMPL);
}

void writeRedirectedOutputOperation(CoreObject*, Variable*) { throw CoreException(ERROR_UNIMPL); }

}  // namespace pantu
