// Numeric and calendar conversions: the documented cases, the error texts,
// and the edges where a careless implementation goes wrong. Bulk agreement
// with Python's decimal and datetime lives in OracleTest.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "convert/TypeConversions.h"
#include "core/CoreException.h"

using pantu::CoreException;
using pantu::TypeConversions;

namespace {

// Takes a NUL-terminated array allocated with new[], copies it and frees it; the pointer must not
// be used afterwards.
std::string adopt(const char* text) {
    std::string copy(text);
    delete[] text;
    return copy;
}

std::string message(const CoreException& e) {
    std::wstring w = e.wwhat();
    return std::string(w.begin(), w.end());
}

// The value is mantissa times 10 to the exponent.
struct Decimal {
    long mantissa;
    int exponent;
};

Decimal parseDecimal(const std::string& text) {
    // 99 is not a value any case expects, so a call that left exp untouched would show up in the
    // comparison.
    int exp = 99;
    std::string notFinite;
    long mantissa = TypeConversions::parseDecimal(exp, notFinite, text.data(), text.size());
    // Finite input must leave notFinite empty; only the markers and overflow fill it.
    EXPECT_EQ(notFinite, "") << text;
    return {mantissa, exp};
}

std::string decimalText(long mantissa, int exponent) {
    const char* out = nullptr;
    TypeConversions::toString(mantissa, exponent, &out);
    return adopt(out);
}

std::string doubleText(double value) {
    const char* out = nullptr;
    TypeConversions::toString(value, &out);
    return adopt(out);
}

}  // namespace

TEST(CanonicalText, ScansSignDigitsPointAndExponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},          {" 5", ""},         {"--5", "5"},           {"-1.5e3abc", "-1.5E3"}, {"abc", ""},
        {"+-+5", "-5"},    {"1.2.3", "1.2"},   {"1e", "1"},            {"1e+", "1"},            {"1e-5x", "1E-5"},
        {"5E+3", "5E+3"},  {"inf", "INF"},     {"-infinity", "-INF"},  {"nan", "NAN"},          {"-nAn", "-NAN"},
        {"snan", "SNAN"},  {"-snanx", "-SNAN"}, {".5", ".5"},          {"-", "-"},              {"00012", "00012"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(TypeConversions::parseVARNNumeric(input), expected) << input;
}

TEST(CanonicalText, ComponentsMoveTrailingZerosIntoTheExponent) {
    int exponent = 0;
    bool negative = false;
    // 1.500E3 is 1500, or 15 times 10 to the 2: the trailing zeros become exponent and the sign
    // goes to negative.
    EXPECT_EQ(TypeConversions::toDecimalComponents(exponent, negative, "-1.500E3"), "15");
    EXPECT_EQ(exponent, 2);
    EXPECT_TRUE(negative);
    // Any zero collapses to the digit "0" with exponent 0.
    EXPECT_EQ(TypeConversions::toDecimalComponents(exponent, negative, "000.00"), "0");
    EXPECT_EQ(exponent, 0);
    EXPECT_EQ(TypeConversions::toDecimalComponents(exponent, negative, "E5"), "0");
    // 0.0012 is 12 times 10 to the -4: each fraction digit lowers the exponent by one.
    EXPECT_EQ(TypeConversions::toDecimalComponents(exponent, negative, "0.0012"), "12");
    EXPECT_EQ(exponent, -4);
    // Below the 32-bit range the value is indistinguishable from zero.
    EXPECT_EQ(TypeConversions::toDecimalComponents(exponent, negative, "0.1E-2147483648"), "0");
    EXPECT_EQ(exponent, 0);
}

