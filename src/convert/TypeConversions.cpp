#include "convert/TypeConversions.h"

#include <clocale>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <vector>

#include "convert/DecimalText.h"
#include "core/CoreException.h"

namespace pantu {

namespace {

const char* const kNonNumeric = "Received non numeric value while converting to decimal";
const char* const kExponentTooLarge = "Decimal exponent too large";

// Decimal exponents on the wire are one signed byte.
constexpr int64_t kMinExponent = -128;
constexpr int64_t kMaxExponent = 127;
constexpr size_t kMaxMantissaDigits = 19;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool isNonFinite(const std::string& canonical) {
    return canonical.find("INF") != std::string::npos || canonical.find("NAN") != std::string::npos;
}

// Copies text into a new array of at least `capacity` bytes, terminated.
size_t handOut(const std::string& text, size_t capacity, const char** out) {
    char* array = new char[std::max(capacity, text.size() + 1)];
    std::memcpy(array, text.data(), text.size());
    array[text.size()] = '\0';
    *out = array;
    return text.size();
}

// The C locale for number parsing, whatever locale the host process set.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// "%.25G" of a finite double, independent of the process locale.
std::string formatG25(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 25);
    std::string text(buffer, result.ptr);
    for (char& c : text) c = upper(c);
    return text;
}

// The exact decimal expansion of a finite double (at most 767 significant
// digits), in scientific form.
std::string formatExact(double value) {
    std::vector<char> buffer(1100);
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific, 800);
    return std::string(buffer.data(), result.ptr);
}

// After a 25-digit rounding, digits 20 to 25 that read "5" followed by zeros
// may hide a value just below the half (…4999996 rounded up), which would
// then round the 19th digit the wrong way.
bool mayHideHalf(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == 'E') break;
        if (isDigit(c) && !(digits.empty() && c == '0')) digits.push_back(c);
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits.size() == kMaxMantissaDigits + 1 && digits.back() == '5';
}

// Reads the exponent after "E": optional sign and digits, as a signed
// 32-bit value.
bool readExponent(const std::string& text, int& exponent) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i])) return false;
    int64_t value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > int64_t{1} << 31) return false;
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return false;
    exponent = static_cast<int>(value);
    return true;
}

// Rounds sign × digits × 10^exponent half away from zero to a signed 64-bit
// mantissa with at most 19 digits and an exponent in -128..127. The digits
// that fall away for either limit are dropped in one step, so the value is
// rounded once, never twice.
long decimalFromDigits(std::string_view digits, bool negative, int64_t exponent, int& exp, std::string& notFinite,
                       const std::string& canonical) {
    if (!DecimalText::allDigits(digits)) throw CoreException(kNonNumeric);
    digits = DecimalText::stripLeadingZeros(digits);
    exp = 0;
    if (digits == "0") return 0;

    const int64_t n = static_cast<int64_t>(digits.size());
    int64_t drop = std::max<int64_t>({0, n - static_cast<int64_t>(kMaxMantissaDigits), kMinExponent - exponent});
    if (drop > n) return 0;
    uint64_t magnitude = 0;
    if (drop == n) {
        magnitude = digits[0] >= '5' ? 1 : 0;
    } else {
        for (;;) {
            DecimalText::readMagnitude(digits.substr(0, static_cast<size_t>(n - drop)), magnitude);
            if (drop > 0 && digits[static_cast<size_t>(n - drop)] >= '5') ++magnitude;
            if (DecimalText::fitsSigned(magnitude, negative)) break;
            ++drop;  // 19 digits too many for 64 bits: keep 18
        }
    }
    if (magnitude == 0) return 0;
    exponent += drop;

    if (exponent > kMaxExponent) {
        const int64_t shift = exponent - kMaxExponent;
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        if (shift > 18 || magnitude > limit / DecimalText::pow10(static_cast<int>(shift))) {
            notFinite = canonical;
            throw CoreException(ERROR_DECIMAL_OVERFLOW);
        }
        magnitude *= DecimalText::pow10(static_cast<int>(shift));
        exponent = kMaxExponent;
    }
    exp = static_cast<int>(exponent);
    return DecimalText::toSigned(magnitude, negative);
}

