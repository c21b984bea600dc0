#include "gateway/Gateway.h"

#include "core/CoreException.h"
#include "protocol/BufferReader.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"

namespace pantu {

Variable* Gateway::callExtensionCallback(ExtensionCallbackCode code) { return callExtensionCallback(code, nullptr, nullptr); }

Variable* Gateway::callExtensionCallback(ExtensionCallbackCode code, Variable* arg1) {
    return callExtensionCallback(code, arg1, nullptr);
}

Variable* Gateway::callExtensionCallback(ExtensionCallbackCode code, Variable* arg1, Variable* arg2) {
    functionDefinition_extensionCallback callback = functionPointer_extensionCallback;
    // Without a callback there is no host to ask; report it rather than jump to null.
    if (callback == nullptr) throw CoreException(ERROR_GENERAL, "no host extension callback is registered");
    Variable* result = callback(code, arg1, arg2);
    if (result == nullptr) throwHostError();
    return result;
}

void Gateway::throwHostError() {
    functionDefinition_extensionCallback callback = functionPointer_extensionCallback;
    Variable* answer = callback ? callback(GET_LAST_ERROR_MESSAGE, nullptr, nullptr) : nullptr;
    if (answer == nullptr) throw CoreException(L"Unkown Extension Error");
    std::wstring message;
    if (answer->get_type() == Variable::WCHARS || answer->get_type() == Variable::WCHARS_OREF) {
        message = answer->get_wstring();
    } else {
        message = answer->toString();
    }
    deleteExtensionVariable(answer);
    throw CoreException(message);  // the host's text is the whole message
}

void Gateway::dispatch_reentrancy(InStream* in) {
    // Serving the server's own requests needs the gateway dispatch, which
    // this build does not have. The request cannot be answered, so the
    // session is out of step: close it rather than read a reply that will
    // never come.
    int type = in->wire->readMessageType();
    std::string letters;
    letters += static_cast<char>(type & 0xFF);
    letters += static_cast<char>((type >> 8) & 0xFF);
    m_connection->close();
    throw CoreException(ERROR_UNIMPL, "the server sent a request of its own (type \"" + letters +
                                          "\") while a reply was awaited; serving it is not available, "
                                          "the connection is closed");
}

void Gateway::deleteExtensionVariable(Variable* v) {
    if (v == nullptr) return;
    functionDefinition_extensionCallback callback = functionPointer_extensionCallback;
    if (v->get_type() == Variable::EXT_OBJECT && v->get_pointer() != nullptr && callback != nullptr) {
        // The DECREF's own result is released without another DECREF.
        delete callback(DECREF, v, nullptr);
    }
    delete v;
}

}  // namespace pantu