TEST(CanonicalText, ExponentBeyond32BitsIsRefused) {
    int exponent = 0;
    bool negative = false;
    // "10E2147483647" overflows when its trailing zero is moved into the exponent, which would
    // give the int maximum plus one.
    for (const char* text : {"1E99999999999", "10E2147483647", "1E", "1E-99999999999"}) {
        try {
            TypeConversions::toDecimalComponents(exponent, negative, text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const CoreException& e) {
            EXPECT_EQ(message(e), "Decimal exponent too large") << text;
            EXPECT_EQ(e.code(), pantu::ERROR_GENERAL);
        }
    }
}

TEST(CanonicalText, ApplyExponentWritesPlainDecimalText) {
    const std::tuple<const char*, int, const char*> cases[] = {
        {"5", -3, ".005"}, {"1200", -2, "12"}, {"0", -2, "0"},      {"-15", -1, "-1.5"},
        {"7", 2, "700"},   {"123", -1, "12.3"}, {"-120", -3, "-.12"}, {"1", 0, "1"},
    };
    for (const auto& [digits, exponent, expected] : cases) {
        std::string number = digits;
        TypeConversions::applyExponent(exponent, number);
        EXPECT_EQ(number, expected) << digits << " E" << exponent;
    }
    // removeScientificNotation splits off the exponent and applies it: -1.25E1 becomes -12.5.
    EXPECT_EQ(TypeConversions::removeScientificNotation("-1.25E1"), "-12.5");
    EXPECT_EQ(TypeConversions::removeScientificNotation("1E-3"), ".001");
}

TEST(ParseDecimal, DocumentedCases) {
    const std::tuple<const char*, long, int> cases[] = {
        {"1.50", 15, -1},
        {"-0.000", 0, 0},
        {"12345678901234567890", 1234567890123456789, 1},
        {"1E130", 1000, 127},
        {"1E-130", 0, 0},
        {"15E-129", 2, -128},
        {"5E-129", 1, -128},
        {"-5E-129", -1, -128},
        {"4E-129", 0, 0},
        {"-9223372036854775808", std::numeric_limits<long>::min(), 0},
        {"9223372036854775808", 922337203685477581, 1},  // 19 digits do not fit: 18 kept, rounded
        {"12345678901234567895", 1234567890123456790, 1},
    };
    for (const auto& [text, mantissa, exponent] : cases) {
        Decimal d = parseDecimal(text);
        EXPECT_EQ(d.mantissa, mantissa) << text;
        EXPECT_EQ(d.exponent, exponent) << text;
    }
}

TEST(ParseDecimal, OverflowKeepsTheTextAsNotFinite) {
    int exp = 0;
    std::string notFinite;
    try {
        // 1E200 cannot be brought down to exponent 127 within a long mantissa, so it throws
        // ERROR_DECIMAL_OVERFLOW and notFinite holds the canonical upper-case text.
        TypeConversions::parseDecimal(exp, notFinite, "1e200", 5);
        ADD_FAILURE() << "1E200 was accepted";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), pantu::ERROR_DECIMAL_OVERFLOW);
        EXPECT_EQ(message(e), "<DATA ERROR> Decimal out of range");
    }
    EXPECT_EQ(notFinite, "1E200");
}

TEST(ParseDecimal, NonFiniteMarkersAndNonNumericText) {
    for (const auto& [text, marker] : {std::pair{"inf", "INF"}, {"-Infinity", "-INF"}, {"nan", "NAN"}, {"-snan", "-SNAN"}}) {
        int exp = 5;
        std::string notFinite;
        // Markers give mantissa 0, reset exp from 5 to 0 and put the canonical marker in
        // notFinite.
        EXPECT_EQ(TypeConversions::parseDecimal(exp, notFinite, text, std::strlen(text)), 0);
        EXPECT_EQ(notFinite, marker);
        EXPECT_EQ(exp, 0);
    }
    // None of these has a digit in number position, so each throws the non-numeric message.
    for (const char* text : {"abc", "", " 5", "-", "."}) {
        int exp = 0;
        std::string notFinite;
        try {
            TypeConversions::parseDecimal(exp, notFinite, text, std::strlen(text));
            ADD_FAILURE() << "'" << text << "' was accepted";
        } catch (const CoreException& e) {
            EXPECT_EQ(message(e), "Received non numeric value while converting to decimal") << text;
        }
    }
}

