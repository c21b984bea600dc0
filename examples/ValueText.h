// How the example programs print values: as a user writes them (1.5,
// 2026-12-12, [1, 'a'], X'0102'), with kinds, declared types and character
// sets by name, instead of the record displays of Variable::toString().
#ifndef PANTU_EXAMPLES_VALUETEXT_H
#define PANTU_EXAMPLES_VALUETEXT_H

#include <string>

#include "pantucore.h"

namespace example {

// Narrow text (one byte per character) widened character by character.
inline std::wstring widen(const std::string& narrow) {
    std::wstring wide;
    // Each byte becomes one character of the same value; going through unsigned char keeps bytes
    // above 127 positive (0xE9 gives 233), and a multibyte UTF-8 sequence gives one character per
    // byte.
    for (unsigned char c : narrow) wide.push_back(c);
    return wide;
}

// Joins each high surrogate (D800 to DBFF) that is followed by a low surrogate (DC00 to DFFF) into
// one code point, and copies every other unit as it is, lone surrogates included.
inline std::wstring fromUtf16(const std::u16string& units) {
    std::wstring wide;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        wide.push_back(static_cast<wchar_t>(c));
    }
    return wide;
}

// The characters of any text kind (plain text, object references, the
// digits of large numbers, dates and times).
inline std::wstring characters(const pantu::Variable& v) {
    // Wide kinds come back as they are and UTF-16 kinds are converted; every other kind is read
    // through get_string and widened byte by byte.
    switch (v.get_type()) {
        case pantu::Variable::WCHARS:
        case pantu::Variable::WCHARS_OREF:
            return v.get_wstring();
        case pantu::Variable::UCHARS:
        case pantu::Variable::UCHARS_OREF:
            return fromUtf16(v.get_u16string());
        default:
            return widen(v.get_string());
    }
}

// Digits times 10 to the power scale, written out: ("15", -1) is 1.5,
// ("120050", -2) 1200.50 (the places the value carries are kept).
inline std::wstring decimalText(std::wstring digits, int scale) {
    // The sign is set aside first so that padding zeros go between it and the digits: ("-5", -2)
    // gives "-0.05".
    const bool negative = !digits.empty() && digits[0] == L'-';
    if (negative) digits.erase(0, 1);
    if (scale >= 0) {
        // A non-negative scale only appends zeros: ("15", 2) gives "1500".
        digits.append(static_cast<size_t>(scale), L'0');
    } else {
        const size_t places = static_cast<size_t>(-scale);
        // Pads so at least one digit stays before the point: ("5", -2) becomes "005" and then
        // "0.05"; empty digits with scale -2 give "0.00".
        if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, L'0');
        digits.insert(digits.size() - places, 1, L'.');
    }
    return (negative ? L"-" : L"") + digits;
}

// A number's text with at least `places` digits after the point (a price
// of NUMERIC(10,2) that the database keeps as 12.5 reads 12.50).
inline std::wstring withPlaces(std::wstring number, int places) {
    // Non-positive places, or any character besides digits, sign and point (an exponent, say),
    // leave the text as it is.
    if (places <= 0 || number.find_first_not_of(L"-0123456789.") != std::wstring::npos) return number;
    size_t point = number.find(L'.');
    if (point == std::wstring::npos) {
        point = number.size();
        number.push_back(L'.');
    }
    // Digits already after the point: "12.5" has its point at 2, so have = 4 - 2 - 1 = 1 and one
    // zero is added; "7" becomes "7." and then "7.00". Extra places are never cut, so "1.234"
    // stays.
    const size_t have = number.size() - point - 1;
    if (have < static_cast<size_t>(places)) number.append(static_cast<size_t>(places) - have, L'0');
    return number;
}

// The names must stay in the numeric order of Variable::Type, since the value indexes the table
// directly; values outside it give "?".
inline const char* kindName(pantu::Variable::Type type) {
    static const char* const names[] = {
        "NONE",       "BOOL",        "INT64",    "INTEGER_CCHARS", "DOUBLE",     "DECIMAL",
        "DECIMAL_CCHARS", "BYTES",   "CCHARS",   "CCHARS_OREF",    "WCHARS",     "WCHARS_OREF",
        "UCHARS",     "UCHARS_OREF", "EXT_OBJECT", "CORE_OBJECT",  "ARRAY",      "VARNLIST",
        "VARNREFERENCE", "DATE",     "TIME",     "DATETIME",       "RAWBYTES",   "METATYPE"};
    const int i = static_cast<int>(type);
    return i >= 0 && i < static_cast<int>(sizeof names / sizeof names[0]) ? names[i] : "?";
}

