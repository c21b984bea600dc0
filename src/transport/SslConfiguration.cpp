/*
 * Reads an SSL configuration export, a small XML file, into string fields and turns them into the
 * library's configuration record. parse splits an optional ":password" from the argument and reads
 * the file, up to 1 MiB. parseText walks the file with Scanner: it requires the SSLConfigsExport
 * and SSLConfigs wrappers, skips comments, empty elements and unknown elements, and hands each
 * known element's text to apply. apply converts the value into a field and sets a bit in m_bits.
 * Only a value refused by apply comes with a reason in refusal; every other failure returns empty
 * without one.
 */
#include "transport/SslConfiguration.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "convert/TextUtilities.h"

namespace pantu {

namespace {

// Configuration exports are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxFileSize = 1 << 20;

// Field limits of the record (characters, excluding the terminator).
constexpr size_t kPathLimit = 4095;
// The limit for cipher lists and the decoded password.
constexpr size_t kShortLimit = 127;

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool startsWithDigit(const std::string& text) {
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]));
}

// The decimal number at the start of `text`, saturated at the int range.
long leadingNumber(const std::string& text) {
    long value = 0;
    for (unsigned char c : text) {
        if (!std::isdigit(c)) break;
        value = value * 10 + (c - '0');
        // Saturates at 0x7FFFFFFF and ignores further digits, so "99999999999" gives 2147483647.
        if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
    }
    return value;
}

std::string versionBits(const std::string& text, bool plainTlsv1Rule) {
    // A number is taken with its lowest bit cleared, so "29" gives "28". Names add bits: "TLSv1.2
    // TLSv1.3" gives 16 + 32 = 48.
    if (startsWithDigit(text)) return std::to_string(leadingNumber(text) & ~1L);
    long bits = 0;
    if (text.find("TLSv1.0") != std::string::npos) bits += 4;
    if (text.find("TLSv1.1") != std::string::npos) bits += 8;
    if (text.find("TLSv1.2") != std::string::npos) bits += 16;
    if (text.find("TLSv1.3") != std::string::npos) bits += 32;
    // Applies only to Protocols: a bare "TLSv1" with no minor version stands for 1.0 to 1.2, which
    // is 4 + 8 + 16 = 28.
    if (bits == 0 && plainTlsv1Rule && text.find("TLSv1") != std::string::npos) bits = 28;
    return std::to_string(bits);
}

// The file name as the system wants it: UTF-8 bytes.
std::string filePath(const std::wstring& wide) {
    std::string utf8;
    UTF16wideStringtoUTF8(wide, utf8);
    // A trailing NUL in the converted text is dropped so that it does not become part of the file
    // name.
    if (!utf8.empty() && utf8.back() == '\0') utf8.pop_back();
    return utf8;
}

std::optional<std::string> readFile(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        text.append(chunk, n);
        // The size is checked after each chunk, so reading stops soon after the text passes 1 MiB.
        if (text.size() > kMaxFileSize) return std::nullopt;
    }
    // A read error ends the loop just as the end of the file does; only ferror tells them apart.
    if (std::ferror(file.get())) return std::nullopt;
    return text;
}

