#include "protocol/HostCallback.h"

#include <string>

#include "core/CoreException.h"

namespace pantu {

Variable* HostCallback::call(ExtensionCallbackCode code, Variable* arg1, Variable* arg2) {
    functionDefinition_extensionCallback callback = s_callback;
    // Without a callback there is no host to ask; report it rather than jump to null.
    if (callback == nullptr) throw CoreException(ERROR_GENERAL, "no host extension callback is registered");
    Variable* result = callback(code, arg1, arg2);
    if (result == nullptr) throwHostError();
    return result;
}

void HostCallback::throwHostError() {
    functionDefinition_extensionCallback callback = s_callback;
    Variable* answer = callback ? callback(GET_LAST_ERROR_MESSAGE, nullptr, nullptr) : nullptr;
    if (answer == nullptr) throw CoreException(L"Unkown Extension Error");
    std::wstring message;
    if (answer->get_type() == Variable::WCHARS || answer->get_type() == Variable::WCHARS_OREF) {
        message = answer->get_wstring();
    } else {
        message = answer->toString();
    }
    release(answer);
    throw CoreException(message);  // the host's text is the whole message
}

void HostCallback::release(Variable* v) {
    if (v == nullptr) return;
    functionDefinition_extensionCallback callback = s_callback;
    if (v->get_type() == Variable::EXT_OBJECT && v->get_pointer() != nullptr && callback != nullptr) {
        // The DECREF's own result is released without another DECREF.
        delete callback(DECREF, v, nullptr);
    }
    delete v;
}

}  // namespace pantu