// Same rule as kindName, for the numeric order of pantu::MetaType.
inline const char* metaTypeName(pantu::MetaType type) {
    static const char* const names[] = {
        "NONE",          "NULLABLE_BOOL",    "NULLABLE_BYTES",  "NULLABLE_INTEGER", "NULLABLE_DOUBLE",
        "NULLABLE_DECIMAL", "NULLABLE_STRING", "NULLABLE_VARNLIST", "NULLABLE_VARIANT", "NON_NULL_BOOL",
        "NON_NULL_BYTES", "NON_NULL_INTEGER", "NON_NULL_DOUBLE", "NON_NULL_DECIMAL", "NON_NULL_STRING",
        "NON_NULL_VARNLIST", "NON_NULL_VARIANT", "TUPLE",       "DATETIME",         "DATE",
        "TIME"};
    const int i = static_cast<int>(type);
    return i >= 0 && i < static_cast<int>(sizeof names / sizeof names[0]) ? names[i] : "?";
}

// The server character sets (pantu::VARNLocale) by name.
inline std::wstring characterSetName(long long locale) {
    static const char* const names[] = {
        "Unicode (UTF-16)", "ASCII", "UTF-8", "ISO 8859-1", "ISO 8859-2", "ISO 8859-3", "ISO 8859-4",
        "ISO 8859-5", "ISO 8859-6", "ISO 8859-7", "ISO 8859-8", "ISO 8859-9", "ISO 8859-10", "ISO 8859-11",
        "ISO 8859-12", "ISO 8859-13", "ISO 8859-14", "ISO 8859-15", "ISO 8859-16", "ISO 8859-6 (Arabic)",
        "ISO 8859-5 (Cyrillic)", "ISO 8859-7 (Greek)", "ISO 8859-8 (Hebrew)", "TIS-620 (Thai)", "Latin-1",
        "Latin-2", "Latin-3", "Latin-4", "Latin-5", "Latin-6", "Latin-7", "Latin-8", "Latin-9", "Latin-10",
        "code page 866", "Windows-874", "Windows-1250", "Windows-1251", "Windows-1252", "Windows-1253",
        "Windows-1254", "Windows-1255", "Windows-1256", "Windows-1257", "Windows-1258"};
    // A value outside the table, negative or too large, is written with its number, e.g. 99 gives
    // "character set 99".
    if (locale >= 0 && locale < static_cast<long long>(sizeof names / sizeof names[0])) return widen(names[locale]);
    return L"character set " + std::to_wstring(locale);
}

// A value as a user writes it; text inside a list is quoted.
inline std::wstring written(const pantu::Variable* v, bool inList = false) {
    using pantu::Variable;
    // A null pointer and a none value both read NULL, so an absent array item prints as NULL too.
    if (v == nullptr || v->is_none()) return L"NULL";
    switch (v->get_type()) {
        case Variable::BOOL:
            // A BOOL is read through its integer; any nonzero value is true.
            return v->get_int64() ? L"true" : L"false";
        case Variable::INT64:
            return std::to_wstring(v->get_int64());
        case Variable::DECIMAL:
            // The integer is the unscaled value: new_decimal(120050, -2) prints "1200.50".
            return decimalText(std::to_wstring(v->get_int64()), v->get_scale());
        case Variable::DECIMAL_CCHARS:
            return decimalText(characters(*v), v->get_scale());
        case Variable::BYTES:
        case Variable::RAWBYTES: {
            static const char hex[] = "0123456789ABCDEF";
            std::wstring text = L"X'";
            for (uint64_t i = 0; i < v->get_length(); ++i) {
                // Each byte gives two upper-case hex digits, high nibble first, so 10 prints "0A".
                text.push_back(hex[v->get_bytes()[i] >> 4]);
                text.push_back(hex[v->get_bytes()[i] & 15]);
            }
            return text + L"'";
        }
        case Variable::CCHARS:
        case Variable::WCHARS:
        case Variable::UCHARS:
            // Plain text is quoted only inside a list; the OREF kinds, digit strings and dates
            // below are never quoted.
            return inList ? L"'" + characters(*v) + L"'" : characters(*v);
        case Variable::INTEGER_CCHARS:
        case Variable::CCHARS_OREF:
        case Variable::WCHARS_OREF:
        case Variable::UCHARS_OREF:
        case Variable::DATE:
        case Variable::TIME:
        case Variable::DATETIME:
            return characters(*v);
        case Variable::ARRAY: {
            std::wstring text = L"[";
            // Items are written with inList set, so nested arrays give nested brackets and text
            // items get quotes; ", " goes before every item but the first.
            for (size_t i = 0; i < v->get_length(); ++i) text += (i ? L", " : L"") + written(v->get_array_item(i), true);
            return text + L"]";
        }
        case Variable::METATYPE:
            return widen(metaTypeName(v->get_metatype()));
        default:
            return v->toString();  // doubles, and handles (which have no written form)
    }
}

}  // namespace example

#endif