bool equalsIgnoringCase(const std::string& text, const char* word) {
    size_t i = 0;
    for (; i < text.size() && word[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return i == text.size() && word[i] == '\0';
}

void trimTrailing(std::string& value) {
    // Only trailing spaces and line breaks are removed; tabs and leading blanks are kept.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\n'))
        value.pop_back();
}

}  // namespace

// Walks the export's text: every read is bounded by the text's end.
class SslConfiguration::Scanner {
public:
    explicit Scanner(const std::string& text) : m_text(text) {}

    // Moves past the next `c`; false at the end of the text.
    bool skipPast(char c) {
        const size_t found = m_text.find(c, m_pos);
        if (found == std::string::npos) return false;
        m_pos = found + 1;
        return true;
    }

    // The text up to (not including) the next `stop`, or to the end; false
    // when that is longer than s_MAX_SEGMENT. `consume` also moves past `stop`.
    bool readUntil(char stop, bool consume, std::string& out) {
        size_t found = m_text.find(stop, m_pos);
        const size_t end = found == std::string::npos ? m_text.size() : found;
        // The length is checked before m_pos moves, so a refused segment leaves the position
        // unchanged.
        if (end - m_pos > s_MAX_SEGMENT) return false;
        out.assign(m_text, m_pos, end - m_pos);
        m_pos = (consume && found != std::string::npos) ? found + 1 : end;
        // Without consume, a missing stop still succeeds and leaves the position at the end of the
        // text.
        return !consume || found != std::string::npos;
    }

    // The next tag "<...>" as its text between the brackets.
    bool nextTag(std::string& tag) { return skipPast('<') && readUntil('>', true, tag); }

    bool skipComment(size_t segmentStart) {
        // Searches from segmentStart, just after the '<', because readUntil has already moved to
        // the next '<', which may lie inside the comment.
        const size_t end = m_text.find("-->", segmentStart);
        if (end == std::string::npos) return false;
        m_pos = end + 3;
        return true;
    }

    size_t position() const { return m_pos; }

private:
    // Holds a reference, so the text must outlive the scanner.
    const std::string& m_text;
    size_t m_pos = 0;
};

bool SslConfiguration::parseSwitch(const std::string& text, bool& on) {
    // At most 9 digits keeps any value within int. Any non-zero number means on: "0" is off, "007"
    // is on.
    if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
        on = leadingNumber(text) != 0;
        return true;
    }
    static const std::pair<const char*, bool> kWords[] = {{"yes", true}, {"true", true},   {"on", true},
                                                          {"no", false}, {"false", false}, {"off", false}};
    for (const auto& [word, value] : kWords) {
        // A whole word, compared without regard to case.
        if (equalsIgnoringCase(text, word)) {
            on = value;
            return true;
        }
    }
    return false;
}

// A check that a typo turned off would fail open: a value that is not
// clearly on or off is refused with the tag named. An empty element is a
// setting left out: the library's default (on, for a client) applies.
bool SslConfiguration::applySwitch(const std::string& tag, const std::string& value, std::string& field) {
    // Cleared first, so an empty element leaves "" for the library's default.
    field.clear();
    if (value.empty()) return true;
    bool on = false;
    if (!parseSwitch(value, on)) {
        m_refusal = tag + " '" + value + "' is not yes/no, true/false, on/off or a number";
        return false;
    }
    field = on ? "1" : "0";
    return true;
}

bool SslConfiguration::apply(const std::string& tag, const std::string& value) {
    // Sets the bit and stores the value even when it is too long; the false result then ends
    // parsing.
    auto text = [&](std::string& field, uint32_t bit, size_t limit) {
        m_bits |= bit;
        field = value;
        return value.size() <= limit;  // never silently cut a path or a name short
    };
    if (tag == "CAFilePath") return text(CApath, 1, kPathLimit);
    if (tag == "CAFile") return text(CAfile, 2, kPathLimit);
    if (tag == "CertificateFile") return text(CertFile, 4, kPathLimit);
    if (tag == "CipherList") {
        const bool fits = text(CipherList, 8, kShortLimit);
        // An empty CipherList is replaced by the default list, and its bit stays set.
        if (CipherList.empty()) CipherList = s_DEFAULT_CIPHER_LIST;
        return fits;
    }
    if (tag == "PrivateKeyFile") return text(KeyFile, 16, kPathLimit);
    if (tag == "PrivateKeyType") {
        m_bits |= 32;
        // A leading number is used as is; otherwise "DSA…" gives "1", "RSA…" gives "2" and
        // anything else gives "0".
        KeyType = startsWithDigit(value) ? std::to_string(leadingNumber(value))
                  : startsWith(value, "DSA") ? "1"
                  : startsWith(value, "RSA") ? "2"
                                             : "0";
        return true;
    }
    if (tag == "Protocols") {
        m_bits |= 64;
        Protocols = versionBits(value, true);
        return true;
    }
    if (tag == "VerifyDepth") {
        m_bits |= 128;
        const long depth = startsWithDigit(value) ? leadingNumber(value) : 0;
        // A depth of 0 or a non-numeric value becomes 9: "abc" gives "9", "4" gives "4".
        VerifyDepth = std::to_string(depth != 0 ? depth : 9);
        return true;
    }
    if (tag == "VerifyPeer") {
        m_bits |= 256;
        return applySwitch(tag, value, VerifyPeer);
    }
    if (tag == "PrivateKeyPassword") {
        m_bits |= 512;
        // The element holds base64 text; the limit applies to the decoded bytes.
        Password = base64Decode(value);
        return Password.size() <= kShortLimit;
    }
    if (tag == "VerifyHost") {
        m_bits |= 1024;
        return applySwitch(tag, value, VerifyHost);
    }
    if (tag == "Ciphersuites") return text(Ciphersuites, 2048, kShortLimit);
    if (tag == "TLSMaxVersion") {
        m_bits |= 4096;
        TLSMaxVersion = versionBits(value, false);
        return true;
    }
    if (tag == "TLSMinVersion") {
        m_bits |= 8192;
        TLSMinVersion = versionBits(value, false);
        return true;
    }
    if (tag == "Type") {
        m_bits |= 16384;
        // Only a value starting with lowercase "true" gives '1'; "True" gives '0'.
        Role.assign(1, startsWith(value, "true") ? '1' : '0');
        return true;
    }
    return true;  // Enabled, Name, Description: read, not used
}