// The integer digits (no sign, no leading zeros, "" for zero) of
// digits × 10^exponent with the fraction dropped.
std::string integerPart(const std::string& digits, int64_t exponent) {
    if (exponent >= 0) {
        if (digits == "0") return "";
        if (static_cast<int64_t>(digits.size()) + exponent > DecimalText::kMaxDigits)
            throw CoreException(ERROR_DECIMAL_OVERFLOW);
        return digits + std::string(static_cast<size_t>(exponent), '0');
    }
    const int64_t whole = static_cast<int64_t>(digits.size()) + exponent;
    return whole <= 0 ? std::string() : digits.substr(0, static_cast<size_t>(whole));
}

// Integer digits to a 64-bit value; false, with `bigint` set to the signed
// text, when they do not fit.
bool integerValue(const std::string& digits, bool negative, long& value, std::string& bigint) {
    uint64_t magnitude = 0;
    if (digits.empty()) {
        value = 0;
        return true;
    }
    if (digits.size() <= kMaxMantissaDigits && DecimalText::readMagnitude(digits, magnitude) &&
        DecimalText::fitsSigned(magnitude, negative)) {
        value = DecimalText::toSigned(magnitude, negative);
        return true;
    }
    bigint = (negative ? "-" : "") + digits;
    return false;
}

// Rounds digits × 10^exponent (exponent < 0) half away from zero to its
// integer digits.
std::string roundedIntegerPart(const std::string& digits, int64_t exponent) {
    const int64_t whole = static_cast<int64_t>(digits.size()) + exponent;
    if (whole < 0) return "";
    if (whole == 0) return digits[0] >= '5' ? "1" : "";
    std::string integer = digits.substr(0, static_cast<size_t>(whole));
    if (digits[static_cast<size_t>(whole)] >= '5') DecimalText::increment(integer);
    return std::string(DecimalText::stripLeadingZeros(integer));
}

// Splits a digit text with optional "-" into sign and digits, or throws.
std::string_view signedDigits(const char* text, size_t len, bool& negative) {
    std::string_view digits(text, len);
    negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (!DecimalText::allDigits(digits)) throw CoreException(kNonNumeric);
    return digits;
}

template <typename Unit>
std::string narrowNumeric(const Unit* str, size_t len) {
    std::string text(len, '#');
    for (size_t i = 0; i < len; ++i) {
        auto unit = static_cast<uint32_t>(str[i]);
        if (unit < 128) text[i] = static_cast<char>(unit);
    }
    return text;
}

// ---- calendar ------------------------------------------------------------

constexpr long kHorologDayOf1970 = 47117;
constexpr int64_t kMicrosPerDay = int64_t{86400} * 1000000;

