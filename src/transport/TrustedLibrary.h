// TrustedLibrary - the one rule for loading a library whose path a server
// names (the shared-memory channel library in the server's installation
// directory), used by client connections and gateway sessions alike.
//
// A server is not trusted, so the path it names is not either: a library is
// loaded only when no one but its owner could have put it there. The file
// must be a regular file owned by this process's user or by root and not
// writable by group or others, and so must be the directory holding it
// (unless that directory is sticky, as /tmp is, where others cannot replace
// what they do not own). The file checked is the file loaded: it is opened
// once and loaded through that descriptor, so no one can swap it between
// the check and the load.
#ifndef PANTU_TRANSPORT_TRUSTEDLIBRARY_H
#define PANTU_TRANSPORT_TRUSTEDLIBRARY_H

#include <string>

namespace pantu {

class TrustedLibrary {
public:
    // The reason `path` may not be loaded, or "" when it may.
    static std::string refusal(const std::string& path);
    // dlopen (RTLD_NOW | RTLD_LOCAL) of `path` when the rule allows it; null
    // otherwise, with the reason in `why`.
    static void* open(const std::string& path, std::string& why);
};

}  // namespace pantu

#endif
