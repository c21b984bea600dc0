// TypeConversions, 8-bit text in a server character set: bytes to wide or
// UTF-16 text and back, through the system locale CharacterSets names for
// the set, with iconv where glibc's single-byte calls fall short. Kept apart
// from the numeric and date conversions, which share nothing with it.
#include "convert/TypeConversions.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <exception>
#include <locale>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/CharacterSets.h"
#include "convert/IconvConverter.h"
#include "convert/TextUtilities.h"
#include "core/CoreException.h"

namespace pantu {

namespace {

const char* const kLocaleNotSupported = "Locale not supported";
// Opened for a set the iconv table lacks: iconv knows no such name (an empty
// name would select the process's own character set).
const char* const kNoIconvName = "unknown";

// The system locale of a character set; none when the table has no entry or
// the machine lacks the locale (CP1252 has none on most systems).
std::optional<std::locale> systemLocale(VARNLocale locale) {
    const std::string* name = CharacterSets::unixLocaleName(locale);
    if (name == nullptr) return std::nullopt;
    try {
        return std::locale(name->c_str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// glibc cannot widen single bytes of the stateful sets (CP1255, CP1258) with
// btowc, so the facet reports WEOF for every letter above 0x7F. Such a byte is
// decoded through iconv under the set's iconv name instead; a byte that has
// no character at all becomes U+FFFD rather than the WEOF value itself.
class ByteDecoder {
public:
    explicit ByteDecoder(VARNLocale locale) : m_locale(locale) {}

    // Whether iconv knows the set at all.
    bool available() {
        open();
        return m_converter->isOpen();
    }

    wchar_t decode(unsigned char byte) {
        open();
        char32_t out[4] = {};
        size_t produced = 0;
        const char in = static_cast<char>(byte);
        if (m_converter->convert(&in, 1, reinterpret_cast<char*>(out), sizeof out, produced) &&
            produced == sizeof(char32_t))
            return static_cast<wchar_t>(out[0]);
        return static_cast<wchar_t>(0xFFFD);
    }

private:
    void open() {
        if (m_converter) return;
        const std::string* name = CharacterSets::iconvName(m_locale);
        m_converter = std::make_unique<IconvConverter>(IconvConverter::utf32Native(), name ? *name : kNoIconvName);
    }

    VARNLocale m_locale;
    std::unique_ptr<IconvConverter> m_converter;
};

// The same gap in the other direction: wctob fails for every letter of a
// stateful set, so a character the facet narrowed to 0 is tried once more
// through iconv.
class CharEncoder {
public:
    explicit CharEncoder(VARNLocale locale) : m_locale(locale) {}

    // Whether iconv knows the set at all.
    bool available() {
        open();
        return m_converter->isOpen();
    }

    unsigned char encode(wchar_t wc) {
        open();
        const char32_t in = static_cast<char32_t>(wc);
        char out[4] = {};
        size_t produced = 0;
        if (m_converter->convert(reinterpret_cast<const char*>(&in), sizeof in, out, sizeof out, produced) &&
            produced == 1)
            return static_cast<unsigned char>(out[0]);
        return 0;
    }

private:
    void open() {
        if (m_converter) return;
        const std::string* name = CharacterSets::iconvName(m_locale);
        m_converter = std::make_unique<IconvConverter>(name ? *name : kNoIconvName, IconvConverter::utf32Native());
    }

    VARNLocale m_locale;
    std::unique_ptr<IconvConverter> m_converter;
};

template <typename Unit>
void copyBytes(const char* bytes, size_t len, Unit* out) {
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<Unit>(static_cast<unsigned char>(bytes[i]));
}

template <typename Unit>
size_t buildString(const char* bytes, size_t len, VARNLocale locale, const Unit** out,
                   bool (*translate)(const char*, size_t, VARNLocale, Unit*, size_t)) {
    *out = nullptr;
    if (bytes == nullptr) return 0;
    auto array = std::make_unique<Unit[]>(len + 1);
    // Pure 7-bit text is the same in every character set: no table, no
    // locale, no iconv, so it can never fail.
    if (isSevenBit(reinterpret_cast<const unsigned char*>(bytes), len))
        copyBytes(bytes, len, array.get());
    else
        translate(bytes, len, locale, array.get(), len);
    array[len] = 0;
    *out = array.release();
    return len;
}

}  // namespace

bool TypeConversions::translateToWstring(const char* buffer, size_t bufferLen, VARNLocale bufferLocale,
                                         wchar_t* wstr, size_t wstrLen) {
    if (wstrLen < bufferLen || (bufferLen > 0 && (buffer == nullptr || wstr == nullptr))) return false;
    if (bufferLen == 0) return true;
    if (bufferLocale == Unicode) {
        copyBytes(buffer, bufferLen, wstr);
        return true;
    }
    ByteDecoder fallback(bufferLocale);
    const std::optional<std::locale> locale = systemLocale(bufferLocale);
    if (!locale) {
        // No system locale: iconv decodes every byte, each looked up once.
        if (!fallback.available()) throw CoreException(kLocaleNotSupported);
        wchar_t seen[256] = {};
        for (size_t i = 0; i < bufferLen; ++i) {
            const auto byte = static_cast<unsigned char>(buffer[i]);
            if (byte < 0x80) {
                wstr[i] = static_cast<wchar_t>(byte);
                continue;
            }
            if (seen[byte] == 0) seen[byte] = fallback.decode(byte);
            wstr[i] = seen[byte];
        }
        return true;
    }
    std::use_facet<std::ctype<wchar_t>>(*locale).widen(buffer, buffer + bufferLen, wstr);
    for (size_t i = 0; i < bufferLen; ++i)
        if (wstr[i] == static_cast<wchar_t>(WEOF)) wstr[i] = fallback.decode(static_cast<unsigned char>(buffer[i]));
    return true;
}

bool TypeConversions::translateToUstring(const char* buffer, size_t bufferLen, VARNLocale bufferLocale,
                                         char16_t* ustr, size_t ustrLen) {
    // Every byte of an 8-bit set is one UTF-16 unit: a smaller buffer could
    // only hold a cut-off translation.
    if (ustrLen < bufferLen || (bufferLen > 0 && (buffer == nullptr || ustr == nullptr))) return false;
    if (bufferLen == 0) return true;
    if (bufferLocale == Unicode) {
        copyBytes(buffer, bufferLen, ustr);
        return true;
    }
    const std::string* name = CharacterSets::iconvName(bufferLocale);
    if (name == nullptr) throw CoreException(kLocaleNotSupported);
    IconvConverter converter("UCS-2", *name);
    if (!converter.isOpen()) throw CoreException(kLocaleNotSupported);
    size_t produced = 0;
    if (!converter.convert(buffer, bufferLen, reinterpret_cast<char*>(ustr), ustrLen * 2, produced)) produced = 0;
    // Composing sets (CP1255, CP1258) may give fewer units than bytes; the
    // units past the translation, or all of them on failure, are zero.
    std::fill(ustr + produced / 2, ustr + bufferLen, u'\0');
    return true;
}

size_t TypeConversions::toString(const char* bytes, size_t len, VARNLocale locale, const wchar_t** out) {
    return buildString<wchar_t>(bytes, len, locale, out, &translateToWstring);
}

size_t TypeConversions::toString(const char* bytes, size_t len, VARNLocale locale, const char16_t** out) {
    return buildString<char16_t>(bytes, len, locale, out, &translateToUstring);
}

size_t TypeConversions::widenToWstring(const char* str, size_t len, wchar_t* wstr, size_t wstrLen) {
    if (wstrLen <= len || wstr == nullptr || (len > 0 && str == nullptr)) return 0;
    copyBytes(str, len, wstr);
    wstr[len] = 0;
    return len;
}

size_t TypeConversions::widenToUstring(const char* str, size_t len, char16_t* ustr, size_t ustrLen) {
    if (ustrLen <= len || ustr == nullptr || (len > 0 && str == nullptr)) return 0;
    copyBytes(str, len, ustr);
    ustr[len] = 0;
    return len;
}

void TypeConversions::narrowWstring(const wchar_t* str, size_t len, VARNLocale locale, unsigned char* out) {
    if (len == 0) return;
    if (locale == Unicode) {  // U+0000 to U+00FF are the bytes themselves
        for (size_t i = 0; i < len; ++i) out[i] = str[i] >= 0 && str[i] <= 0xFF ? static_cast<unsigned char>(str[i]) : 0;
        return;
    }
    CharEncoder fallback(locale);
    const std::optional<std::locale> system = systemLocale(locale);
    if (!system) {
        // No system locale: iconv encodes every character past 7 bits.
        if (!fallback.available()) throw CoreException(kLocaleNotSupported);
        for (size_t i = 0; i < len; ++i)
            out[i] = str[i] >= 0 && str[i] < 0x80 ? static_cast<unsigned char>(str[i]) : fallback.encode(str[i]);
        return;
    }
    std::use_facet<std::ctype<wchar_t>>(*system).narrow(str, str + len, '\0', reinterpret_cast<char*>(out));
    for (size_t i = 0; i < len; ++i)
        if (out[i] == 0 && str[i] != 0) out[i] = fallback.encode(str[i]);
}

bool TypeConversions::narrowUstring(const char16_t* str, size_t len, VARNLocale locale, unsigned char* out) {
    if (len == 0) return true;
    if (locale == Unicode) {
        for (size_t i = 0; i < len; ++i) out[i] = str[i] <= 0xFF ? static_cast<unsigned char>(str[i]) : 0;
        return true;
    }
    const std::string* name = CharacterSets::iconvName(locale);
    if (name == nullptr) throw CoreException(kLocaleNotSupported);
    IconvConverter converter(*name, IconvConverter::utf16Native());
    if (!converter.isOpen()) throw CoreException(kLocaleNotSupported);
    std::vector<char> scratch(len);
    size_t produced = 0;
    const bool ok =
        converter.convert(reinterpret_cast<const char*>(str), len * 2, scratch.data(), scratch.size(), produced);
    if (!ok) produced = 0;
    std::memcpy(out, scratch.data(), produced);
    std::memset(out + produced, 0, len - produced);
    return ok;
}

}  // namespace pantu
