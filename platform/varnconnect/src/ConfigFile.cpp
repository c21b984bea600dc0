/*
 * Turns a TLS configuration into owned TlsSettings strings, either by copying a caller's record
 * field by field or by reading an export file named by path. For a file, an optional
 * ":base64password" suffix is split off unless the path ends in ".xml", the file is read whole up
 * to 1 MiB, and the text between <SSLConfigs> and </SSLConfigs> is searched for each tag by plain
 * substring matching. Version lists become decimal bit sums, switches become "1" or "0", and the
 * key password is Base64-decoded. Every refusal is VARNCONNECT_ERROR_CONFIG with text naming the
 * path, and `out` is only written once all steps succeed.
 */
#include "ConfigFile.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <utility>

namespace varnconnect {

namespace {

// A null pointer and an empty string both become "", which is what every later check reads as "not
// set".
std::string field(const char* value) { return value ? std::string(value) : std::string(); }

// Configuration exports are small; anything larger is not one.
constexpr long kMaxFileSize = 1 << 20;

// Appends to `out` without clearing it; false when the file cannot be opened, when the text grows
// past kMaxFileSize (checked after each 4096-byte chunk), or when a read error stops fread.
bool readWholeFile(const std::string& path, std::string& out) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        out.append(chunk, n);
        if (out.size() > static_cast<size_t>(kMaxFileSize)) return false;
    }
    return !std::ferror(file.get());
}

std::string trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The text between <tag> and </tag> inside `section`, or "" when absent.
std::string valueOf(const std::string& section, const std::string& tag) {
    // Only the first <tag> is used, and the closing tag is searched for after it. Because the
    // closing '>' is part of the search, "<CAFile>" never matches inside "<CAFilePath>".
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t start = section.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    size_t end = section.find(close, start);
    if (end == std::string::npos) return {};
    return trim(section.substr(start, end - start));
}

bool startsWithDigit(const std::string& s) {
    return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0]));
}

// Digits are taken as a bit sum with bit 0 cleared ("29" gives "28"). Names are ORed instead:
// "TLSv1.2 TLSv1.3" gives 16|32 = "48". A bare "TLSv1" with no minor version gives 28 (1.0 to
// 1.2), but only when allowPlainTlsv1 is set, and only when no full name matched.
std::string versionBits(const std::string& text, bool allowPlainTlsv1) {
    if (text.empty()) return {};
    if (startsWithDigit(text)) return std::to_string(std::atol(text.c_str()) & ~1L);
    long bits = 0;
    if (text.find("TLSv1.0") != std::string::npos) bits |= 4;
    if (text.find("TLSv1.1") != std::string::npos) bits |= 8;
    if (text.find("TLSv1.2") != std::string::npos) bits |= 16;
    if (text.find("TLSv1.3") != std::string::npos) bits |= 32;
    if (bits == 0 && allowPlainTlsv1 && text.find("TLSv1") != std::string::npos) bits = 28;
    return std::to_string(bits);
}