namespace {

// Elements listed here are read as values. Any other opening tag is pushed on the skipped stack
// until its matching close; elements inside it are still read.
bool isValueTag(const std::string& tag) {
    static const char* const kTags[] = {"CAFilePath",     "CAFile",        "CertificateFile",
                                        "CipherList",     "PrivateKeyFile", "PrivateKeyType",
                                        "Protocols",      "VerifyDepth",   "VerifyPeer",
                                        "PrivateKeyPassword", "VerifyHost", "Ciphersuites",
                                        "TLSMaxVersion",  "TLSMinVersion", "Type",
                                        "Enabled",        "Name",          "Description"};
    for (const char* known : kTags)
        if (tag == known) return true;
    return false;
}

// The element name of a tag's text: up to the first blank or '/'.
std::string elementName(const std::string& tag) {
    // A closing tag keeps its leading '/': "/CAFile" stays "/CAFile", and "Type a='x'" gives
    // "Type".
    const size_t end = tag.find_first_of(" \t\r\n/", tag[0] == '/' ? 1 : 0);
    return tag.substr(0, end);
}

}  // namespace

std::optional<SslConfiguration> SslConfiguration::parseText(const std::string& text,
                                                            const std::optional<std::wstring>& password,
                                                            std::string* refusal) {
    Scanner scan(text);
    std::string tag;
    // The first '<' opens the XML declaration, the second the export element.
    if (!scan.skipPast('<') || !scan.nextTag(tag) || !startsWith(tag, "SSLConfigsExport")) return std::nullopt;
    if (!scan.nextTag(tag) || !startsWith(tag, "SSLConfigs")) return std::nullopt;

    SslConfiguration config;
    std::vector<std::string> skipped;  // open elements the reader does not know
    for (;;) {
        // Each pass starts just after a '<'.
        if (!scan.skipPast('<')) return std::nullopt;  // the closing tags never came
        const size_t start = scan.position();
        std::string segment;
        // The segment runs to the next '<' without consuming it, so it holds a tag and any text
        // that follows it.
        if (!scan.readUntil('<', false, segment)) return std::nullopt;
        if (startsWith(segment, "!--")) {
            if (!scan.skipComment(start)) return std::nullopt;
            continue;
        }
        const size_t close = segment.find('>');
        // A segment without '>', or "<>", is rejected.
        if (close == std::string::npos || close == 0) return std::nullopt;
        const std::string head = segment.substr(0, close);
        const std::string name = elementName(head);
        if (name[0] == '/') {
            // Only the most recently opened unknown element can be closed: </SSLConfig> after
            // <SSLConfig> pops it.
            if (!skipped.empty() && name.compare(1, std::string::npos, skipped.back()) == 0) {
                skipped.pop_back();
                continue;
            }
            // Any other close must be /SSLConfigs with no unknown element still open, and the next
            // tag must close the export. Nothing after that is read.
            if (name != "/SSLConfigs" || !skipped.empty()) return std::nullopt;
            if (!scan.nextTag(tag) || elementName(tag) != "/SSLConfigsExport") return std::nullopt;
            break;
        }
        // Skips self-closing elements such as <Enabled/> and processing notes such as <?...?>.
        if (head.back() == '/' || head[0] == '?') continue;  // empty element or processing note
        if (!isValueTag(name)) {
            skipped.push_back(name);
            continue;
        }
        std::string value = segment.substr(close + 1);
        trimTrailing(value);
        // The next tag must be exactly the matching close, so a value element with children is
        // rejected.
        if (!scan.nextTag(tag) || tag != "/" + name) return std::nullopt;
        if (!config.apply(name, value)) {
            // Only apply's refusal is reported; structural failures return without a reason.
            if (refusal) *refusal = config.m_refusal;
            return std::nullopt;
        }
    }

    // A password in the argument replaces the file's PrivateKeyPassword. It is also decoded as
    // base64, and a character above 0xFF rejects the whole configuration.
    if (password) {
        std::string narrow;
        for (wchar_t c : *password) {
            if (static_cast<uint32_t>(c) > 0xFF) return std::nullopt;
            narrow.push_back(static_cast<char>(c));
        }
        config.Password = base64Decode(narrow);
        if (config.Password.size() > kShortLimit) return std::nullopt;
    }
    // A configuration whose collected bits fall below s_REQUIRED_BITS is rejected without a
    // reason.
    if (config.m_bits < s_REQUIRED_BITS) return std::nullopt;
    return config;
}

