// ConfigFile - the TLS settings of a link, owned, and the reader that takes
// them from an SSL configuration export file when a configuration is given by
// name.
#ifndef VARNCONNECT_CONFIGFILE_H
#define VARNCONNECT_CONFIGFILE_H

#include <string>

#include "Failure.h"
#include "varnconnect.h"

namespace varnconnect {

// The record's fields as owned strings; "" means not set.
struct TlsSettings {
    std::string protocols, keyType, verifyPeer, verifyDepth, cipherList, password, certFile,
        keyFile, caFile, caPath, verifyHost, tlsMinVersion, tlsMaxVersion, ciphersuites, role;

    static TlsSettings fromRecord(const VARNCONNECTSSLCONFIG& record);
};

// Reads "path" or "path:base64password" (a path ending in ".xml" is taken
// whole). Tags that are missing stay unset; the caller's TLS defaults apply.
Failure readConfigFile(const std::string& name, TlsSettings& out);

// Base64 (standard alphabet, '=' padding, white space ignored); false on any
// other character.
bool decodeBase64(const std::string& text, std::string& out);

}  // namespace varnconnect

#endif
