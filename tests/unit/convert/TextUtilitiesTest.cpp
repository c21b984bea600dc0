/*
 * Unit tests for the text helpers: surrogate checks on UTF-16 and wide text, wide-to-UTF-8 and
 * UTF-8-to-wide conversion along with their failure results, base64 decoding that stops at the
 * first character it cannot use, unaligned little-endian reads, and closing a dynamic library
 * handle. Each test calls a helper directly and compares its result with literal expectations, so
 * these expectations are the reference for how each helper behaves at its edges.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "convert/TextUtilities.h"

using namespace pantu;

TEST(Surrogates, HighMustBeFollowedByLow) {
    // The lengths count UTF-16 units, not bytes.
    EXPECT_TRUE(isValidUnicode(u"a\xD83D\xDE00z", 4));
    EXPECT_TRUE(isValidUnicode(u"\xDC00", 1));  // a lone low surrogate passes
    EXPECT_FALSE(isValidUnicode(u"a\xD83D", 2));
    EXPECT_FALSE(isValidUnicode(u"\xD83Dx", 2));
    EXPECT_FALSE(isValidUnicode(u"\xD83D\xD83D\xDE00", 3));
    // The wide overload treats each wchar_t as a UTF-16 unit, so a pair of units counts as valid
    // here as well.
    const wchar_t good[] = {0xD83D, 0xDE00, 0};
    const wchar_t bad[] = {L'a', 0xDBFF, L'b', 0};
    EXPECT_TRUE(isValidUnicode(good, 2));
    EXPECT_FALSE(isValidUnicode(bad, 3));
    EXPECT_FALSE(isValidUnicode(bad, 2));  // the length, not the terminator, ends the text
    // The cast picks the char16_t overload, since nullptr alone would be ambiguous. A null text of
    // length 0 counts as valid.
    EXPECT_TRUE(isValidUnicode(static_cast<const char16_t*>(nullptr), 0));
}

// The output replaces whatever out held before. On success it ends with one zero byte, so its size
// is the UTF-8 length plus 1 ("abc" gives 4). On a lone surrogate it is left empty, with no zero
// byte.
TEST(Utf8, WideToUtf8EndsWithOneZeroByte) {
    std::string out = "stale";
    UTF16wideStringtoUTF8(L"abc", out);
    EXPECT_EQ(out, std::string("abc\0", 4));
    UTF16wideStringtoUTF8(L"/tmp/\u00E9\u20AC", out);
    EXPECT_EQ(out, std::string("/tmp/\xC3\xA9\xE2\x82\xAC\0", 11));
    // A code point above U+FFFF, as one wide character or as a pair of units.
    UTF16wideStringtoUTF8(L"\U0001F600", out);
    EXPECT_EQ(out, std::string("\xF0\x9F\x98\x80\0", 5));
    const wchar_t pair[] = {0xD83D, 0xDE00, 0};
    UTF16wideStringtoUTF8(pair, out);
    EXPECT_EQ(out, std::string("\xF0\x9F\x98\x80\0", 5));
    UTF16wideStringtoUTF8(L"", out);
    EXPECT_EQ(out, std::string("\0", 1));
    const wchar_t lone[] = {L'a', 0xD800, 0};
    UTF16wideStringtoUTF8(lone, out);
    EXPECT_EQ(out, "");
}

// The output replaces out. Conversion stops at an embedded NUL. A four-byte sequence becomes a
// surrogate pair. Invalid or truncated input leaves out empty.
TEST(Utf8, Utf8ToWide) {
    std::wstring out = L"stale";
    UTF8toUC2wideString("caf\xC3\xA9", out);
    EXPECT_EQ(out, L"caf\u00E9");
    UTF8toUC2wideString(std::string("ab\0cd", 5), out);
    EXPECT_EQ(out, L"ab");
    UTF8toUC2wideString("\xF0\x9F\x98\x80", out);
    EXPECT_EQ(out, std::wstring({wchar_t(0xD83D), wchar_t(0xDE00)}));
    UTF8toUC2wideString("bad\xFF", out);
    EXPECT_EQ(out, L"");
    UTF8toUC2wideString("trunc\xE2\x82", out);
    EXPECT_EQ(out, L"");
    UTF8toUC2wideString("", out);
    EXPECT_EQ(out, L"");
}

// Decoding stops at the first character outside the alphabet or at padding: a leading "=" gives
// "", a space after "Zm9v" gives "foo", and "%" after "Zm" gives "f". A leftover single character
// such as the final "Y" produces nothing.
TEST(Base64, Rfc4648VectorsAndStops) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"Zg==", "f"},         {"Zm8=", "fo"},        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"=Zm9v", ""},
        {"Zm9v YmFy", "foo"}, {"Zm9vY", "foo"},    {"Zm%9v", "f"},
    };
    for (const auto& [encoded, decoded] : cases) EXPECT_EQ(base64Decode(encoded), decoded) << encoded;
    // Checks the '/' digit, and that decoded bytes above 0x7F come back unchanged in the
    // std::string.
    EXPECT_EQ(base64Decode("//79"), std::string("\xFF\xFE\xFD", 3));
}

// Reads start at an odd offset with the low byte first, e.g. 0x34 0x12 gives 0x1234. 0xFFF6 shows
// the two-byte read is not sign-extended.
TEST(LittleEndian, UnalignedReads) {
    const unsigned char bytes[] = {0x00, 0x34, 0x12, 0x78, 0xF6, 0xFF};
    EXPECT_EQ(as2ByteInt(bytes + 1), 0x1234);
    EXPECT_EQ(as4ByteInt(bytes + 1), 0xF6781234u);
    EXPECT_EQ(as2ByteInt(bytes + 4), 0xFFF6);
}

TEST(Library, CloseLibrary) {
    // A null handle counts as success.
    EXPECT_TRUE(closeLibrary(nullptr));
    // "libm.so.6" is the glibc library name, so this test needs a glibc system.
    void* handle = dlopen("libm.so.6", RTLD_NOW);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(closeLibrary(handle));
}