namespace {

// Where the password starts in a configuration argument, or npos.
size_t passwordColon(const std::wstring& argument) {
    // An argument ending in ".xml" is a bare path even if it contains ':'. Otherwise the last ':'
    // splits it, so "a.cfg:xyz" has path "a.cfg" and password "xyz".
    const bool isXml = argument.size() >= 4 && argument.compare(argument.size() - 4, 4, L".xml") == 0;
    return isXml ? std::wstring::npos : argument.rfind(L':');
}

}  // namespace

std::wstring SslConfiguration::pathOf(const std::wstring& argument) {
    return argument.substr(0, passwordColon(argument));
}

std::wstring SslConfiguration::withoutPassword(const std::wstring& argument) {
    // For messages: "a.cfg:xyz" becomes "a.cfg:***".
    return passwordColon(argument) == std::wstring::npos ? argument : pathOf(argument) + L":***";
}

std::optional<SslConfiguration> SslConfiguration::parse(const std::wstring& argument, std::string* refusal) {
    std::optional<std::wstring> password;
    const size_t colon = passwordColon(argument);
    if (colon != std::wstring::npos) password = argument.substr(colon + 1);
    const std::optional<std::string> text = readFile(filePath(pathOf(argument)));
    // A file that cannot be read, or is over the size limit, gives empty without a refusal.
    if (!text) return std::nullopt;
    return parseText(*text, password, refusal);
}

VARNCONNECTSSLCONFIG SslConfiguration::record() {
    // The pointers point into the member strings; each is NUL-terminated, and they stay valid only
    // until a field changes or the object is destroyed.
    return VARNCONNECTSSLCONFIG{Protocols.data(),   KeyType.data(),      VerifyPeer.data(),
                                VerifyDepth.data(), CipherList.data(),   Password.data(),
                                CertFile.data(),    KeyFile.data(),      CAfile.data(),
                                CApath.data(),      VerifyHost.data(),   TLSMinVersion.data(),
                                TLSMaxVersion.data(), Ciphersuites.data(), Role.data()};
}

}  // namespace pantu
