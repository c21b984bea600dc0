// The number and character-set conversions the list codec needs, in the
// shapes it uses them (std::string results, UTF-16 element data), on top of
// TypeConversions. Also the decimal normalisation that only the element
// writer performs.
#ifndef PANTU_LIST_LISTCONVERSIONS_H
#define PANTU_LIST_LISTCONVERSIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pantucore.h"

namespace pantu {

class ListConversions {
public:
    // A decimal ready to be written: mantissa and an exponent in -128..127,
    // or a non-finite value written as a double.
    struct Decimal {
        int64_t mantissa = 0;
        int exponent = 0;
        bool isDouble = false;
        double doubleValue = 0.0;
    };
    // Digits (optional leading "-") times 10^scale, rounded half away from
    // zero to 19 digits and with the exponent brought into one signed byte.
    // Fails with ERROR_DECIMAL_OVERFLOW or "Received non numeric value while
    // converting to decimal".
    static Decimal encodeDecimal(const std::string& digits, int scale);

    static long parseDecimal(int& exp, std::string& notFinite, const char* str, size_t len);
    static long parseDecimal(int& exp, std::string& notFinite, const std::u16string& str);
    static long parseInt(std::string& bigint, const char* str, size_t len);
    static long parseInt(std::string& bigint, const std::u16string& str);
    static double parseDouble(const char* str, size_t len);
    static double parseDouble(const std::u16string& str);
    static long toInteger(long mantissa, int exponent, std::string& bigint);
    static long toInteger(double value, std::string& bigint);
    static double toDouble(long mantissa, int exponent);
    static long toDecimal(int& exp, double value, std::string& notFinite);

    // Canonical decimal text of mantissa x 10^exponent, and of a double.
    static std::string decimalText(long mantissa, int exponent);
    static std::string doubleText(double value);
    // The decimal as the wide-string reader prints it: digits, then zeros for
    // a positive exponent, else a "." before the last -exponent digits (so
    // an exponent of 0 leaves a trailing ".").
    static std::string pointedDecimal(long mantissa, int exponent);

    // 8-bit bytes of a server character set as wide / UTF-16 text.
    static std::wstring decodeToWide(const unsigned char* bytes, size_t len, VARNLocale locale);
    static std::u16string decodeToUtf16(const unsigned char* bytes, size_t len, VARNLocale locale);
    // Exactly `len` bytes of the character set for wide / UTF-16 text.
    static void narrowWide(const wchar_t* text, size_t len, VARNLocale locale, unsigned char* out);
    static void narrowUtf16(const char16_t* text, size_t len, VARNLocale locale, unsigned char* out);
};

}  // namespace pantu

#endif
