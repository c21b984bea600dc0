/*
 * Loads the connection library at run time with dlopen and binds its entry points by name into
 * this object's function-pointer members. It looks first in the directory of the module holding
 * this code, then through the default search. get() runs load() once, in a function-local static
 * initializer, and caches either the instance or null. On failure it stores a wide message in a
 * file-scope string, which loadError() returns after calling get() so the message exists before it
 * is read. Eleven entry points are required and three are optional.
 */
#include "transport/VarnconnectLibrary.h"

#include <dlfcn.h>

namespace pantu {

namespace {

std::wstring s_loadError;

// The directory of the module this code is linked into (the shared core or
// a program linking the static core): the library is installed beside it.
std::string ownDirectory() {
    Dl_info info{};
    // The address of get lies inside whichever module contains this code, so dladdr names that
    // file; on failure or no name the result is empty and load falls back to the default search.
    if (::dladdr(reinterpret_cast<void*>(&VarnconnectLibrary::get), &info) == 0 || !info.dli_fname)
        return {};
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // The trailing slash is kept so the library name can be appended directly, e.g.
    // "/opt/x/libcore.so" gives "/opt/x/"; a path without a slash gives empty.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

}  // namespace

bool VarnconnectLibrary::load(std::string& error) {
    void* handle = nullptr;
    const std::string beside = ownDirectory();
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at a
    // first call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
    if (!beside.empty()) handle = ::dlopen((beside + s_LIBRARY_NAME).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = ::dlopen(s_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        // dlerror may return null when nothing was recorded; the library name is reported then.
        error = reason ? reason : s_LIBRARY_NAME;
        return false;
    }
    // The && chain stops at the first missing name, so later members are not looked up.
    const bool complete =
        resolve(handle, "VARNconnectToHostPort", connectToHostPort) &&
        resolve(handle, "VARNconnectListen", listen) && resolve(handle, "VARNconnectAccept", accept) &&
        resolve(handle, "VARNconnectSend", send) && resolve(handle, "VARNconnectRecv", recv) &&
        resolve(handle, "VARNconnectClose", close) &&
        resolve(handle, "VARNconnectCloseListener", closeListener) &&
        resolve(handle, "VARNconnectGetSecurityLevel", getSecurityLevel) &&
        resolve(handle, "VARNconnectSetSecurityLevel", setSecurityLevel) &&
        resolve(handle, "VARNconnectGetErrorCode", getErrorCode) &&
        resolve(handle, "VARNconnectGetErrorString", getErrorString);
    if (!complete) {
        error = std::string(s_LIBRARY_NAME) + " lacks an entry point";
        ::dlclose(handle);
        return false;
    }
    // Results are ignored: a missing optional entry point stays null, so callers check before
    // calling it.
    resolve(handle, "VARNconnectGetPort", getPort);
    resolve(handle, "VARNconnectGetPeerAddress", getPeerAddress);
    resolve(handle, "VARNconnectInterrupt", interrupt);
    return true;
}

// Every send and receive asks for the library several times: a local static
// is one guard check once loaded (std::call_once sets thread-local state on
// every call).
const VarnconnectLibrary* VarnconnectLibrary::get() {
    // The lambda runs once under the language's thread-safe static initialization; a failure is
    // cached as null, so later calls do not retry.
    static const VarnconnectLibrary* const library = [] {
        static VarnconnectLibrary instance;
        std::string error;
        if (instance.load(error)) return static_cast<const VarnconnectLibrary*>(&instance);
        s_loadError = L"The connection library " + std::wstring(L"libvarnconnect.so") + L" cannot be loaded: ";
        // Each byte is widened through unsigned char, so bytes above 127 become code points 128 to
        // 255 rather than negative values.
        for (unsigned char c : error) s_loadError.push_back(static_cast<wchar_t>(c));
        return static_cast<const VarnconnectLibrary*>(nullptr);
    }();
    return library;
}

const std::wstring& VarnconnectLibrary::loadError() {
    get();
    return s_loadError;
}

}  // namespace pantu
