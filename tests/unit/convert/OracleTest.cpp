// Differential tests against Python's decimal and datetime modules and its
// codecs. The expectations are written at test time by oracle_cases.py (a
// ctest fixture runs it first); this file only reads them and compares.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "convert/TypeConversions.h"
#include "core/CoreException.h"

using pantu::CoreException;
using pantu::TypeConversions;

namespace {

// One oracle line, split at its first tab: the input before the tab and the expected result text
// after it.
struct Case {
    std::string input;
    std::string expected;
};

// The directory comes from the PANTU_CONVERT_ORACLE_DIR macro, so every oracle file is looked up
// under that single directory.
std::string oraclePath(const std::string& name) { return std::string(PANTU_CONVERT_ORACLE_DIR) + "/" + name; }

// Lines without a tab are skipped. A missing file gives an empty vector because the first getline
// fails at once. Only the first tab splits the line, so the expected part may contain tabs, e.g.
// "1.5\t15 -1" gives input "1.5" and expected "15 -1".
std::vector<Case> readCases(const std::string& name) {
    std::ifstream in(oraclePath(name));
    std::vector<Case> cases;
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos) cases.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return cases;
}

// Fails the test when the oracle did not run: it is a fixture of ctest.
std::vector<Case> requireCases(const std::string& name) {
    // ADD_FAILURE is not fatal, so the caller still runs its loop over zero cases and its
    // Mismatches reports a count of 0.
    std::vector<Case> cases = readCases(name);
    if (cases.empty())
        ADD_FAILURE() << "no oracle cases in " << oraclePath(name)
                      << " — run through ctest, which runs oracle_cases.py first";
    return cases;
}

// Copies text into a heap block of exactly its length, so that a read past
// the end is caught by the address sanitizer.
class ExactText {
public:
    // An empty text still gets a one-byte block, so data() is never null while size() reports 0.
    // No terminator is written, so callers must go by size().
    explicit ExactText(const std::string& text) : m_data(new char[text.size() ? text.size() : 1]), m_size(text.size()) {
        std::memcpy(m_data.get(), text.data(), text.size());
    }
    const char* data() const { return m_data.get(); }
    size_t size() const { return m_size; }

private:
    std::unique_ptr<char[]> m_data;
    size_t m_size;
};

// Collects mismatches and reports the first few in full.
class Mismatches {
public:
    // Only the pointer is kept, so m_what must outlive the object; the tests pass string literals.
    explicit Mismatches(const char* what) : m_what(what) {}
    // Runs when the test body's scope ends, so each test checks its total count exactly once.
    ~Mismatches() { EXPECT_EQ(m_count, 0u) << m_count << " mismatches in " << m_what; }
    void add(const std::string& input, const std::string& expected, const std::string& actual) {
        // The first ten mismatches each become a separate failure with the input and both results.
        // Later ones only raise the count, e.g. 25 mismatches give 10 messages plus "25 mismatches
        // in parseDecimal".
        if (++m_count <= 10) ADD_FAILURE() << m_what << "(" << input << "): expected " << expected << ", got " << actual;
    }

private:
    const char* m_what;
    size_t m_count = 0;
};

// The mantissa and exponent in the oracle's form: trailing zeros of the
// mantissa moved into the exponent.
std::string normalised(long mantissa, int exponent) {
    // Zero has a single form whatever its exponent, so 0 with exponent -3 becomes "0 0".
    if (mantissa == 0) return "0 0";
    // The exponent is widened so that repeated increments cannot overflow int, even when it starts
    // at INT_MAX.
    long long e = exponent;
    // Example: 1500 with exponent -3 gives 15 with exponent -1, i.e. "15 -1". C++ remainder on
    // -1500 is also 0, so the result is "-15 -1".
    while (mantissa % 10 == 0) {
        mantissa /= 10;
        ++e;
    }
    return std::to_string(mantissa) + " " + std::to_string(e);
}

std::string decimalResult(long mantissa, int exponent) {
    // The range check uses the raw exponent, before any trailing zeros are moved. An out-of-range
    // value becomes text naming the exponent, so it shows up as a mismatch.
    if (exponent < -128 || exponent > 127) return "exponent out of range: " + std::to_string(exponent);
    return normalised(mantissa, exponent);
}

// Reads "mantissa exponent" separated by whitespace. A field that cannot be read comes out as 0.
std::pair<long, int> mantissaExponent(const std::string& text) {
    std::istringstream in(text);
    long mantissa = 0;
    int exponent = 0;
    in >> mantissa >> exponent;
    return {mantissa, exponent};
}

