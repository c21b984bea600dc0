// TypeConversions — stateless conversions between the server's decimal
// numbers (64-bit mantissa × 10^exponent, canonical text without exponent),
// the host's integers, doubles and strings, the server's day and time counts,
// and between 8-bit text in a server character set and wide / UTF-16 text.
//
// Every routine is static and thread-safe. Text inputs come with an explicit
// length and are never read past it (they are not NUL-terminated). Text
// handed out through `char**` / `const char**` / `const wchar_t**` /
// `const char16_t**` is a new array that the caller frees with delete[].
//
// Failures are CoreExceptions: "Decimal exponent too large" and
// "Received non numeric value while converting to decimal" (plain text),
// ERROR_DECIMAL_OVERFLOW, ERROR_INF_TO_INT, ERROR_NAN_TO_INT, ERROR_NUM
// (a date or time count out of range) and "Locale not supported".
//
// The 8-bit text conversions are defined in CharacterSetConversions.cpp,
// beside the character-set code they depend on.
#ifndef PANTU_CONVERT_TYPECONVERSIONS_H
#define PANTU_CONVERT_TYPECONVERSIONS_H

#include <cstddef>
#include <string>

#include "pantucore.h"

namespace pantu {

class TypeConversions {
public:
    // ---- canonical numeric text ------------------------------------------
    // Upper-cased, sign folded, digits with at most one ".", and "E<exp>"
    // when an exponent with digits follows; "INF", "-INF", "NAN", "-NAN",
    // "SNAN", "-SNAN" for the non-finite markers; "" when nothing numeric
    // starts the text.
    static std::string parseVARNNumeric(const std::string& text);
    static std::string parseVARNNumeric(const char* str, size_t len);

    // Splits numeric text into its magnitude digits (returned), the exponent
    // and the sign. Trailing zeros move into the exponent; zero is "0" with
    // exponent 0.
    static std::string toDecimalComponents(int& exponent, bool& negative, const std::string& text);

    // Rewrites `number` (digits, optionally starting with "-") as the decimal
    // text of number × 10^exponent, without exponent and without a "0"
    // before the point.
    static void applyExponent(int exponent, std::string& number);

    // "-" when negative, then applyExponent of the text's components.
    static std::string removeScientificNotation(const std::string& text);

    // ---- decimals ----------------------------------------------------------
    // Returns the mantissa; `exp` receives the exponent, normalised into
    // -128..127; `notFinite` receives the marker of a non-finite text and
    // stays empty otherwise. Rounds half away from zero to 19 digits.
    static long parseDecimal(int& exp, std::string& notFinite, const char* str, size_t len);
    static long parseDecimal(int& exp, std::string& notFinite, const wchar_t* str, size_t len);
    static long parseDecimal(int& exp, std::string& notFinite, const char16_t* str, size_t len);

    // The decimal nearest to a double (19 significant digits). NaN and
    // infinities go to `notFinite`; negative zero gives the marker "-0".
    static long toDecimal(int& exp, double dValue, std::string& notFinite);

    // ---- integers ----------------------------------------------------------
    // The integer part of the text (fraction dropped). When it does not fit
    // in 64 bits, `bigint` receives the integer's text and the nearest
    // 64-bit limit is returned: callers test `bigint` first.
    static long parseInt(std::string& bigint, const char* str, size_t len);
    static long parseInt(std::string& bigint, const wchar_t* str, size_t len);
    static long parseInt(std::string& bigint, const char16_t* str, size_t len);

    // Rounded half away from zero; 0 with `bigint` holding the exact integer
    // text when the result does not fit in 64 bits.
    static long toInteger(long iValue, int expValue, std::string& bigint);
    static long toInteger(const char* iValue, int expValue, std::string& bigint);
    // Digit text with an explicit length (Variable buffers are not terminated).
    static long toInteger(const char* iValue, size_t len, int expValue, std::string& bigint);
    static long toInteger(double dValue, std::string& bigint);

    // ---- doubles -----------------------------------------------------------
    static double parseDouble(const char* str, size_t len);
    static double parseDouble(const wchar_t* str, size_t len);
    static double parseDouble(const char16_t* str, size_t len);
    static double toDouble(long iValue, int expValue);
    static double toDouble(const char* iValue, int expValue);
    static double toDouble(const char* iValue, size_t len, int expValue);

    // ---- numbers to text (new arrays; the length is returned) ---------------
    // "%lld" in a new array of 25 bytes.
    static size_t toString(long iValue, const char** out);
    // Canonical decimal text of iValue × 10^expValue.
    static size_t toString(long iValue, int expValue, const char** out);
    // The same text written into the caller's buffer with a terminator, for
    // writers that have room of their own; returns the length, or 0 (nothing
    // usable written) when `size` is too small. 64 bytes always suffice for
    // exponents within ±24.
    static size_t toChars(long iValue, int expValue, char* buffer, size_t size);
    // The same with the mantissa given as digit text ("-" allowed); a null
    // mantissa gives "".
    static size_t toString(const char* iValue, int expValue, const char** out);
    static size_t toString(const char* iValue, size_t len, int expValue, const char** out);
    // Canonical decimal text of a double ("0", "NAN", "INF", "-INF" included).
    static size_t toString(double dValue, const char** out);