struct CivilDate {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a count of days since 1970-01-01, by 400-year
// eras of 146097 days counted from 0000-03-01 (so leap days fall last).
CivilDate civilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = static_cast<unsigned>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Day counts beyond 32 bits are not dates the server writes; refusing them
// keeps every text inside its fixed-size array.
void checkDay(long day) {
    if (day < std::numeric_limits<int32_t>::min() || day > std::numeric_limits<int32_t>::max())
        throw CoreException(ERROR_NUM, "day count out of range: " + std::to_string(day));
}

// Writes `digits` decimal digits of `value` (zero-padded) at `out`.
void putDigits(char* out, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The two digits of 0..99, for the dates every fetched row formats.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859606162636465666768697071727374757677787980"
    "81828384858687888990919293949596979899";

void putTwoDigits(char* out, unsigned value) {
    std::memcpy(out, kDigitPairs + 2 * value, 2);
}

// What snprintf wrote: its answer is the length it wanted, which a caller
// appending after the text must not take when the text was cut.
int writtenLength(int wanted, size_t size) {
    if (wanted < 0 || size == 0) return 0;
    return static_cast<size_t>(wanted) < size ? wanted : static_cast<int>(size - 1);
}

int formatCivilDate(const CivilDate& date, char* out, size_t size);

int formatDate(long day, char* out, size_t size) {
    return formatCivilDate(civilFromDays(day - kHorologDayOf1970), out, size);
}

unsigned daysInMonth(int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

int formatCivilDate(const CivilDate& date, char* out, size_t size) {
    // Result rows turn every date value into text: the common four-digit
    // years are written directly rather than through the formatter.
    if (date.year >= 0 && date.year <= 9999 && size >= 11) {
        const auto year = static_cast<unsigned>(date.year);
        putTwoDigits(out, year / 100);
        putTwoDigits(out + 2, year % 100);
        out[4] = '-';
        putTwoDigits(out + 5, date.month);
        out[7] = '-';
        putTwoDigits(out + 8, date.day);
        out[10] = '\0';
        return 10;
    }
    return writtenLength(
        std::snprintf(out, size, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month, date.day), size);
}

int formatTime(long seconds, long micro, char* out, size_t size) {
    const long hours = seconds / 3600;
    const long minutes = seconds % 3600 / 60;
    const long secs = seconds % 60;
    const int length = micro == 0 ? 8 : 15;
    if (hours < 100 && size > static_cast<size_t>(length)) {
        putDigits(out, static_cast<unsigned>(hours), 2);
        out[2] = ':';
        putDigits(out + 3, static_cast<unsigned>(minutes), 2);
        out[5] = ':';
        putDigits(out + 6, static_cast<unsigned>(secs), 2);
        if (micro != 0) {
            out[8] = '.';
            putDigits(out + 9, static_cast<unsigned>(micro), 6);
        }
        out[length] = '\0';
        return length;
    }
    if (micro == 0) return writtenLength(std::snprintf(out, size, "%02ld:%02ld:%02ld", hours, minutes, secs), size);
    return writtenLength(std::snprintf(out, size, "%02ld:%02ld:%02ld.%06ld", hours, minutes, secs, micro), size);
}

// Canonical text of mantissa × 10^exponent for |exponent| <= 24, written
// into `text` (at least 64 bytes) with a terminator; returns the length.
// The digits are written once, straight into place; the point (and any
// leading fraction zeros) are opened up around them afterwards.
inline size_t smallDecimalText(long mantissa, int exponent, char* text) {
    if (mantissa == 0) {
        text[0] = '0';
        text[1] = '\0';
        return 1;
    }
    const bool negative = mantissa < 0;
    uint64_t magnitude = negative ? ~static_cast<uint64_t>(mantissa) + 1 : static_cast<uint64_t>(mantissa);
    while (exponent < 0 && magnitude % 10 == 0) {  // fraction zeros are not written
        magnitude /= 10;
        ++exponent;
    }
    char* p = text;
    if (negative) *p++ = '-';
    char* end = std::to_chars(p, p + 24, magnitude).ptr;
    if (exponent >= 0) {
        std::memset(end, '0', static_cast<size_t>(exponent));
        end += exponent;
        *end = '\0';
        return static_cast<size_t>(end - text);
    }
    const size_t count = static_cast<size_t>(end - p);
    const size_t fraction = static_cast<size_t>(-exponent);
    if (count > fraction) {
        char* point = end - fraction;
        std::memmove(point + 1, point, fraction);
        *point = '.';
        end += 1;
    } else {
        const size_t zeros = fraction - count;
        std::memmove(p + 1 + zeros, p, count);
        *p = '.';
        std::memset(p + 1, '0', zeros);
        end = p + 1 + fraction;
    }
    *end = '\0';
    return static_cast<size_t>(end - text);
}

// Plain decimal text ("-", digits, at most one "." and nothing else, up to
// 19 significant digits) read without building any string: the common case
// of numbers received as text. Returns false to leave any other text to the
// general path.
bool parsePlainDecimal(const char* str, size_t len, long& mantissa, int& exp) {
    size_t i = 0;
    const bool negative = len > 0 && str[0] == '-';
    if (negative) ++i;
    const size_t start = i;
    bool point = false;
    int64_t fraction = 0;
    for (; i < len && (str[i] == '0' || (str[i] == '.' && !point)); ++i) {  // leading zeros
        if (str[i] == '.') point = true;
        else if (point) ++fraction;
    }
    uint64_t magnitude = 0;
    int significant = 0, trailingZeros = 0;
    for (; i < len; ++i) {
        const char c = str[i];
        if (c >= '0' && c <= '9') {
            if (++significant > 19) return false;
            magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
            trailingZeros = c == '0' ? trailingZeros + 1 : 0;
            fraction += point;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (i == start || (point && len - start == 1)) return false;  // no digit at all
    if (magnitude == 0) {
        mantissa = 0;
        exp = 0;
        return true;
    }
    if (trailingZeros > 0) magnitude /= DecimalText::pow10(trailingZeros);
    const int64_t exponent = trailingZeros - fraction;
    if (exponent < kMinExponent || !DecimalText::fitsSigned(magnitude, negative)) return false;
    mantissa = DecimalText::toSigned(magnitude, negative);
    exp = static_cast<int>(exponent);
    return true;
}

}  // namespace

// ---- canonical numeric text ----------------------------------------------

std::string TypeConversions::parseVARNNumeric(const std::string& text) {
    return parseVARNNumeric(text.data(), text.size());
}

std::string TypeConversions::parseVARNNumeric(const char* str, size_t len) {
    if (str == nullptr || len == 0) return "";
    std::string text(str, len);
    for (char& c : text) c = upper(c);

    if (text.starts_with("-SNAN")) return "-SNAN";
    if (text.starts_with("-INF") || text.starts_with("-NAN") || text.starts_with("SNAN")) return text.substr(0, 4);
    if (text.starts_with("INF") || text.starts_with("NAN")) return text.substr(0, 3);

    size_t i = 0;
    bool negative = false;
    for (; i < len && (text[i] == '+' || text[i] == '-'); ++i)
        if (text[i] == '-') negative = !negative;

    std::string result = negative ? "-" : "";
    bool point = false;
    for (; i < len; ++i) {
        if (isDigit(text[i])) {
            result.push_back(text[i]);
        } else if (text[i] == '.' && !point) {
            result.push_back('.');
            point = true;
        } else {
            break;
        }
    }
    if (i < len && text[i] == 'E') {
        std::string exponent;
        ++i;
        if (i < len && (text[i] == '+' || text[i] == '-')) exponent.push_back(text[i++]);
        for (; i < len && isDigit(text[i]); ++i) exponent.push_back(text[i]);
        if (!exponent.empty() && exponent != "+" && exponent != "-") result += "E" + exponent;
    }
    return result;
}

std::string TypeConversions::toDecimalComponents(int& exponent, bool& negative, const std::string& text) {
    negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;

    int explicitExponent = 0;
    if (size_t e = digits.find('E'); e != std::string::npos) {
        if (!readExponent(digits.substr(e + 1), explicitExponent)) throw CoreException(kExponentTooLarge);
        digits.erase(e);
        if (digits.empty()) digits.push_back('0');
    }
    int64_t implicitExponent = 0;
    if (size_t point = digits.find('.'); point != std::string::npos) {
        implicitExponent = static_cast<int64_t>(digits.size() - point - 1);
        digits.erase(point, 1);
    }
    digits = std::string(DecimalText::stripLeadingZeros(digits));

    if (digits == "0") {
        exponent = 0;
        negative = false;
        return digits;
    }
    size_t keep = digits.size();
    while (keep > 1 && digits[keep - 1] == '0') --keep;
    const int64_t trailing = std::min<int64_t>(static_cast<int64_t>(digits.size() - keep), 2147483646);
    digits.erase(static_cast<size_t>(static_cast<int64_t>(digits.size()) - trailing));

    const int64_t combined = int64_t{explicitExponent} - implicitExponent + trailing;
    if (combined > std::numeric_limits<int>::max()) throw CoreException(kExponentTooLarge);
    if (combined < std::numeric_limits<int>::min()) {
        exponent = 0;
        negative = false;
        return "0";
    }
    exponent = static_cast<int>(combined);
    return digits;
}

void TypeConversions::applyExponent(int exponent, std::string& number) {
    const bool negative = !number.empty() && number[0] == '-';
    std::string_view digits(number);
    if (negative) digits.remove_prefix(1);
    number = DecimalText::layout(digits, negative, exponent);
}

std::string TypeConversions::removeScientificNotation(const std::string& text) {
    int exponent = 0;
    bool negative = false;
    std::string digits = toDecimalComponents(exponent, negative, text);
    return DecimalText::layout(digits, negative, exponent);
}

// ---- decimals ----------------------------------------------------------------

long TypeConversions::parseDecimal(int& exp, std::string& notFinite, const char* str, size_t len) {
    exp = 0;
    long mantissa = 0;
    if (str != nullptr && parsePlainDecimal(str, len, mantissa, exp)) return mantissa;
    const std::string canonical = parseVARNNumeric(str, len);
    if (isNonFinite(canonical)) {
        notFinite = canonical;
        return 0;
    }
    int exponent = 0;
    bool negative = false;
    const std::string digits = toDecimalComponents(exponent, negative, canonical);
    return decimalFromDigits(digits, negative, exponent, exp, notFinite, canonical);
}

long TypeConversions::parseDecimal(int& exp, std::string& notFinite, const wchar_t* str, size_t len) {
    const std::string narrow = convertWideNumeric(str, len);
    return parseDecimal(exp, notFinite, narrow.data(), narrow.size());
}

long TypeConversions::parseDecimal(int& exp, std::string& notFinite, const char16_t* str, size_t len) {
    const std::string narrow = convertUnicodeNumeric(str, len);
    return parseDecimal(exp, notFinite, narrow.data(), narrow.size());
}

long TypeConversions::toDecimal(int& exp, double dValue, std::string& notFinite) {
    exp = 0;
    if (std::isnan(dValue)) {
        notFinite = std::signbit(dValue) ? "-NAN" : "NAN";
        return 0;
    }
    if (std::isinf(dValue)) {
        notFinite = dValue < 0 ? "-INF" : "INF";
        return 0;
    }
    if (dValue == 0) {
        if (std::signbit(dValue)) notFinite = "-0";
        return 0;
    }
    std::string text = formatG25(dValue);
    if (mayHideHalf(text)) text = formatExact(dValue);
    return parseDecimal(exp, notFinite, text.data(), text.size());
}

// ---- integers ----------------------------------------------------------------

long TypeConversions::parseInt(std::string& bigint, const char* str, size_t len) {
    const std::string canonical = parseVARNNumeric(str, len);
    if (canonical.find("INF") != std::string::npos) throw CoreException(ERROR_INF_TO_INT);
    if (canonical.find("NAN") != std::string::npos) throw CoreException(ERROR_NAN_TO_INT);

    int exponent = 0;
    bool negative = false;
    const std::string digits = toDecimalComponents(exponent, negative, canonical);
    // A text without digits ("", "-", ".") reads as 0, as does a value
    // below 1 (".5"): the fraction is dropped, never rounded.
    if (!DecimalText::allDigits(digits)) return 0;
    long value = 0;
    if (integerValue(integerPart(digits, exponent), negative, value, bigint)) return value;
    return negative ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
}

long TypeConversions::parseInt(std::string& bigint, const wchar_t* str, size_t len) {
    const std::string narrow = convertWideNumeric(str, len);
    return parseInt(bigint, narrow.data(), narrow.size());
}

long TypeConversions::parseInt(std::string& bigint, const char16_t* str, size_t len) {
    const std::string narrow = convertUnicodeNumeric(str, len);
    return parseInt(bigint, narrow.data(), narrow.size());
}

long TypeConversions::toInteger(long iValue, int expValue, std::string& bigint) {
    if (iValue == 0) return 0;
    const bool negative = iValue < 0;
    const uint64_t magnitude = negative ? ~static_cast<uint64_t>(iValue) + 1 : static_cast<uint64_t>(iValue);
    if (expValue < 0) {
        if (expValue < -19) return 0;  // more fraction digits than a 64-bit value has
        const uint64_t scale = DecimalText::pow10(-expValue);
        uint64_t whole = magnitude / scale;
        if (magnitude % scale >= scale / 2) ++whole;  // first dropped digit 5 or more
        return DecimalText::toSigned(whole, negative);
    }
    if (expValue <= 18) {
        const uint64_t scale = DecimalText::pow10(expValue);
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        if (magnitude <= limit / scale) return DecimalText::toSigned(magnitude * scale, negative);
    }
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    long value = 0;
    integerValue(integerPart(std::string(digits, end), expValue), negative, value, bigint);
    return 0;
}

long TypeConversions::toInteger(const char* iValue, int expValue, std::string& bigint) {
    if (iValue == nullptr) return 0;
    return toInteger(iValue, std::strlen(iValue), expValue, bigint);
}

long TypeConversions::toInteger(const char* iValue, size_t len, int expValue, std::string& bigint) {
    if (iValue == nullptr) return 0;
    bool negative = false;
    const std::string digits(DecimalText::stripLeadingZeros(signedDigits(iValue, len, negative)));
    if (digits == "0") return 0;
    const std::string integer =
        expValue >= 0 ? integerPart(digits, expValue) : roundedIntegerPart(digits, expValue);
    long value = 0;
    return integerValue(integer, negative, value, bigint) ? value : 0;
}

long TypeConversions::toInteger(double dValue, std::string& bigint) {
    if (std::isnan(dValue)) throw CoreException(ERROR_NAN_TO_INT);
    if (std::isinf(dValue)) throw CoreException(ERROR_INF_TO_INT);
    constexpr double two63 = 9223372036854775808.0;
    if (dValue >= -two63 && dValue < two63) return static_cast<long>(std::round(dValue));
    // Doubles this large are whole numbers: their exact digits, no fraction.
    char text[400];
    auto end = std::to_chars(text, text + sizeof text, dValue, std::chars_format::fixed, 0).ptr;
    bigint.assign(text, end);
    return 0;
}

// ---- doubles ---------------------------------------------------------------

double TypeConversions::parseDouble(const char* str, size_t len) {
    const std::string canonical = parseVARNNumeric(str, len);
    if (canonical == "NAN" || canonical == "SNAN") return std::numeric_limits<double>::quiet_NaN();
    if (canonical == "-NAN" || canonical == "-SNAN") return -std::numeric_limits<double>::quiet_NaN();
    if (canonical == "INF") return std::numeric_limits<double>::infinity();
    if (canonical == "-INF") return -std::numeric_limits<double>::infinity();
    if (canonical.empty()) return 0.0;

    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(canonical.c_str(), &end, cLocale());
    if (end == canonical.c_str()) return 0.0;  // no number at all ("-", ".")
    // Out of range: an underflow keeps its (subnormal or zero) value, an
    // overflow is the infinity of its sign, as IEEE rounding gives.
    return value;
}

double TypeConversions::parseDouble(const wchar_t* str, size_t len) {
    const std::string narrow = convertWideNumeric(str, len);
    return parseDouble(narrow.data(), narrow.size());
}

double TypeConversions::parseDouble(const char16_t* str, size_t len) {
    const std::string narrow = convertUnicodeNumeric(str, len);
    return parseDouble(narrow.data(), narrow.size());
}

double TypeConversions::toDouble(long iValue, int expValue) {
    if (iValue == 0) return 0.0;
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%ldE%d", iValue, expValue);
    return parseDouble(text, static_cast<size_t>(length));
}

double TypeConversions::toDouble(const char* iValue, int expValue) {
    if (iValue == nullptr) return 0.0;
    return toDouble(iValue, std::strlen(iValue), expValue);
}

double TypeConversions::toDouble(const char* iValue, size_t len, int expValue) {
    if (iValue == nullptr) return 0.0;
    bool negative = false;
    const std::string_view digits = signedDigits(iValue, len, negative);
    std::string text;
    text.reserve(digits.size() + 16);
    if (negative) text.push_back('-');
    text.append(digits).push_back('E');
    text.append(std::to_string(expValue));
    return parseDouble(text.data(), text.size());
}

// ---- numbers to text -------------------------------------------------------

size_t TypeConversions::toString(long iValue, const char** out) {
    char* array = new char[25];
    char* end = std::to_chars(array, array + 24, iValue).ptr;
    *end = '\0';
    *out = array;
    return static_cast<size_t>(end - array);
}

namespace {

// Text of mantissa × 10^exponent for exponents beyond ±24 (zeros beyond
// the mantissa's reach): rare, so it may build a string.
std::string wideExponentText(long iValue, int expValue) {
    char digits[24];
    const bool negative = iValue < 0;
    const uint64_t magnitude = negative ? ~static_cast<uint64_t>(iValue) + 1 : static_cast<uint64_t>(iValue);
    const char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    return DecimalText::layout(std::string_view(digits, static_cast<size_t>(end - digits)), negative, expValue);
}

constexpr size_t kSmallTextRoom = 64;

}  // namespace

size_t TypeConversions::toChars(long iValue, int expValue, char* buffer, size_t size) {
    if (buffer == nullptr) return 0;
    if (expValue > 24 || expValue < -24) {
        std::string text = wideExponentText(iValue, expValue);
        if (text.size() + 1 > size) return 0;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return text.size();
    }
    if (size >= kSmallTextRoom) return smallDecimalText(iValue, expValue, buffer);
    char text[kSmallTextRoom];
    const size_t length = smallDecimalText(iValue, expValue, text);
    if (length + 1 > size) return 0;
    std::memcpy(buffer, text, length + 1);
    return length;
}

size_t TypeConversions::toString(long iValue, int expValue, const char** out) {
    if (expValue > 24 || expValue < -24) return handOut(wideExponentText(iValue, expValue), 0, out);
    // The common case: the digits once into a stack buffer, the text
    // straight into an array of its exact size.
    char text[kSmallTextRoom];
    const size_t length = smallDecimalText(iValue, expValue, text);
    char* array = new char[length + 1];
    std::memcpy(array, text, length + 1);
    *out = array;
    return length;
}

size_t TypeConversions::toString(const char* iValue, int expValue, const char** out) {
    return toString(iValue, iValue ? std::strlen(iValue) : 0, expValue, out);
}

size_t TypeConversions::toString(const char* iValue, size_t len, int expValue, const char** out) {
    if (iValue == nullptr) return handOut("", 1, out);
    bool negative = false;
    const std::string_view digits = signedDigits(iValue, len, negative);
    return handOut(DecimalText::layout(digits, negative, expValue), 0, out);
}

size_t TypeConversions::toString(double dValue, const char** out) {
    if (dValue == 0) return handOut("0", 0, out);
    if (std::isnan(dValue)) return handOut("NAN", 0, out);
    if (std::isinf(dValue)) return handOut(dValue < 0 ? "-INF" : "INF", 0, out);

    std::string text = formatG25(dValue);
    // Keep 20 significant digits. The 20th becomes a sticky digit: a 0 or 5
    // followed by more digits is moved to 1 or 6, so that whoever rounds the
    // text to 19 digits later still sees that the value lay above it.
    int significant = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '-' || c == '.') continue;
        if (c == 'E') break;
        if (significant == 0 && c == '0') continue;
        if (++significant < 20) continue;
        if (i + 1 < text.size() && text[i + 1] != 'E') {
            if (c == '0') text[i] = '1';
            if (c == '5') text[i] = '6';
            for (size_t j = i + 1; j < text.size() && text[j] != 'E'; ++j)
                if (isDigit(text[j])) text[j] = '0';
        }
        break;
    }
    return handOut(removeScientificNotation(text), 0, out);
}

std::string TypeConversions::convertWideNumeric(const wchar_t* str, size_t len) {
    return str ? narrowNumeric(str, len) : std::string();
}

std::string TypeConversions::convertUnicodeNumeric(const char16_t* str, size_t len) {
    return str ? narrowNumeric(str, len) : std::string();
}

// ---- dates and times -------------------------------------------------------

size_t TypeConversions::toStringDateFromHorolog(long day, char** out) {
    checkDay(day);
    char* array = new char[kDateTextRoom];
    const int length = formatDate(day, array, kDateTextRoom);
    *out = array;
    return static_cast<size_t>(length);
}

size_t TypeConversions::writeDateFromHorolog(long day, char (&out)[kDateTextRoom]) {
    checkDay(day);
    return static_cast<size_t>(formatDate(day, out, kDateTextRoom));
}

size_t TypeConversions::writeDateFromHorolog(long day, char (&out)[kDateTextRoom], DateMonth& month) {
    if (day >= month.first && day <= month.last) {
        std::memcpy(out, month.prefix, sizeof month.prefix);
        putTwoDigits(out + 8, static_cast<unsigned>(day - month.first + 1));
        out[10] = '\0';
        return 10;
    }
    checkDay(day);
    const CivilDate date = civilFromDays(day - kHorologDayOf1970);
    const int length = formatCivilDate(date, out, kDateTextRoom);
    if (date.year >= 0 && date.year <= 9999) {  // written as "YYYY-MM-DD"
        month.first = day - static_cast<long>(date.day - 1);
        month.last = month.first + static_cast<long>(daysInMonth(date.year, date.month)) - 1;
        std::memcpy(month.prefix, out, sizeof month.prefix);
    }
    return static_cast<size_t>(length);
}

size_t TypeConversions::toStringTimeFromHorolog(long seconds, long micro, char** out) {
    // Hours are not reduced modulo 24, so the seconds are bounded to keep
    // the text inside its 20 bytes; microseconds are one second's worth.
    if (seconds < 0 || seconds > std::numeric_limits<int32_t>::max())
        throw CoreException(ERROR_NUM, "time seconds out of range: " + std::to_string(seconds));
    if (micro < 0 || micro > 999999)
        throw CoreException(ERROR_NUM, "time microseconds out of range: " + std::to_string(micro));
    char* array = new char[20];
    const int length = formatTime(seconds, micro, array, 20);
    *out = array;
    return static_cast<size_t>(length);
}

size_t TypeConversions::toStringTimestampFromHorolog(long encoded, char** out) {
    char* array = new char[kTimestampTextRoom];
    const size_t length = writeTimestampFromHorolog(encoded, *reinterpret_cast<char(*)[kTimestampTextRoom]>(array));
    *out = array;
    return length;
}

int64_t TypeConversions::unixDaysFromHorolog(long day) { return static_cast<int64_t>(day) - kHorologDayOf1970; }

int64_t TypeConversions::unixMicrosFromHorolog(long encoded) {
    // Bit 60 marks instants from 1970 on; a negative value (before 1970) has
    // it clear and gets back its sign extension in the top four bits.
    const uint64_t bits = static_cast<uint64_t>(encoded);
    return static_cast<int64_t>(encoded < 0 ? bits | 0xF000000000000000ULL : bits ^ 0x1000000000000000ULL);
}

size_t TypeConversions::writeTimestampFromHorolog(long encoded, char (&out)[kTimestampTextRoom]) {
    const int64_t micros = unixMicrosFromHorolog(encoded);
    int64_t days = micros / kMicrosPerDay;
    int64_t rest = micros % kMicrosPerDay;
    if (rest < 0) {  // round the day toward minus infinity
        rest += kMicrosPerDay;
        --days;
    }
    int length = formatDate(static_cast<long>(days + kHorologDayOf1970), out, kTimestampTextRoom);
    out[length++] = ' ';
    length += formatTime(static_cast<long>(rest / 1000000), static_cast<long>(rest % 1000000), out + length,
                         static_cast<size_t>(kTimestampTextRoom - static_cast<size_t>(length)));
    return static_cast<size_t>(length);
}

}  // namespace pantu
