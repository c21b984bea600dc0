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

// A switch's value: yes/no, true/false, on/off in any case, or a decimal
// number (non-zero = on). Anything else is refused: a typo must never turn a
// check off.
bool parseSwitch(const std::string& text, bool& on);

// The same for a named setting of `where` ("SSL configuration '...'" or
// "SSL configuration record"): "" stays "" (not set, the default applies);
// a valid value becomes "1" or "0"; anything else is a failure naming the tag.
Failure normaliseSwitch(const std::string& where, const char* tag, std::string& value);

// Base64 (standard alphabet, '=' padding, white space ignored); false on any
// other character.
bool decodeBase64(const std::string& text, std::string& out);

}  // namespace varnconnect

#endif