    // Narrow numeric text: every unit of 128 or more becomes "#".
    static std::string convertWideNumeric(const wchar_t* str, size_t len);
    static std::string convertUnicodeNumeric(const char16_t* str, size_t len);

    // ---- dates and times (new arrays; the length is returned) ---------------
    // Horolog day (0 = 1840-12-31) as "YYYY-MM-DD", new array of 20 bytes.
    static size_t toStringDateFromHorolog(long day, char** out);
    // Seconds (hours not reduced modulo 24) and microseconds as "HH:MM:SS"
    // or "HH:MM:SS.ffffff", new array of 20 bytes.
    static size_t toStringTimeFromHorolog(long seconds, long micro, char** out);
    // Encoded timestamp (microseconds since 1970-01-01 XOR bit 60) as
    // "YYYY-MM-DD HH:MM:SS[.ffffff]", new array of 50 bytes.
    static size_t toStringTimestampFromHorolog(long encoded, char** out);
    // The same texts written into a caller's array (NUL-terminated), for a
    // reader that keeps them without an allocation of their own.
    static constexpr size_t kDateTextRoom = 20;
    static constexpr size_t kTimestampTextRoom = 50;
    static size_t writeDateFromHorolog(long day, char (&out)[kDateTextRoom]);
    // The month of the date a reader wrote last: its days [first, last] and
    // its text "YYYY-MM-". Dates of that month are written again without the
    // calendar arithmetic. Empty at first.
    struct DateMonth {
        long first = 1;
        long last = 0;
        char prefix[8] = {};
    };
    // writeDateFromHorolog, remembering the month in `month`.
    static size_t writeDateFromHorolog(long day, char (&out)[kDateTextRoom], DateMonth& month);
    static size_t writeTimestampFromHorolog(long encoded, char (&out)[kTimestampTextRoom]);
    // The same values as counts from 1970-01-01, for a host that makes its
    // own date objects: days, and microseconds of an encoded timestamp.
    static int64_t unixDaysFromHorolog(long day);
    static int64_t unixMicrosFromHorolog(long encoded);

    // ---- 8-bit text in a server character set -------------------------------
    // Bytes to wide characters: false (nothing written) when wstrLen <
    // bufferLen, else exactly bufferLen units are written, no terminator.
    static bool translateToWstring(const char* buffer, size_t bufferLen, VARNLocale bufferLocale, wchar_t* wstr,
                                   size_t wstrLen);
    // Bytes to UTF-16 units: false (nothing written) when ustrLen < bufferLen.
    // An undecodable input leaves 0 in the first unit (the rest zero-filled).
    static bool translateToUstring(const char* buffer, size_t bufferLen, VARNLocale bufferLocale, char16_t* ustr,
                                   size_t ustrLen);

    // New terminated array of len + 1 units in *out; returns len. Pure 7-bit
    // input is copied without any table or locale. Null bytes: *out = null, 0.
    static size_t toString(const char* bytes, size_t len, VARNLocale locale, const wchar_t** out);
    static size_t toString(const char* bytes, size_t len, VARNLocale locale, const char16_t** out);
    static size_t toString(const unsigned char* bytes, size_t len, VARNLocale locale, const wchar_t** out) {
        return toString(reinterpret_cast<const char*>(bytes), len, locale, out);
    }
    static size_t toString(const unsigned char* bytes, size_t len, VARNLocale locale, const char16_t** out) {
        return toString(reinterpret_cast<const char*>(bytes), len, locale, out);
    }

    // Byte-to-unit copy with terminator: 0 (nothing written) when the
    // capacity is below len + 1, else len.
    static size_t widenToWstring(const char* str, size_t len, wchar_t* wstr, size_t wstrLen);
    static size_t widenToUstring(const char* str, size_t len, char16_t* ustr, size_t ustrLen);

    // Wide text to exactly `len` bytes of the locale's character set, for
    // writing text to an 8-bit server; a character without an 8-bit form
    // becomes the byte 0. Throws "Locale not supported".
    static void narrowWstring(const wchar_t* str, size_t len, VARNLocale locale, unsigned char* out);
    // UTF-16 text to `len` bytes of the locale's character set. Returns
    // false when the text cannot be converted; `out` is then zero-filled.
    // Throws "Locale not supported".
    static bool narrowUstring(const char16_t* str, size_t len, VARNLocale locale, unsigned char* out);
};

}  // namespace pantu

#endif