TEST(ParseDecimal, WideAndUtf16FormsNarrowFirst) {
    int exp = 0;
    std::string notFinite;
    // -1.25 gives -125 with exponent -2.
    EXPECT_EQ(TypeConversions::parseDecimal(exp, notFinite, L"-1.25", 5), -125);
    EXPECT_EQ(exp, -2);
    // 3E2 keeps mantissa 3 with exponent 2; it is not expanded to 300.
    EXPECT_EQ(TypeConversions::parseDecimal(exp, notFinite, u"3E2", 3), 3);
    EXPECT_EQ(exp, 2);
    // A unit above 127 becomes "#", which ends the number.
    EXPECT_EQ(TypeConversions::parseDecimal(exp, notFinite, L"12\u0661", 3), 12);
    EXPECT_EQ(TypeConversions::convertWideNumeric(L"1\u00e92", 3), "1#2");
    EXPECT_EQ(TypeConversions::convertUnicodeNumeric(u"\u20ac5", 2), "#5");
}

TEST(ToDecimal, SpecialDoubles) {
    const std::tuple<double, const char*> cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
        {-std::numeric_limits<double>::quiet_NaN(), "-NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {-0.0, "-0"},
        {0.0, ""},
    };
    for (const auto& [value, marker] : cases) {
        int exp = 7;
        std::string notFinite;
        // Each special double gives mantissa 0, resets exp from 7 to 0, and reports its marker;
        // -0.0 is marked "-0" while +0.0 leaves the text empty.
        EXPECT_EQ(TypeConversions::toDecimal(exp, value, notFinite), 0);
        EXPECT_EQ(exp, 0);
        EXPECT_EQ(notFinite, marker);
    }
}

TEST(ToInteger, RoundsHalfAwayFromZero) {
    const std::tuple<long, int, long> cases[] = {
        {25, -1, 3}, {-25, -1, -3}, {4, -1, 0}, {5, -1, 1}, {-5, -1, -1}, {7, 2, 700}, {12345, -30, 0},
    };
    for (const auto& [mantissa, exponent, expected] : cases) {
        std::string bigint;
        EXPECT_EQ(TypeConversions::toInteger(mantissa, exponent, bigint), expected) << mantissa << "E" << exponent;
        // bigint stays empty whenever the result fits a long.
        EXPECT_EQ(bigint, "");
    }
}

TEST(ToInteger, TooLargeGivesZeroAndTheExactText) {
    std::string bigint;
    // 1E19 is above the long maximum of about 9.22E18, so the call returns 0 and writes the exact
    // digits.
    EXPECT_EQ(TypeConversions::toInteger(1, 19, bigint), 0);
    EXPECT_EQ(bigint, "10000000000000000000");
    bigint.clear();
    // -922337203685477581 times 10 is -9223372036854775810, just below the long minimum.
    EXPECT_EQ(TypeConversions::toInteger(-922337203685477581, 1, bigint), 0);
    EXPECT_EQ(bigint, "-9223372036854775810");
    bigint.clear();
    // The E-1 drops the last digit 1 as a fraction below one half, leaving the 20-digit text.
    EXPECT_EQ(TypeConversions::toInteger("-123456789012345678901", -1, bigint), 0);
    EXPECT_EQ(bigint, "-12345678901234567890");
    // Rounding past 2^63 - 1 no longer fits: the text carries the exact value.
    bigint.clear();
    // 9223372036854775807.5 rounds half away to 9223372036854775808, one past the long maximum.
    EXPECT_EQ(TypeConversions::toInteger("92233720368547758075", -1, bigint), 0);
    EXPECT_EQ(bigint, "9223372036854775808");
}

TEST(ToInteger, FromDouble) {
    std::string bigint;
    EXPECT_EQ(TypeConversions::toInteger(2.5, bigint), 3);
    EXPECT_EQ(TypeConversions::toInteger(-2.5, bigint), -3);
    // -2 to the 63 is exact as a double and equals the long minimum, so it fits.
    EXPECT_EQ(TypeConversions::toInteger(-9223372036854775808.0, bigint), std::numeric_limits<long>::min());
    EXPECT_EQ(bigint, "");
    EXPECT_EQ(TypeConversions::toInteger(1e19, bigint), 0);
    EXPECT_EQ(bigint, "10000000000000000000");
    // NaN has no integer and is refused; the case below expects ERROR_INF_TO_INT for an infinity.
    EXPECT_THROW(TypeConversions::toInteger(std::nan(""), bigint), CoreException);
    try {
        TypeConversions::toInteger(-HUGE_VAL, bigint);
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), pantu::ERROR_INF_TO_INT);
    }
}

