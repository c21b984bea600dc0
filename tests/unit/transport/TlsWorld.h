// Certificates generated at test time with the openssl command, and SSL
// configuration export files that point at them.
#ifndef PANTU_TESTS_TRANSPORT_TLSWORLD_H
#define PANTU_TESTS_TRANSPORT_TLSWORLD_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tlsworld {

inline const std::string& dir() {
    static const std::string path = [] {
        const std::string d = std::string(PANTU_BINARY_DIR) + "/temp/transport-certs";
        const std::string command =
            std::string(PANTU_SOURCE_DIR) + "/scripts/gen-certs.sh '" + d + "' > /dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("gen-certs.sh failed");
        return d;
    }();
    return path;
}

inline std::string file(const std::string& name) { return dir() + "/" + name; }

using Tags = std::vector<std::pair<std::string, std::string>>;

// Writes an export with the given tags in order; returns its path.
inline std::string writeConfig(const std::string& name, const Tags& tags) {
    const std::string path = file(name);
    std::ofstream out(path, std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SSLConfigsExport>\n  <SSLConfigs>\n";
    for (const auto& [tag, value] : tags) out << "    <" << tag << ">" << value << "</" << tag << ">\n";
    out << "  </SSLConfigs>\n</SSLConfigsExport>\n";
    return path;
}

// The eleven tags whose bits sum to exactly the accepted minimum (31166).
inline Tags fullTags(const std::string& caFile, const std::string& cert, const std::string& key,
                     bool server, const std::string& verifyPeer) {
    return {{"Name", server ? "test server" : "test client"},
            {"CAFile", caFile},
            {"CertificateFile", cert},
            {"CipherList", ""},
            {"PrivateKeyFile", key},
            {"PrivateKeyType", "EC"},
            {"VerifyDepth", "9"},
            {"VerifyPeer", verifyPeer},
            {"Ciphersuites", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"},
            {"TLSMaxVersion", "TLSv1.3"},
            {"TLSMinVersion", "TLSv1.2"},
            {"Type", server ? "true" : "false"}};
}

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace tlsworld

#endif