// An empty bigint means the value fit in a long ("V 42"). Otherwise the bigint's text alone is the
// result ("BIG " followed by the digits).
std::string integerResult(long value, const std::string& bigint) {
    return bigint.empty() ? "V " + std::to_string(value) : "BIG " + bigint;
}

// Takes ownership of a NUL-terminated buffer allocated with new[]. It copies the text up to the
// first NUL, then frees the buffer with delete[].
std::string adopt(const char* text) {
    std::string copy(text);
    delete[] text;
    return copy;
}

std::string adopt(char* text) { return adopt(static_cast<const char*>(text)); }

}  // namespace

// Each input goes through ExactText, so a parse that reads past the given length trips the
// sanitizer. A CoreException becomes "OVERFLOW" for decimal overflow and "exception" for any other
// code, and the oracle file must use those same words. notFinite is not checked.
TEST(Oracle, ParseDecimalRoundsLikePythonDecimal) {
    Mismatches mismatches("parseDecimal");
    for (const Case& c : requireCases("parse_decimal.txt")) {
        ExactText text(c.input);
        int exp = 0;
        std::string notFinite;
        std::string actual;
        try {
            // The outputs come first: the exponent is written into exp and the mantissa is
            // returned.
            long mantissa = TypeConversions::parseDecimal(exp, notFinite, text.data(), text.size());
            actual = decimalResult(mantissa, exp);
        } catch (const CoreException& e) {
            actual = e.code() == pantu::ERROR_DECIMAL_OVERFLOW ? "OVERFLOW" : "exception";
        }
        if (actual != c.expected) mismatches.add(c.input, c.expected, actual);
    }
}

// Each input is the double's 64-bit pattern in hex. memcpy reinterprets the bits, so any pattern
// can be named exactly, including infinities, NaNs, negative zero and subnormals.
TEST(Oracle, ToDecimalOfDoublesMatchesExactValueRounded) {
    Mismatches mismatches("toDecimal");
    for (const Case& c : requireCases("to_decimal.txt")) {
        // stoull throws on text that is not hex, and that exception would fail the whole test.
        uint64_t bits = std::stoull(c.input, nullptr, 16);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        int exp = 0;
        std::string notFinite;
        std::string actual;
        try {
            long mantissa = TypeConversions::toDecimal(exp, value, notFinite);
            actual = decimalResult(mantissa, exp);
        } catch (const CoreException& e) {
            actual = e.code() == pantu::ERROR_DECIMAL_OVERFLOW ? "OVERFLOW" : "exception";
        }
        if (actual != c.expected) mismatches.add(c.input, c.expected, actual);
    }
}

// toString allocates the text and returns its length. The length must match the text up to its
// NUL, so a miscounted length is also a mismatch.
TEST(Oracle, DecimalTextMatchesPython) {
    Mismatches mismatches("toString(mantissa, exponent)");
    for (const Case& c : requireCases("to_string.txt")) {
        auto [mantissa, exponent] = mantissaExponent(c.input);
        const char* out = nullptr;
        size_t length = TypeConversions::toString(mantissa, exponent, &out);
        std::string actual = adopt(out);
        if (actual != c.expected || length != actual.size()) mismatches.add(c.input, c.expected, actual);
    }
}

TEST(Oracle, DecimalTextIntoACallersBufferMatchesPython) {
    Mismatches mismatches("toChars(mantissa, exponent)");
    for (const Case& c : requireCases("to_string.txt")) {
        auto [mantissa, exponent] = mantissaExponent(c.input);
        // The buffer is exactly the expected text plus one byte, filled with 'x', so a '\0' at
        // room[length] shows that a terminator was actually written. For expected "1.5" this is
        // four bytes.
        std::vector<char> room(c.expected.size() + 1, 'x');
        size_t length = TypeConversions::toChars(mantissa, exponent, room.data(), room.size());
        std::string actual(room.data(), length);
        if (actual != c.expected || room[length] != '\0') mismatches.add(c.input, c.expected, actual);
        // One byte short of the text and its terminator is refused.
        if (TypeConversions::toChars(mantissa, exponent, room.data(), c.expected.size()) != 0) {
            mismatches.add(c.input, "refused for lack of room", "written");
        }
    }
}

// When the rounded value does not fit in a long, toInteger puts decimal digits into bigint.
TEST(Oracle, ToIntegerRoundsHalfAwayFromZero) {
    Mismatches mismatches("toInteger(mantissa, exponent)");
    for (const Case& c : requireCases("to_integer.txt")) {
        auto [mantissa, exponent] = mantissaExponent(c.input);
        std::string bigint;
        long value = TypeConversions::toInteger(mantissa, exponent, bigint);
        std::string actual = integerResult(value, bigint);
        // If bigint is set and the returned value is also non-zero, the value is appended, so an
        // oracle line expecting only "BIG ..." flags the stray value.
        if (!bigint.empty() && value != 0) actual += " (value " + std::to_string(value) + ")";
        if (actual != c.expected) mismatches.add(c.input, c.expected, actual);
    }
}