TEST(ParseInt, DropsTheFractionAndReportsWhatDoesNotFit) {
    // parseInt truncates toward zero (12.9 gives 12, -12.9 gives -12) and turns text without
    // digits into 0 without throwing; on overflow it clamps to the long limit and writes the exact
    // digits to bigint.
    const std::tuple<const char*, long, const char*> cases[] = {
        {"12.9", 12, ""},
        {"-12.9", -12, ""},
        {"0.5", 0, ""},
        {"-.5", 0, ""},
        {"abc", 0, ""},
        {"-", 0, ""},
        {"1.5E3", 1500, ""},
        {"99999999999999999999", std::numeric_limits<long>::max(), "99999999999999999999"},
        {"-9223372036854775809", std::numeric_limits<long>::min(), "-9223372036854775809"},
        {"1E20", std::numeric_limits<long>::max(), "100000000000000000000"},
    };
    for (const auto& [text, value, bigint] : cases) {
        std::string big;
        EXPECT_EQ(TypeConversions::parseInt(big, text, std::strlen(text)), value) << text;
        EXPECT_EQ(big, bigint) << text;
    }
    std::string big;
    EXPECT_EQ(TypeConversions::parseInt(big, L"42", 2), 42);
    EXPECT_EQ(TypeConversions::parseInt(big, u"-42", 3), -42);
}

TEST(ParseInt, NonFiniteTextIsRefusedByCode) {
    std::string big;
    // The code tells the two failures apart: infinities give ERROR_INF_TO_INT, and NaN and sNaN
    // give ERROR_NAN_TO_INT.
    for (const auto& [text, code] : {std::pair{"inf", pantu::ERROR_INF_TO_INT}, {"-INF", pantu::ERROR_INF_TO_INT},
                                     {"nan", pantu::ERROR_NAN_TO_INT}, {"-snan", pantu::ERROR_NAN_TO_INT}}) {
        try {
            TypeConversions::parseInt(big, text, std::strlen(text));
            ADD_FAILURE() << text << " was accepted";
        } catch (const CoreException& e) {
            EXPECT_EQ(e.code(), code) << text;
        }
    }
}

