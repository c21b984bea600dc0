// SslConfiguration - the TLS settings a secure link hands to libvarnconnect,
// read from an SSL configuration export file. The reader is a small tag
// scanner for that one export format, not a general XML parser.
#ifndef PANTU_TRANSPORT_SSLCONFIGURATION_H
#define PANTU_TRANSPORT_SSLCONFIGURATION_H

#include <cstdint>
#include <optional>
#include <string>

#include "varnconnect.h"

namespace pantu {

class SslConfiguration {
public:
    // A configuration is only accepted when the bits of the tags seen, taken
    // as a number, reach this value.
    static constexpr uint32_t s_REQUIRED_BITS = 31166;  // 0x79BE
    // One tag with its value is read in at most this many characters.
    static constexpr size_t s_MAX_SEGMENT = 1023;
    // An empty CipherList offers forward-secret suites only; a list given
    // in the file is taken as it is.
    static constexpr const char* s_DEFAULT_CIPHER_LIST =
        "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL:!DSS";

    // Reads the file named by `argument` ("path", or "path:base64password"
    // unless the path ends in ".xml"). Nothing when the file cannot be read
    // or breaks any rule of the format. A value that would weaken a check if
    // it were guessed at (VerifyPeer, VerifyHost) is refused instead: then
    // `refusal` (when given) names the tag and the value.
    static std::optional<SslConfiguration> parse(const std::wstring& argument, std::string* refusal = nullptr);
    // The same for the file's bytes (password: the text after ':' or none).
    static std::optional<SslConfiguration> parseText(const std::string& text,
                                                     const std::optional<std::wstring>& password,
                                                     std::string* refusal = nullptr);

    // The file's path within a configuration argument, without the password
    // that may follow it.
    static std::wstring pathOf(const std::wstring& argument);
    // The argument as it may be shown in a trace: a password after the path
    // is written as "***".
    static std::wstring withoutPassword(const std::wstring& argument);

    // yes/no, true/false, on/off in any case, or a decimal number (non-zero
    // is on); false for anything else.
    static bool parseSwitch(const std::string& text, bool& on);

    // The record for libvarnconnect. Its strings point into this object,
    // which must outlive the call it is passed to.
    VARNCONNECTSSLCONFIG record();

    uint32_t bitsSeen() const { return m_bits; }

    std::string Protocols, KeyType, VerifyPeer, VerifyDepth, CipherList, Password, CertFile, KeyFile,
        CAfile, CApath, VerifyHost, TLSMinVersion, TLSMaxVersion, Ciphersuites, Role;

private:
    class Scanner;
    // Applies one tag's value; false when the value breaks its rule.
    bool apply(const std::string& tag, const std::string& value);

    // A switch tag's value, as "1" or "0"; false (and m_refusal set) when
    // it is not a switch value.
    bool applySwitch(const std::string& tag, const std::string& value, std::string& field);

    uint32_t m_bits = 0;
    std::string m_refusal;
};

}  // namespace pantu

#endif
