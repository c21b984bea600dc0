/*
 * Adapts TypeConversions to the list codec. Most functions forward unchanged; the string-producing
 * ones take over the new[] array TypeConversions writes through an out-pointer and return it as a
 * std::basic_string, and pointedDecimal formats mantissa and exponent itself. encodeDecimal turns
 * a signed digit string and a power-of-ten scale into a 64-bit mantissa with an exponent in
 * -128..127, using the anonymous helpers for digit counts, powers of ten, rounding off low digits
 * and the bit patterns of NaN and infinities. Rounding works on the magnitude and applies the sign
 * last, so it is half away from zero.
 */
#include "list/ListConversions.h"

#include <cstring>
#include <memory>

#include "convert/TypeConversions.h"
#include "core/CoreException.h"

namespace pantu {

namespace {

// 19 digits are at most 9999999999999999999, below 2^64, so std::stoull on a 19-digit prefix never
// overflows.
constexpr size_t kMaxDigits = 19;

// Takes over a new[] array handed out through a `const T**`.
template <typename T>
std::basic_string<T> adopt(const T* text, size_t len) {
    // The string is built before `owner` is destroyed, so the array is freed with delete[] only
    // after its characters are copied; a null pointer gives an empty string.
    std::unique_ptr<const T[]> owner(text);
    return text ? std::basic_string<T>(text, len) : std::basic_string<T>();
}

// Zero counts as one digit; 12345 gives 5.
int digitCount(uint64_t v) {
    int n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// Fits uint64_t only up to n = 19, which is why dropDigits treats k == 20 separately.
uint64_t pow10(int n) {
    uint64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

// Only the exact texts NAN, -NAN, INF and -INF are accepted; each becomes its IEEE-754 bit
// pattern, copied into the double with memcpy.
ListConversions::Decimal nonFinite(const std::string& text) {
    ListConversions::Decimal d;
    d.isDouble = true;
    uint64_t bits;
    if (text == "NAN") {
        bits = 0x7FF8000000000000ull;
    } else if (text == "-NAN") {
        bits = 0xFFF8000000000000ull;
    } else if (text == "INF") {
        bits = 0x7FF0000000000000ull;
    } else if (text == "-INF") {
        bits = 0xFFF0000000000000ull;
    } else {
        throw CoreException("Received non numeric value while converting to decimal");
    }
    std::memcpy(&d.doubleValue, &bits, sizeof bits);
    return d;
}

// Drops the `k` lowest digits of `mag`, rounding half away from zero.
uint64_t dropDigits(uint64_t mag, int k) {
    if (k <= 0) return mag;
    if (k > digitCount(mag)) return 0;  // the first dropped digit is a leading zero
    // A 20-digit magnitude keeps no digits, and its leading digit (mag / 10^19) decides whether it
    // rounds up to 1.
    if (k == 20) return mag / pow10(19) >= 5 ? 1 : 0;
    uint64_t divisor = pow10(k);
    uint64_t kept = mag / divisor;
    // For mag 12345 and k = 2: kept = 123, and the digit at 10^1 is 4, so the result stays 123;
    // with k = 1 the dropped digit is 5 and the result is 1235.
    uint64_t firstDropped = (mag / (divisor / 10)) % 10;
    return kept + (firstDropped >= 5 ? 1 : 0);
}

}  // namespace

ListConversions::Decimal ListConversions::encodeDecimal(const std::string& digits, int scale) {
    const bool negative = !digits.empty() && digits[0] == '-';
    std::string body = digits.substr(negative ? 1 : 0);
    // A lone "-" or any non-digit text goes to nonFinite, which accepts only the four non-finite
    // spellings and throws otherwise.
    if (body.empty() || body.find_first_not_of("0123456789") != std::string::npos) return nonFinite(digits);
    // Leading zeros carry no value; keeping them would cost precision.
    size_t firstNonZero = body.find_first_not_of('0');
    Decimal d;
    if (firstNonZero == std::string::npos) return d;  // zero, whatever the scale
    body.erase(0, firstNonZero);

    // The negative limit is one larger so that -2^63 is representable.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    // Kept as int64_t so the scale plus the count of dropped digits is computed without int
    // overflow.
    int64_t exponent = scale;
    size_t keep = std::min(body.size(), kMaxDigits);
    uint64_t mag = std::stoull(body.substr(0, keep));
    // Only a 19-digit prefix above the limit gets here; dropping to 18 digits leaves body[keep] as
    // the removed digit, which the rounding below then uses.
    if (mag > limit) {
        --keep;
        mag /= 10;
    }
    // For 21 digits "123456789012345678901" and scale 0: 19 are kept, the exponent becomes 2, and
    // body[19] = '0' means no round-up.
    exponent += static_cast<int64_t>(body.size() - keep);
    if (keep < body.size() && body[keep] >= '5') ++mag;
    if (mag > limit) {  // rounding carried past the 64-bit range: one digit less
        mag = dropDigits(mag, 1);
        ++exponent;
    }
    // For mag 12345 at exponent -130, k = 2 gives 123 at -128. Shifts over 20 digits skip
    // dropDigits, since no uint64_t has that many digits.
    if (exponent < -128) {
        int64_t k = -128 - exponent;
        mag = k > 20 ? 0 : dropDigits(mag, static_cast<int>(k));
        exponent = -128;
    }
    // Underflow to zero returns the default Decimal, with exponent 0.
    if (mag == 0) return d;
    // Surplus exponent moves into the mantissa: mag 5 at exponent 130 becomes 5000 at 127. The
    // digit-count check keeps m at most 18, so pow10 cannot overflow.
    if (exponent > 127) {
        int64_t m = exponent - 127;
        if (digitCount(mag) + m > static_cast<int64_t>(kMaxDigits)) throw CoreException(ERROR_DECIMAL_OVERFLOW);
        uint64_t factor = pow10(static_cast<int>(m));
        if (mag > limit / factor) throw CoreException(ERROR_DECIMAL_OVERFLOW);
        mag *= factor;
        exponent = 127;
    }
    // Negating in uint64_t lets a magnitude of 2^63 become the most negative int64_t.
    d.mantissa = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    d.exponent = static_cast<int>(exponent);
    return d;
}

// These overloads forward to TypeConversions; the UTF-16 forms pass the string's data and size.
long ListConversions::parseDecimal(int& exp, std::string& notFinite, const char* str, size_t len) {
    return TypeConversions::parseDecimal(exp, notFinite, str, len);
}
long ListConversions::parseDecimal(int& exp, std::string& notFinite, const std::u16string& str) {
    return TypeConversions::parseDecimal(exp, notFinite, str.data(), str.size());
}
long ListConversions::parseInt(std::string& bigint, const char* str, size_t len) {
    return TypeConversions::parseInt(bigint, str, len);
}
long ListConversions::parseInt(std::string& bigint, const std::u16string& str) {
    return TypeConversions::parseInt(bigint, str.data(), str.size());
}
double ListConversions::parseDouble(const char* str, size_t len) { return TypeConversions::parseDouble(str, len); }
double ListConversions::parseDouble(const std::u16string& str) {
    return TypeConversions::parseDouble(str.data(), str.size());
}
long ListConversions::toInteger(long mantissa, int exponent, std::string& bigint) {
    return TypeConversions::toInteger(mantissa, exponent, bigint);
}
long ListConversions::toInteger(double value, std::string& bigint) { return TypeConversions::toInteger(value, bigint); }
double ListConversions::toDouble(long mantissa, int exponent) { return TypeConversions::toDouble(mantissa, exponent); }
long ListConversions::toDecimal(int& exp, double value, std::string& notFinite) {
    return TypeConversions::toDecimal(exp, value, notFinite);
}

// An output pointer left null yields an empty string.
std::string ListConversions::decimalText(long mantissa, int exponent) {
    const char* out = nullptr;
    size_t len = TypeConversions::toString(mantissa, exponent, &out);
    return adopt(out, len);
}

std::string ListConversions::doubleText(double value) {
    const char* out = nullptr;
    size_t len = TypeConversions::toString(value, &out);
    return adopt(out, len);
}

std::string ListConversions::pointedDecimal(long mantissa, int exponent) {
    const bool negative = mantissa < 0;
    // Negating in unsigned arithmetic also gives the magnitude of the most negative mantissa.
    const uint64_t mag = negative ? 0 - static_cast<uint64_t>(mantissa) : static_cast<uint64_t>(mantissa);
    const std::string digits = std::to_string(mag);
    std::string out;
    if (negative) out.push_back('-');
    if (exponent > 0) {
        out.append(digits);
        out.append(static_cast<size_t>(exponent), '0');
        return out;
    }
    // Mantissa -12345, exponent -2 gives "-123.45"; mantissa 5, exponent -3 pads to "005" with
    // whole = 0 and gives ".005".
    const size_t fraction = static_cast<size_t>(-static_cast<int64_t>(exponent));
    const size_t padding = digits.size() < fraction ? fraction - digits.size() : 0;
    const size_t whole = digits.size() + padding - fraction;  // digits before the point
    std::string padded(padding, '0');
    padded.append(digits);
    out.append(padded, 0, whole);
    out.push_back('.');
    out.append(padded, whole, std::string::npos);
    return out;
}

// Both decoders take over the array TypeConversions allocates, as decimalText does.
std::wstring ListConversions::decodeToWide(const unsigned char* bytes, size_t len, VARNLocale locale) {
    const wchar_t* out = nullptr;
    size_t n = TypeConversions::toString(bytes, len, locale, &out);
    return adopt(out, n);
}

std::u16string ListConversions::decodeToUtf16(const unsigned char* bytes, size_t len, VARNLocale locale) {
    const char16_t* out = nullptr;
    size_t n = TypeConversions::toString(bytes, len, locale, &out);
    return adopt(out, n);
}

void ListConversions::narrowWide(const wchar_t* text, size_t len, VARNLocale locale, unsigned char* out) {
    TypeConversions::narrowWstring(text, len, locale, out);
}

void ListConversions::narrowUtf16(const char16_t* text, size_t len, VARNLocale locale, unsigned char* out) {
    TypeConversions::narrowUstring(text, len, locale, out);
}

}  // namespace pantu