// `word` must be lower case, since only `text` is lowered; both must end together, so "yess" does
// not match "yes".
bool equalsIgnoringCase(const std::string& text, const char* word) {
    size_t i = 0;
    for (; i < text.size() && word[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return i == text.size() && word[i] == '\0';
}

}  // namespace

// At most 9 digits, so atol's result fits even a 32-bit long; "00" is off, while "1x" fails both
// tests and is refused.
bool parseSwitch(const std::string& text, bool& on) {
    if (!text.empty() && text.size() <= 9 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
        on = std::atol(text.c_str()) != 0;
        return true;
    }
    static const std::pair<const char*, bool> kWords[] = {{"yes", true},  {"true", true},   {"on", true},
                                                          {"no", false},  {"false", false}, {"off", false}};
    for (const auto& [word, value] : kWords) {
        if (equalsIgnoringCase(text, word)) {
            on = value;
            return true;
        }
    }
    return false;
}

Failure normaliseSwitch(const std::string& where, const char* tag, std::string& value) {
    if (value.empty()) return Failure::none();
    bool on = false;
    if (!parseSwitch(value, on)) {
        return Failure::of(VARNCONNECT_ERROR_CONFIG,
                           where + ": " + tag + " '" + value + "' is not yes/no, true/false, on/off or a number");
    }
    value.assign(1, on ? '1' : '0');
    return Failure::none();
}

// Copies without checking anything; switch and version checks on these values are left to the
// caller.
TlsSettings TlsSettings::fromRecord(const VARNCONNECTSSLCONFIG& r) {
    TlsSettings s;
    s.protocols = field(r.Protocols);
    s.keyType = field(r.KeyType);
    s.verifyPeer = field(r.VerifyPeer);
    s.verifyDepth = field(r.VerifyDepth);
    s.cipherList = field(r.CipherList);
    s.password = field(r.Password);
    s.certFile = field(r.CertFile);
    s.keyFile = field(r.KeyFile);
    s.caFile = field(r.CAfile);
    s.caPath = field(r.CApath);
    s.verifyHost = field(r.VerifyHost);
    s.tlsMinVersion = field(r.TLSMinVersion);
    s.tlsMaxVersion = field(r.TLSMaxVersion);
    s.ciphersuites = field(r.Ciphersuites);
    s.role = field(r.Role);
    return s;
}

// Each digit adds 6 bits and a byte is emitted once 8 are held, so "QQ==" yields 16, then
// (16<<6|16)>>4 = 65, one byte 'A', and the '=' characters only set `padding`. Leftover bits under
// 8 are dropped, and empty text gives empty output and true.
bool decodeBase64(const std::string& text, std::string& out) {
    out.clear();
    unsigned value = 0;
    int bits = 0;
    bool padding = false;
    for (unsigned char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z') digit = c - 'A';
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9') digit = c - '0' + 52;
        else if (c == '+') digit = 62;
        else if (c == '/') digit = 63;
        else if (c == '=') { padding = true; continue; }
        else if (std::isspace(c)) continue;
        else return false;
        if (padding) return false;  // data after padding
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return true;
}

// rfind takes the last colon, so a path containing colons keeps them as long as the password
// itself has none.
Failure readConfigFile(const std::string& name, TlsSettings& out) {
    std::string path = name, password;
    bool hasPassword = false;
    const bool isXml = path.size() >= 4 && path.compare(path.size() - 4, 4, ".xml") == 0;
    const size_t colon = path.rfind(':');
    if (!isXml && colon != std::string::npos) {
        password = path.substr(colon + 1);
        path.resize(colon);
        hasPassword = true;
    }
    std::string text;
    if (!readWholeFile(path, text))
        return Failure::of(VARNCONNECT_ERROR_CONFIG,
                           "SSL configuration '" + path + "' cannot be read");
    // The file must also contain "<SSLConfigsExport" somewhere; "<SSLConfigs>" cannot match that
    // longer tag because of its '>'.
    const size_t begin = text.find("<SSLConfigs>");
    const size_t end = text.find("</SSLConfigs>");
    if (text.find("<SSLConfigsExport") == std::string::npos || begin == std::string::npos ||
        end == std::string::npos || end < begin)
        return Failure::of(VARNCONNECT_ERROR_CONFIG,
                           "SSL configuration '" + path + "' is not an SSL configuration export");
    const std::string section = text.substr(begin, end - begin);

    TlsSettings s;
    s.caPath = valueOf(section, "CAFilePath");
    s.caFile = valueOf(section, "CAFile");
    s.certFile = valueOf(section, "CertificateFile");
    s.cipherList = valueOf(section, "CipherList");
    s.keyFile = valueOf(section, "PrivateKeyFile");
    // Only Protocols accepts a bare "TLSv1"; the min and max versions pass false, so a bare
    // "TLSv1" there gives "0".
    s.protocols = versionBits(valueOf(section, "Protocols"), true);
    s.verifyDepth = valueOf(section, "VerifyDepth");
    s.verifyPeer = valueOf(section, "VerifyPeer");
    s.verifyHost = valueOf(section, "VerifyHost");
    // Both switches are checked before any later tag is read, and a refusal returns with `out`
    // untouched.
    for (auto [tag, value] : {std::pair<const char*, std::string*>{"VerifyPeer", &s.verifyPeer},
                              {"VerifyHost", &s.verifyHost}}) {
        Failure refused = normaliseSwitch("SSL configuration '" + path + "'", tag, *value);
        if (refused.failed()) return refused;
    }
    s.ciphersuites = valueOf(section, "Ciphersuites");
    s.tlsMaxVersion = versionBits(valueOf(section, "TLSMaxVersion"), false);
    s.tlsMinVersion = versionBits(valueOf(section, "TLSMinVersion"), false);
    const std::string type = valueOf(section, "Type");
    // A case-sensitive prefix test: a Type beginning "true" makes the role server ("1"), and any
    // other non-empty value makes it client ("0").
    if (!type.empty()) s.role = std::string(1, type.rfind("true", 0) == 0 ? '1' : '0');
    // A password given after the colon overrides the file's PrivateKeyPassword tag; when neither
    // exists, "" decodes to an empty password.
    const std::string encoded = hasPassword ? password : valueOf(section, "PrivateKeyPassword");
    if (!decodeBase64(encoded, s.password))
        return Failure::of(VARNCONNECT_ERROR_CONFIG,
                           "SSL configuration '" + path + "': the key password is not Base64");
    out = std::move(s);
    return Failure::none();
}

}  // namespace varnconnect