TEST(ParseDouble, MarkersLettersAndRange) {
    // Text without digits gives 0.0 and is not refused.
    EXPECT_EQ(TypeConversions::parseDouble("abc", 3), 0.0);
    EXPECT_EQ(TypeConversions::parseDouble("", 0), 0.0);
    // A sNaN marker gives a NaN that keeps the sign of its text.
    double nan = TypeConversions::parseDouble("-sNaN", 5);
    EXPECT_TRUE(std::isnan(nan));
    EXPECT_TRUE(std::signbit(nan));
    EXPECT_FALSE(std::signbit(TypeConversions::parseDouble("snan", 4)));
    EXPECT_EQ(TypeConversions::parseDouble("-inf", 4), -HUGE_VAL);
    // Parsing stops at the first letter that cannot continue the number, so "xyz" is ignored and
    // 1.5e3 gives 1500.
    EXPECT_EQ(TypeConversions::parseDouble("1.5e3xyz", 8), 1500.0);
    EXPECT_EQ(TypeConversions::parseDouble(L"-2.5", 4), -2.5);
    EXPECT_EQ(TypeConversions::parseDouble(u"2.5", 3), 2.5);
    // Out of range: an underflow keeps its subnormal value, an overflow is
    // infinite (not 0).
    EXPECT_EQ(TypeConversions::parseDouble("4.9E-324", 8), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(TypeConversions::parseDouble("1E-400", 6), 0.0);
    EXPECT_EQ(TypeConversions::parseDouble("1E400", 5), HUGE_VAL);
    EXPECT_EQ(TypeConversions::parseDouble("-1E400", 6), -HUGE_VAL);
    EXPECT_EQ(TypeConversions::toDouble(0L, 500), 0.0);
    EXPECT_EQ(TypeConversions::toDouble("-15", -1), -1.5);
}

TEST(NumberText, IntegersAndDecimals) {
    const char* out = nullptr;
    // Twenty characters: the minus sign and 19 digits.
    EXPECT_EQ(TypeConversions::toString(std::numeric_limits<long>::min(), &out), 20u);
    EXPECT_EQ(adopt(out), "-9223372036854775808");
    EXPECT_EQ(decimalText(5, -3), ".005");
    EXPECT_EQ(decimalText(-15, -1), "-1.5");
    EXPECT_EQ(decimalText(7, 2), "700");
    EXPECT_EQ(decimalText(0, 5), "0");
    // With exponent -19 all 19 digits of the long minimum fall after the point, with no leading
    // zero.
    EXPECT_EQ(decimalText(std::numeric_limits<long>::min(), -19), "-.9223372036854775808");
    TypeConversions::toString("-15", -1, &out);
    EXPECT_EQ(adopt(out), "-1.5");
    // A null digit text gives an empty result rather than a refusal.
    TypeConversions::toString(static_cast<const char*>(nullptr), 3, &out);
    EXPECT_EQ(adopt(out), "");
    // Digit text with a letter is refused, as in toInteger.
    EXPECT_THROW(TypeConversions::toString("1x", 0, &out), CoreException);
}

TEST(NumberText, DoublesKeepTwentySignificantDigits) {
    EXPECT_EQ(doubleText(0.0), "0");
    // Unlike toDecimal, which marks -0.0 as "-0", the text of a negative zero has no sign.
    EXPECT_EQ(doubleText(-0.0), "0");
    EXPECT_EQ(doubleText(std::nan("")), "NAN");
    EXPECT_EQ(doubleText(HUGE_VAL), "INF");
    EXPECT_EQ(doubleText(-HUGE_VAL), "-INF");
    EXPECT_EQ(doubleText(1.5), "1.5");
    EXPECT_EQ(doubleText(-123.0), "-123");
    // 1E+25 prints as 1.000000000000000090596966E+25: the 20th digit 5 becomes 6.
    EXPECT_EQ(doubleText(1e25), "10000000000000000906000000");
    // 0.1 prints as 0.1000000000000000055511151 at 25 digits: the 20th
    // significant digit (5) becomes the sticky 6 and the rest are dropped.
    EXPECT_EQ(doubleText(0.1), ".10000000000000000556");
    // 1E-05 prints as 1.000000000000000081803054E-05: the 20th digit is 8.
    EXPECT_EQ(doubleText(1e-5), ".000010000000000000000818");
}

TEST(NumberText, HugeExponentsAreRefusedNotAllocated) {
    const char* out = nullptr;
    // The exponent range is checked before any text is built, so neither extreme leads to an
    // allocation of about two billion characters.
    for (int exponent : {std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
        try {
            TypeConversions::toString(5, exponent, &out);
            // The delete[] runs only if the call wrongly succeeds and returned an array.
            delete[] out;
            ADD_FAILURE() << "exponent " << exponent << " was written out";
        } catch (const CoreException& e) {
            EXPECT_EQ(e.code(), pantu::ERROR_DECIMAL_OVERFLOW);
        }
    }
    std::string bigint;
    EXPECT_THROW(TypeConversions::toInteger(1, std::numeric_limits<int>::max(), bigint), CoreException);
    EXPECT_THROW(TypeConversions::parseInt(bigint, "1E2000000000", 12), CoreException);
    // A tiny value needs no text at all.
    EXPECT_EQ(TypeConversions::parseInt(bigint, "1E-2000000000", 13), 0);
    EXPECT_EQ(TypeConversions::toInteger(1, std::numeric_limits<int>::min(), bigint), 0);
}

TEST(Calendar, DocumentedDatesAndTimes) {
    const std::pair<long, const char*> dates[] = {
        {0, "1840-12-31"}, {1, "1841-01-01"}, {59, "1841-02-28"}, {21914, "1900-12-31"}, {47117, "1970-01-01"},
    };
    for (const auto& [day, expected] : dates) {
        char* out = nullptr;
        TypeConversions::toStringDateFromHorolog(day, &out);
        EXPECT_EQ(adopt(out), expected) << day;
    }
    const std::tuple<long, long, const char*> times[] = {
        {3661, 0, "01:01:01"}, {3661, 5, "01:01:01.000005"}, {90000, 0, "25:00:00"}, {0, 0, "00:00:00"},
    };
    for (const auto& [seconds, micro, expected] : times) {
        char* out = nullptr;
        TypeConversions::toStringTimeFromHorolog(seconds, micro, &out);
        EXPECT_EQ(adopt(out), expected) << seconds;
    }
}

// Rows write their dates remembering the month of the last one: every day
// of a walk forward, backward and by jumps (month ends, leap days, the last
// four-digit year) reads as the C library's calendar has it.
TEST(Calendar, DatesWrittenThroughTheLastMonthMatchTheCalendar) {
    constexpr long kDayOf1970 = 47117;
    const auto calendar = [](long day) {
        // Day counts become Unix seconds relative to day 47117, and gmtime_r reads them in UTC, so
        // the local time zone cannot shift the date.
        const time_t seconds = static_cast<time_t>(day - kDayOf1970) * 86400;
        std::tm civil{};
        gmtime_r(&seconds, &civil);
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday);
        return std::string(text);
    };
    // Day 47117 plus 2932896.
    const long lastFourDigitDay = 2932896 + kDayOf1970;  // 9999-12-31
    std::vector<long> walk;
    // A forward run of 220001 days, then a backward run and the days around the last date,
    // followed by jumps that repeat and reverse so that the remembered month is often stale.
    for (long day = 0; day <= 220000; ++day) walk.push_back(day);
    for (long day = 220000; day >= 200000; --day) walk.push_back(day);
    for (long day = lastFourDigitDay - 400; day <= lastFourDigitDay + 400; ++day) walk.push_back(day);
    for (long day : {59L, 60L, 58439L, 58440L, 58438L, 21914L, 21915L, 58439L, lastFourDigitDay + 1, lastFourDigitDay})
        walk.push_back(day);
    // One DateMonth object is passed to every call, so each result depends on the day written
    // before it, which is why the walk order matters.
    TypeConversions::DateMonth month;
    size_t wrong = 0;
    for (long day : walk) {
        char out[TypeConversions::kDateTextRoom];
        const size_t n = TypeConversions::writeDateFromHorolog(day, out, month);
        // strlen must equal n, so the writer has to end the text with a NUL inside kDateTextRoom.
        if (std::string(out, n) != calendar(day) || std::strlen(out) != n) {
            // Only the first four mismatches are reported; every one is counted.
            if (++wrong < 5) ADD_FAILURE() << day << ": " << out << " / " << calendar(day);
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(Calendar, CountsOutsideTheirRangeAreRefused) {
    char* out = nullptr;
    // Day 2 to the 40 lies outside the range of dates that can be written.
    EXPECT_THROW(TypeConversions::toStringDateFromHorolog(1L << 40, &out), CoreException);
    EXPECT_THROW(TypeConversions::toStringTimeFromHorolog(-1, 0, &out), CoreException);
    // Microseconds must lie in 0..999999 and seconds must not be negative.
    EXPECT_THROW(TypeConversions::toStringTimeFromHorolog(1, 1000000, &out), CoreException);
    EXPECT_THROW(TypeConversions::toStringTimeFromHorolog(1, -1, &out), CoreException);
    // Every encoded timestamp has a date that fits its array.
    for (long encoded : {std::numeric_limits<long>::min(), std::numeric_limits<long>::max(), 0L, -1L}) {
        // Any long, the two extremes included, decodes to a timestamp whose text is shorter than
        // 50 characters.
        size_t length = TypeConversions::toStringTimestampFromHorolog(encoded, &out);
        EXPECT_LT(length, 50u);
        EXPECT_EQ(std::strlen(out), length);
        delete[] out;
    }
    // The smallest 32-bit day count still writes a date shorter than 20 characters.
    TypeConversions::toStringDateFromHorolog(std::numeric_limits<int32_t>::min(), &out);
    EXPECT_LT(std::strlen(out), 20u);
    delete[] out;
}
