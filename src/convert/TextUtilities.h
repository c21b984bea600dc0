// Small text and byte utilities shared across the library: surrogate
// validation, the 7-bit test, wide <-> UTF-8 conversion of paths and names, Base64 decoding,
// unaligned little-endian integer reads, and unloading a dlopen'ed library.
#ifndef PANTU_CONVERT_TEXTUTILITIES_H
#define PANTU_CONVERT_TEXTUTILITIES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace pantu {

// False when a high surrogate (D800-DBFF) is not followed by a low one
// (DC00-DFFF); a lone low surrogate is accepted.
bool isValidUnicode(const wchar_t* str, size_t strLen);
bool isValidUnicode(const char16_t* str, size_t strLen);

// Wide string to UTF-8 bytes followed by one 0 byte; empty on failure.
// Characters above U+FFFF are encoded as surrogate pairs first, so they
// survive; pairs already held as two wide characters are joined as well.
void UTF16wideStringtoUTF8(const std::wstring& widestring, std::string& utf8string);

// UTF-8 bytes to a wide string of UTF-16 units (characters above U+FFFF
// become surrogate pairs), stopping at the first 0; empty on failure.
void UTF8toUC2wideString(const std::string& utf8string, std::wstring& widestring);

// Standard Base64; stops at "=", at any character outside the alphabet, or
// at the end.
std::string base64Decode(const std::string& encodedString);

// True when none of the `n` bytes at `p` has its top bit set. Read eight at
// a time, the last eight overlapping the word before, and inline: the row
// readers ask it of nearly every text value of a result.
inline bool isSevenBit(const unsigned char* p, size_t n) {
    uint64_t high = 0;
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) high |= p[i];
        return (high & 0x80) == 0;
    }
    uint64_t word;
    for (size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&word, p + i, 8);
        high |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    high |= word;
    return (high & 0x8080808080808080ULL) == 0;
}

// Unsigned little-endian reads at any alignment.
uint16_t as2ByteInt(const unsigned char* p);
uint32_t as4ByteInt(const unsigned char* p);

// dlclose; true when `handle` is null or dlclose succeeds.
bool closeLibrary(void* handle);

}  // namespace pantu

#endif
