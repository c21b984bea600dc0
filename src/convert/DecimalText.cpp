/*
 * Handles decimal numbers held as ASCII digit strings with a separate sign and power-of-ten
 * exponent. It covers overflow-checked reading into 64 bits, scale factors, carrying a round-up
 * through a string, and writing plain text. The string form of layout calls the buffer form twice,
 * first with a null buffer to measure and then to write, so both passes share one arithmetic.
 */
#include "convert/DecimalText.h"

#include <cstring>

#include "core/CoreException.h"

namespace pantu {

namespace {

// The digits that remain once the fraction's trailing zeros are gone:
// "1200" at exponent -2 is "12" at exponent 0.
void trimFractionZeros(std::string_view& digits, int64_t& exponent) {
    while (exponent < 0 && !digits.empty() && digits.back() == '0') {
        digits.remove_suffix(1);
        ++exponent;
    }
}

// An empty view counts as zero too, so layout of "" gives "0".
bool isZero(std::string_view digits) { return digits.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

bool DecimalText::allDigits(std::string_view digits) {
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string_view DecimalText::stripLeadingZeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

bool DecimalText::readMagnitude(std::string_view digits, uint64_t& value) {
    value = 0;
    if (digits.empty()) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // value*10+digit fits only when value <= (UINT64_MAX-digit)/10. After 1844674407370955161,
        // a 5 gives exactly UINT64_MAX, while a 6 fails.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

uint64_t DecimalText::pow10(int n) {
    static constexpr uint64_t table[] = {1ULL,
                                         10ULL,
                                         100ULL,
                                         1000ULL,
                                         10000ULL,
                                         100000ULL,
                                         1000000ULL,
                                         10000000ULL,
                                         100000000ULL,
                                         1000000000ULL,
                                         10000000000ULL,
                                         100000000000ULL,
                                         1000000000000ULL,
                                         10000000000000ULL,
                                         100000000000000ULL,
                                         1000000000000000ULL,
                                         10000000000000000ULL,
                                         100000000000000000ULL,
                                         1000000000000000000ULL,
                                         10000000000000000000ULL};
    // There is no bounds check here: n must stay within 0..19.
    return table[n];
}

void DecimalText::increment(std::string& digits) {
    // Walks from the last digit down to index 0: "1299" stops at the 2 and becomes "1300".
    for (size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return;
        }
        digits[i] = '0';
    }
    // Reached only when every digit was 9: "99" has become "00" by now and turns into "100".
    digits.insert(digits.begin(), '1');
}

size_t DecimalText::layout(std::string_view digits, bool negative, int64_t exponent, char* out) {
    // Zero is settled before trimming, so "000" at any exponent and either sign writes "0" and
    // measures 1.
    if (isZero(digits)) {
        if (out) out[0] = '0';
        return 1;
    }
    trimFractionZeros(digits, exponent);
    const int64_t n = static_cast<int64_t>(digits.size());
    const int64_t fraction = exponent < 0 ? -exponent : 0;
    // Example: "12" at exponent -4 has fraction 4 and zeros 2, so length is 5 and the text is
    // ".0012".
    const int64_t zeros = exponent > 0 ? exponent : (fraction > n ? fraction - n : 0);
    // The limit is checked before a measuring call returns, so even a null-buffer call throws.
    if (n + zeros > kMaxDigits) throw CoreException(ERROR_DECIMAL_OVERFLOW);

    const size_t length = (negative ? 1 : 0) + static_cast<size_t>(n + zeros) + (fraction > 0 ? 1 : 0);
    if (!out) return length;
    char* p = out;
    if (negative) *p++ = '-';
    // "12" at exponent 3 gives "12000". "5" at -1 gives ".5", with no leading 0. "1234" at -2
    // splits at whole 2 into "12.34". Because of the trimming above, the fraction never ends in 0.
    if (fraction == 0) {
        std::memcpy(p, digits.data(), digits.size());
        std::memset(p + n, '0', static_cast<size_t>(zeros));
    } else if (fraction >= n) {
        *p++ = '.';
        std::memset(p, '0', static_cast<size_t>(zeros));
        std::memcpy(p + zeros, digits.data(), digits.size());
    } else {
        const size_t whole = static_cast<size_t>(n - fraction);
        std::memcpy(p, digits.data(), whole);
        p[whole] = '.';
        std::memcpy(p + whole + 1, digits.data() + whole, static_cast<size_t>(fraction));
    }
    return length;
}

std::string DecimalText::layout(std::string_view digits, bool negative, int64_t exponent) {
    std::string text(layout(digits, negative, exponent, nullptr), '\0');
    layout(digits, negative, exponent, text.data());
    return text;
}

}  // namespace pantu