// Each input line is "digits exponent". The digits are passed by pointer and length through
// ExactText, so an overread is caught.
TEST(Oracle, ToIntegerOfDigitTextRoundsHalfAwayFromZero) {
    Mismatches mismatches("toInteger(digits, exponent)");
    for (const Case& c : requireCases("to_integer_text.txt")) {
        std::istringstream in(c.input);
        std::string digits;
        int exponent = 0;
        in >> digits >> exponent;
        ExactText text(digits);
        std::string bigint;
        long value = TypeConversions::toInteger(text.data(), text.size(), exponent, bigint);
        std::string actual = integerResult(value, bigint);
        if (actual != c.expected) mismatches.add(c.input, c.expected, actual);
    }
}

TEST(Oracle, ParseIntTruncatesLikePythonInt) {
    Mismatches mismatches("parseInt");
    for (const Case& c : requireCases("parse_int.txt")) {
        ExactText text(c.input);
        std::string bigint;
        // parseInt fills bigint in the same way as toInteger when the value does not fit in a
        // long.
        long value = TypeConversions::parseInt(bigint, text.data(), text.size());
        if (integerResult(value, bigint) != c.expected) mismatches.add(c.input, c.expected, integerResult(value, bigint));
    }
}

// Results are compared as 16 lowercase hex digits of the bit pattern, so 0.0 and -0.0 differ, as
// do NaNs with different bits. hex holds 16 digits plus the NUL.
TEST(Oracle, ToDoubleIsTheNearestDouble) {
    Mismatches mismatches("toDouble");
    for (const Case& c : requireCases("to_double.txt")) {
        auto [mantissa, exponent] = mantissaExponent(c.input);
        double value = TypeConversions::toDouble(mantissa, exponent);
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
        if (c.expected != hex) mismatches.add(c.input, c.expected, hex);
    }
}

// dates.txt starts with a header line "first last", followed by one expected date string per day
// from first to last.
TEST(Oracle, EveryDateFromYear1To9999MatchesDatetime) {
    std::ifstream in(oraclePath("dates.txt"));
    long first = 0, last = -1;
    in >> first >> last;
    ASSERT_GT(last, first) << "no oracle dates in " << oraclePath("dates.txt");
    // The range must reach day 0 and earlier, and last must reach at least 2980013.
    ASSERT_LE(first, 0);
    ASSERT_GE(last, 2980013);  // through 9999-12-31
    Mismatches mismatches("toStringDateFromHorolog");
    std::string expected;
    // The >> reads leave the rest of the header line behind, so this getline consumes it before
    // the per-day lines start.
    std::getline(in, expected);  // rest of the header line
    for (long day = first; day <= last; ++day) {
        // If the file holds fewer lines than the header promises, the test stops fatally at the
        // first missing day.
        ASSERT_TRUE(std::getline(in, expected)) << "oracle date file ends at day " << day;
        char* out = nullptr;
        size_t length = TypeConversions::toStringDateFromHorolog(day, &out);
        std::string actual = adopt(out);
        if (actual != expected || length != actual.size()) mismatches.add(std::to_string(day), expected, actual);
    }
}

TEST(Oracle, TimesMatchDatetime) {
    Mismatches mismatches("toStringTimeFromHorolog");
    for (const Case& c : requireCases("times.txt")) {
        std::istringstream in(c.input);
        // Each input line is "seconds micro". Only the text is compared, because the returned
        // length is ignored.
        long seconds = 0, micro = 0;
        in >> seconds >> micro;
        char* out = nullptr;
        TypeConversions::toStringTimeFromHorolog(seconds, micro, &out);
        std::string actual = adopt(out);
        if (actual != c.expected) mismatches.add(c.input, c.expected, actual);
    }
}

TEST(Oracle, TimestampsMatchDatetime) {
    Mismatches mismatches("toStringTimestampFromHorolog");
    for (const Case& c : requireCases("timestamps.txt")) {
        char* out = nullptr;
        // Each input is a single integer for stol, which throws on text it cannot parse.
        size_t length = TypeConversions::toStringTimestampFromHorolog(std::stol(c.input), &out);
        std::string actual = adopt(out);
        if (actual != c.expected || length != actual.size()) mismatches.add(c.input, c.expected, actual);
    }
}
