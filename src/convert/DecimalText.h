// DecimalText — the digit-string arithmetic behind TypeConversions: reading
// a magnitude from digits without overflow, rounding a digit string half away
// from zero, and laying out digits × 10^exponent as canonical text.
//
// Every routine bounds the text it would build: a number whose plain text
// would exceed kMaxDigits characters (an exponent of a billion, say) is
// refused with ERROR_DECIMAL_OVERFLOW instead of allocating gigabytes.
#ifndef PANTU_CONVERT_DECIMALTEXT_H
#define PANTU_CONVERT_DECIMALTEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pantu {

class DecimalText {
public:
    // Longest plain decimal text the library writes out (digits and zeros).
    static constexpr int64_t kMaxDigits = int64_t{1} << 20;

    // True when every character is an ASCII digit (and there is one).
    static bool allDigits(std::string_view digits);
    // Digits without their leading zeros ("0" stays "0"; "" stays "").
    static std::string_view stripLeadingZeros(std::string_view digits);

    // Reads up to 19 digits (no sign) into `value`; false on overflow of
    // unsigned 64 bits or on a non-digit.
    static bool readMagnitude(std::string_view digits, uint64_t& value);
    // True when a magnitude fits a signed 64-bit value of that sign.
    static bool fitsSigned(uint64_t magnitude, bool negative) {
        return magnitude <= (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1);
    }
    // The signed value of a magnitude that fitsSigned.
    static long toSigned(uint64_t magnitude, bool negative) {
        return static_cast<long>(negative ? ~magnitude + 1 : magnitude);
    }
    // 10^n for n in 0..19.
    static uint64_t pow10(int n);

    // Adds one to a digit string in place ("999" -> "1000").
    static void increment(std::string& digits);

    // Plain text of sign × digits × 10^exponent: zeros appended for a
    // non-negative exponent, otherwise a point inserted with -exponent digits
    // after it, trailing fraction zeros, a final point and the "0" before the
    // point left out. Zero is "0" without sign, whatever the exponent.
    // Throws ERROR_DECIMAL_OVERFLOW past kMaxDigits.
    static std::string layout(std::string_view digits, bool negative, int64_t exponent);
    // The same into `out` (null: only measure). Returns the length.
    static size_t layout(std::string_view digits, bool negative, int64_t exponent, char* out);
};

}  // namespace pantu

#endif
