// Arbitrary bytes at the parsing entry points: every text is parsed or
// refused with one of the documented failures, and nothing is read past the
// given length (the inputs live in blocks of exactly that size, so the
// address sanitizer sees any over-read).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "convert/TypeConversions.h"
#include "core/CoreException.h"

using pantu::CoreException;
using pantu::TypeConversions;

namespace {

// Accepts a failure by its code alone for decimal overflow and infinity or NaN to integer;
// ERROR_GENERAL passes only when its wide message equals one of the two texts exactly, and any
// other code fails the check.
bool documentedFailure(const CoreException& e) {
    // Built once on the first call and shared by every later call; the comparison is exact, so a
    // change in case or wording of either message makes such failures count as unexpected.
    static const std::set<std::wstring> texts = {L"Decimal exponent too large",
                                                 L"Received non numeric value while converting to decimal"};
    switch (e.code()) {
        case pantu::ERROR_DECIMAL_OVERFLOW:
        case pantu::ERROR_INF_TO_INT:
        case pantu::ERROR_NAN_TO_INT:
            return true;
        case pantu::ERROR_GENERAL:
            return texts.count(e.wwhat()) == 1;
        default:
            return false;
    }
}

// A normal return counts as parsed and its result is ignored; only CoreException is caught, so any
// other exception leaves the test body and gtest reports it as an error.
template <typename Call>
void parsedOrRefused(const std::string& input, Call call) {
    try {
        call();
    } catch (const CoreException& e) {
        std::wstring w = e.wwhat();
        // The message is narrowed by cutting each wide unit to a char, which keeps the ASCII texts
        // readable in the report.
        EXPECT_TRUE(documentedFailure(e)) << "unexpected failure " << std::string(w.begin(), w.end());
    }
    (void)input;
}

// Numeric-looking noise: digits, signs, points, exponents, markers, junk.
std::string randomText(std::mt19937_64& rng) {
    // The "\0" piece is an empty C string, so the append below handles it separately; "\xE9"
    // supplies a high-bit byte, and the last two pieces push digit counts past 64 bits and an
    // exponent one past the int range.
    static const char* pieces[] = {"0", "1", "5", "9", "00", "-", "+", ".", "E", "e", "E-", "E+",
                                   "inf", "NaN", "snan", " ", "x", "\xE9", "\0", "999999999999", "E2147483648"};
    std::string text;
    // Between 0 and 11 pieces, so an empty text comes up in about one round in twelve.
    const size_t count = rng() % 12;
    for (size_t i = 0; i < count; ++i) {
        const char* piece = pieces[rng() % (sizeof pieces / sizeof *pieces)];
        // std::string(piece) would stop at the NUL and append nothing, so the empty piece is
        // turned into one explicit zero byte.
        text += *piece ? std::string(piece) : std::string(1, '\0');
    }
    return text;
}

}  // namespace

TEST(BadInput, RandomTextIsParsedOrRefused) {
    // A fixed seed gives the same 20000 texts on every run, so a failing text can be reproduced.
    std::mt19937_64 rng(20240601);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = randomText(rng);
        const size_t n = text.size();
        // Each block holds exactly n elements; for an empty text one element is still allocated,
        // so the pointer names a real block while the calls receive length 0.
        std::unique_ptr<char[]> narrow(new char[n ? n : 1]);
        std::unique_ptr<wchar_t[]> wide(new wchar_t[n ? n : 1]);
        std::unique_ptr<char16_t[]> utf16(new char16_t[n ? n : 1]);
        for (size_t i = 0; i < n; ++i) {
            narrow[i] = text[i];
            // Going through unsigned char keeps byte 0xE9 as unit 0xE9 rather than a sign-extended
            // negative value, so the three forms carry the same code values.
            wide[i] = static_cast<unsigned char>(text[i]);
            utf16[i] = static_cast<unsigned char>(text[i]);
        }
        int exp = 0;
        std::string notFinite, bigint;
        // All seven calls share exp, notFinite and bigint, and whatever each call leaves there is
        // passed on to the next one in the round.
        parsedOrRefused(text, [&] { TypeConversions::parseDecimal(exp, notFinite, narrow.get(), n); });
        parsedOrRefused(text, [&] { TypeConversions::parseDecimal(exp, notFinite, wide.get(), n); });
        parsedOrRefused(text, [&] { TypeConversions::parseDecimal(exp, notFinite, utf16.get(), n); });
        parsedOrRefused(text, [&] { TypeConversions::parseInt(bigint, narrow.get(), n); });
        parsedOrRefused(text, [&] { TypeConversions::parseInt(bigint, utf16.get(), n); });
        parsedOrRefused(text, [&] { TypeConversions::parseDouble(narrow.get(), n); });
        parsedOrRefused(text, [&] { TypeConversions::parseDouble(wide.get(), n); });
        // After the seven calls exp must lie in -128..127, the range to which ParseDecimal clamps
        // exponents (1E130 gives exponent 127).
        if (exp < -128 || exp > 127) ADD_FAILURE() << "exponent " << exp << " for " << text;
    }
}

TEST(BadInput, LongTextsStayBounded) {
    int exp = 0;
    std::string notFinite, bigint;
    // A million digits: parsed by rounding, not by building bigger numbers.
    const std::string digits(1000000, '7');
    const std::string fraction = "." + digits;
    // Nineteen sevens fit, and the twentieth 7 rounds the last one up to 8: .7777777777777777778
    // is 7777777777777777778 times 10 to the -19.
    EXPECT_EQ(TypeConversions::parseDecimal(exp, notFinite, fraction.data(), fraction.size()), 7777777777777777778);
    EXPECT_EQ(exp, -19);
    // A million integer digits are far beyond exponent 127, so the call throws, and the test
    // expects notFinite to hold the digit text unchanged.
    EXPECT_THROW(TypeConversions::parseDecimal(exp, notFinite, digits.data(), digits.size()), CoreException);
    EXPECT_EQ(notFinite, digits);
    // The value does not fit a long, so parseInt returns the full text through bigint.
    TypeConversions::parseInt(bigint, digits.data(), digits.size());
    EXPECT_EQ(bigint, digits);
    // A fraction of two million zeros before the digit.
    const std::string tiny = "." + std::string(2000000, '0') + "1";
    // The value is 10 to the -2000001, far below anything the decimal or the double can hold, so
    // both parses give zero.
    EXPECT_EQ(TypeConversions::parseDecimal(exp, notFinite, tiny.data(), tiny.size()), 0);
    EXPECT_EQ(TypeConversions::parseDouble(tiny.data(), tiny.size()), 0.0);
}

TEST(BadInput, DigitTextWithJunkIsRefused) {
    std::string bigint;
    const char* out = nullptr;
    // Here the text must be digits only: a letter, a bare sign, an empty text and a decimal point
    // are each refused.
    EXPECT_THROW(TypeConversions::toInteger("12a", 3, 0, bigint), CoreException);
    EXPECT_THROW(TypeConversions::toInteger("-", 1, 0, bigint), CoreException);
    EXPECT_THROW(TypeConversions::toString("", 0, 0, &out), CoreException);
    EXPECT_THROW(TypeConversions::toDouble("1.5", 3, 0), CoreException);
    // Only the given length is read: the digits that follow do not count.
    EXPECT_EQ(TypeConversions::toInteger("1234", 2, 0, bigint), 12);
}
