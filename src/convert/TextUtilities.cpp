#include "convert/TextUtilities.h"

#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "convert/IconvConverter.h"

namespace pantu {

namespace {

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

template <typename Unit>
bool validSurrogates(const Unit* str, size_t strLen) {
    if (str == nullptr) return strLen == 0;
    for (size_t i = 0; i < strLen; ++i) {
        if (!isHighSurrogate(static_cast<uint32_t>(str[i]))) continue;
        if (i + 1 >= strLen || !isLowSurrogate(static_cast<uint32_t>(str[i + 1]))) return false;
        ++i;  // the pair counts as one character
    }
    return true;
}

// Base64 alphabet value of a character, or -1 outside the alphabet.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool isValidUnicode(const wchar_t* str, size_t strLen) { return validSurrogates(str, strLen); }

bool isValidUnicode(const char16_t* str, size_t strLen) { return validSurrogates(str, strLen); }

void UTF16wideStringtoUTF8(const std::wstring& widestring, std::string& utf8string) {
    // Wide text in this library is usually UTF-16 units held in 32-bit
    // characters, but paths from the host may hold whole code points: those
    // above U+FFFF are split into a surrogate pair instead of being cut to
    // 16 bits, which would name a different file.
    std::vector<char16_t> units;
    units.reserve(widestring.size() + 1);
    for (wchar_t wc : widestring) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (cp <= 0xFFFF) {
            units.push_back(static_cast<char16_t>(cp));
        } else if (cp <= 0x10FFFF) {
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            utf8string.clear();  // not a character at all
            return;
        }
    }
    units.push_back(0);  // converted too: the result ends with one 0 byte
    // At most 3 UTF-8 bytes per UTF-16 unit (a pair of units gives 4).
    std::vector<char> out(units.size() * 3);
    size_t produced = 0;
    IconvConverter converter("UTF-8", IconvConverter::utf16Native());
    if (!converter.convert(reinterpret_cast<const char*>(units.data()), units.size() * 2, out.data(), out.size(),
                           produced)) {
        utf8string.clear();
        return;
    }
    utf8string.assign(out.data(), produced);
}

void UTF8toUC2wideString(const std::string& utf8string, std::wstring& widestring) {
    const size_t n = utf8string.size();
    std::vector<char16_t> out(n + 1);  // every input byte yields at most one unit
    size_t produced = 0;
    IconvConverter converter(IconvConverter::utf16Native(), "UTF-8");
    // n + 1 bytes: the string's terminating 0 is converted as well.
    if (!converter.convert(utf8string.c_str(), n + 1, reinterpret_cast<char*>(out.data()), out.size() * 2,
                           produced)) {
        widestring.clear();
        return;
    }
    const size_t units = produced / 2;
    size_t length = 0;
    while (length < units && out[length] != 0) ++length;
    widestring.resize(length);
    for (size_t i = 0; i < length; ++i) widestring[i] = static_cast<wchar_t>(out[i]);
}

std::string base64Decode(const std::string& encodedString) {
    std::string decoded;
    decoded.reserve(encodedString.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (unsigned char c : encodedString) {
        int value = base64Value(c);
        if (value < 0) break;  // "=" or anything outside the alphabet ends the data
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            decoded.push_back(static_cast<char>((group >> 16) & 0xFF));
            decoded.push_back(static_cast<char>((group >> 8) & 0xFF));
            decoded.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        decoded.push_back(static_cast<char>((group >> 4) & 0xFF));
    } else if (count == 3) {
        decoded.push_back(static_cast<char>((group >> 10) & 0xFF));
        decoded.push_back(static_cast<char>((group >> 2) & 0xFF));
    }
    return decoded;
}

uint16_t as2ByteInt(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t as4ByteInt(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool closeLibrary(void* handle) { return handle == nullptr || dlclose(handle) == 0; }

}  // namespace pantu
