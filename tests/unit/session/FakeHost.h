// A host extension callback that records every call and makes a proxy
// object for each server object it is asked for.
#ifndef PANTU_TESTS_SESSION_FAKEHOST_H
#define PANTU_TESTS_SESSION_FAKEHOST_H

#include <deque>
#include <string>
#include <vector>

#include "gateway/Gateway.h"
#include "pantucore.h"

namespace fakehost {

struct Event {
    pantu::ExtensionCallbackCode code;
    void* object;  // the EXT_OBJECT's pointer, or null
    bool operator==(const Event&) const = default;
};

inline std::vector<Event>& events() {
    static std::vector<Event> recorded;
    return recorded;
}

// The proxies made for CREATE_VARNOBJECT, and the reference text each was asked for.
inline std::deque<std::wstring>& proxies() {
    static std::deque<std::wstring> made;
    return made;
}

inline pantu::Variable* callback(pantu::ExtensionCallbackCode code, pantu::Variable* arg1, pantu::Variable* arg2) {
    void* object = (arg1 && arg1->get_type() == pantu::Variable::EXT_OBJECT) ? arg1->get_pointer() : nullptr;
    events().push_back({code, object});
    if (code == pantu::CREATE_VARNOBJECT) {
        proxies().push_back(arg2 ? arg2->get_wstring() : std::wstring());
        return pantu::Variable::new_extension_object(&proxies().back());
    }
    return pantu::Variable::new_none();
}

// Installs the callback for one test and removes it afterwards.
class Installed {
public:
    Installed() {
        events().clear();
        proxies().clear();
        pantu::Gateway::setExtensionCallback(reinterpret_cast<void*>(&callback));
    }
    ~Installed() { pantu::Gateway::setExtensionCallback(nullptr); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

}  // namespace fakehost

#endif
