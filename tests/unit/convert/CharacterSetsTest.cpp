// Character-set tables and translation through the real system locales and
// iconv. The 8-bit locales come from scripts/gen-locales.sh; without them
// these tests fail (they are not skipped). Expected characters come from
// Python's codecs (oracle_cases.py) or from the character-set standards.
#include <gtest/gtest.h>

#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "convert/CharacterSets.h"
#include "convert/TypeConversions.h"
#include "core/CoreException.h"

using Bytes = std::vector<unsigned char>;

using pantu::CharacterSets;
using pantu::CoreException;
using pantu::TypeConversions;
using pantu::VARNLocale;

namespace {

// Cuts each wide unit to a char; the messages compared here are ASCII, so nothing is lost.
std::string message(const CoreException& e) {
    std::wstring w = e.wwhat();
    return std::string(w.begin(), w.end());
}

// toString allocates with new[] and passes ownership to the caller; checking out[length] for a
// terminator shows that the array holds length + 1 units.
std::wstring wide(const std::string& bytes, VARNLocale locale) {
    const wchar_t* out = nullptr;
    size_t length = TypeConversions::toString(bytes.data(), bytes.size(), locale, &out);
    // The string is copied before the delete[] below, which frees the array that toString
    // returned.
    std::wstring result(out, length);
    EXPECT_EQ(out[length], L'\0');
    delete[] out;
    return result;
}

// The same as wide(), but through the char16_t overload of toString.
std::u16string utf16(const std::string& bytes, VARNLocale locale) {
    const char16_t* out = nullptr;
    size_t length = TypeConversions::toString(bytes.data(), bytes.size(), locale, &out);
    std::u16string result(out, length);
    EXPECT_EQ(out[length], u'\0');
    delete[] out;
    return result;
}

// One line of an oracle file: a locale number, a codec name, then 128 code points in byte order,
// so points[i] belongs to byte 0x80 + i.
struct CharsetRow {
    VARNLocale locale;
    std::string codec;
    std::vector<long> points;  // bytes 0x80..0xFF; -1 = no character
};

// The directory comes from the PANTU_CONVERT_ORACLE_DIR build definition; if the file cannot be
// opened, getline yields nothing and only the failure below reports it.
std::vector<CharsetRow> readCharsets(const std::string& name) {
    std::ifstream in(std::string(PANTU_CONVERT_ORACLE_DIR) + "/" + name);
    std::vector<CharsetRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int locale = 0;
        CharsetRow row;
        // The locale is read as an int and then cast to VARNLocale.
        fields >> locale >> row.codec;
        row.locale = static_cast<VARNLocale>(locale);
        long point = 0;
        while (fields >> point) row.points.push_back(point);
        // A line that does not yield exactly 128 points is dropped without a message, so the tests
        // only index points[0..127].
        if (row.points.size() == 128) rows.push_back(row);
    }
    if (rows.empty()) ADD_FAILURE() << "no oracle charsets in " << name << " — run through ctest";
    return rows;
}

}  // namespace

TEST(CharacterSetTables, SizesAndNoEntryForUtf8) {
    // Values 0 through 44 are 45 locales; the loop below expects every value except UTF_8 to have
    // a Unix name and an iconv name, which agrees with 44 entries in each table.
    EXPECT_EQ(CharacterSets::toVARNLocale().size(), 21u);
    EXPECT_EQ(CharacterSets::toUnixLocale().size(), 44u);
    EXPECT_EQ(CharacterSets::toICONVLocale().size(), 44u);
    for (int value = 0; value <= 44; ++value) {
        auto locale = static_cast<VARNLocale>(value);
        EXPECT_EQ(CharacterSets::unixLocaleName(locale) == nullptr, value == pantu::UTF_8) << value;
        EXPECT_EQ(CharacterSets::iconvName(locale) == nullptr, value == pantu::UTF_8) << value;
    }
}

TEST(CharacterSetTables, SelectedEntries) {
    // "unknown" marks a set that has no name on that side: CP1252 has no system locale and LatinT
    // no iconv name.
    EXPECT_EQ(*CharacterSets::unixLocaleName(pantu::Latin1), "en_US.ISO8859-1");
    EXPECT_EQ(*CharacterSets::unixLocaleName(pantu::LatinT), "th_TH");
    EXPECT_EQ(*CharacterSets::unixLocaleName(pantu::CP1252), "unknown");
    EXPECT_EQ(*CharacterSets::iconvName(pantu::LatinT), "unknown");
    EXPECT_EQ(*CharacterSets::iconvName(pantu::LatinC), "CYRILLIC");
    EXPECT_EQ(*CharacterSets::iconvName(pantu::Latin10), "LATIN-10");
    EXPECT_EQ(*CharacterSets::iconvName(pantu::Unicode), "UNICODE");
}

TEST(CharacterSetTables, ServerNameLookupIsFindOrUnicode) {
    // Lookup is exact and case-sensitive: "latin9" and the empty name both fall back to Unicode,
    // while the table holds the Unicode entry under "UNICODE".
    EXPECT_EQ(CharacterSets::localeOfServerName("Latin9"), pantu::Latin9);
    EXPECT_EQ(CharacterSets::localeOfServerName("CP1251"), pantu::CP1251);
    EXPECT_EQ(CharacterSets::localeOfServerName("latin9"), pantu::Unicode);
    EXPECT_EQ(CharacterSets::localeOfServerName("Unicode"), pantu::Unicode);
    EXPECT_EQ(CharacterSets::localeOfServerName(""), pantu::Unicode);
    EXPECT_EQ(CharacterSets::toVARNLocale().at("UNICODE"), pantu::Unicode);
}

TEST(SystemLocales, AreInstalled) {
    for (const char* name : {"en_US", "en_US.ISO8859-1", "ru_RU.ISO8859-5", "th_TH", "bg_BG", "yi_US"}) {
        try {
            // std::locale throws std::runtime_error for a name the system lacks; each missing name
            // is reported and the loop goes on to the next one.
            std::locale locale(name);
        } catch (const std::exception&) {
            ADD_FAILURE() << "system locale " << name << " is missing: run scripts/gen-locales.sh as root";
        }
    }
}

TEST(BuildString, SevenBitTextNeedsNoTable) {
    // CP1252 has no system locale, LatinT no iconv name: 7-bit text passes both.
    EXPECT_EQ(wide("abc", pantu::CP1252), L"abc");
    EXPECT_EQ(utf16("abc", pantu::LatinT), u"abc");
    EXPECT_EQ(wide("", pantu::CP1252), L"");
    // A non-null pointer value that no real array has, so the check on out below shows that the
    // call overwrote it.
    const wchar_t* out = reinterpret_cast<const wchar_t*>(1);
    // A null source is accepted here: no characters are produced and out is set to nullptr.
    EXPECT_EQ(TypeConversions::toString(static_cast<const char*>(nullptr), 3, pantu::Latin1, &out), 0u);
    EXPECT_EQ(out, nullptr);
}

TEST(BuildString, HighBitByteThroughEachPath) {
    EXPECT_EQ(wide("\xE9", pantu::Unicode), L"\u00E9");
    EXPECT_EQ(wide("\xE9", pantu::Latin1), L"\u00E9");
    // The same byte decodes differently per set: 0xE9 is U+00E9 in Latin1, CP1252 and Unicode, but
    // U+0439 in CP1251.
    EXPECT_EQ(wide("caf\xE9", pantu::CP1251), L"caf\u0439");
    EXPECT_EQ(utf16("\xE9", pantu::CP1252), u"\u00E9");
    EXPECT_EQ(utf16("\x80", pantu::CP1252), u"\u20AC");
    EXPECT_EQ(utf16("\xE9", pantu::Unicode), u"\u00E9");
    // Hebrew letters of CP1255, which glibc cannot widen byte by byte.
    EXPECT_EQ(wide("\xF9\xEC\xE5\xED", pantu::CP1255), L"\u05E9\u05DC\u05D5\u05DD");
}

TEST(BuildString, WithoutASystemLocaleIconvDecodes) {
    // Neither set has a system locale here; both have an iconv name.
    EXPECT_EQ(wide("\x80\x8A\x9E caf\xE9", pantu::CP1252), L"\u20AC\u0160\u017E caf\u00E9");
    EXPECT_EQ(wide("\x81", pantu::CP1252), L"\uFFFD");  // no character at 0x81
    EXPECT_EQ(wide("\xA1", pantu::iso8859_3), L"\u0126");
}

TEST(BuildString, MissingLocaleIsReportedAndNothingLeaks) {
    // 9999 lies outside the table, and UTF_8 has no entry in it; both must throw ERROR_GENERAL.
    for (VARNLocale locale : {pantu::UTF_8, static_cast<VARNLocale>(9999)}) {
        const wchar_t* out = reinterpret_cast<const wchar_t*>(1);
        try {
            TypeConversions::toString("\xE9", 1, locale, &out);
            ADD_FAILURE() << "locale " << locale << " translated";
        } catch (const CoreException& e) {
            EXPECT_EQ(message(e), "Locale not supported");
            EXPECT_EQ(e.code(), pantu::ERROR_GENERAL);
        }
        // out is reset to nullptr before the throw, so the caller is left holding no array to
        // free.
        EXPECT_EQ(out, nullptr);
    }
    // On the UTF-16 path, LatinT has no iconv name and is refused like UTF_8; iso8859_12 is
    // refused as well.
    for (VARNLocale locale : {pantu::LatinT, pantu::iso8859_12, pantu::UTF_8}) {
        const char16_t* out = nullptr;
        try {
            TypeConversions::toString("\xE9", 1, locale, &out);
            ADD_FAILURE() << "locale " << locale << " translated";
        } catch (const CoreException& e) {
            EXPECT_EQ(message(e), "Locale not supported");
        }
        EXPECT_EQ(out, nullptr);
    }
}

TEST(Translate, CapacityChecksWriteNothing) {
    wchar_t wbuf[4] = {L'x', L'x', L'x', L'x'};
    // Four units do not fit in room for three, so the call returns false and writes nothing:
    // wbuf[0] still holds 'x'.
    EXPECT_FALSE(TypeConversions::translateToWstring("abcd", 4, pantu::Latin1, wbuf, 3));
    EXPECT_EQ(wbuf[0], L'x');
    EXPECT_TRUE(TypeConversions::translateToWstring("ab\xE9", 3, pantu::Latin1, wbuf, 4));
    // With exact room the three units are written and wbuf[3] keeps its 'x'.
    EXPECT_EQ(std::wstring(wbuf, 4), L"ab\u00E9x");  // no terminator written

    char16_t ubuf[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_FALSE(TypeConversions::translateToUstring("abcd", 4, pantu::CP1252, ubuf, 3));
    EXPECT_EQ(ubuf[0], u'x');
    EXPECT_TRUE(TypeConversions::translateToUstring("\x80", 1, pantu::CP1252, ubuf, 4));
    EXPECT_EQ(ubuf[0], u'\u20AC');

    // widen needs room for the text plus a terminator: "abc" into 3 units returns 0, "a\xE9" into
    // 3 returns 2 and ends with a NUL, which the wstring constructor reads up to.
    EXPECT_EQ(TypeConversions::widenToWstring("abc", 3, wbuf, 3), 0u);
    EXPECT_EQ(TypeConversions::widenToWstring("a\xE9", 2, wbuf, 3), 2u);
    EXPECT_EQ(std::wstring(wbuf), L"a\u00E9");
    EXPECT_EQ(TypeConversions::widenToUstring("abc", 3, ubuf, 3), 0u);
    EXPECT_EQ(TypeConversions::widenToUstring("abc", 3, ubuf, 4), 3u);
    EXPECT_EQ(std::u16string(ubuf), u"abc");
}

TEST(Translate, UndecodableUtf16InputLeavesZero) {
    char16_t ubuf[3] = {u'x', u'x', u'x'};
    // 0x81 has no character in CP1252.
    EXPECT_TRUE(TypeConversions::translateToUstring("a\x81", 2, pantu::CP1252, ubuf, 3));
    EXPECT_EQ(ubuf[0], u'\0');
    EXPECT_EQ(ubuf[1], u'\0');
}

// Every high byte of every character set, decoded by the system locale
// (wide) and by iconv (UTF-16), against Python's codec of that set.
TEST(Translate, WidePathMatchesPythonCodecs) {
    // On this path a byte with no character must come out as U+FFFD.
    for (const CharsetRow& row : readCharsets("charset_wide.txt")) {
        for (int i = 0; i < 128; ++i) {
            const char byte = static_cast<char>(0x80 + i);
            wchar_t out = 0;
            ASSERT_TRUE(TypeConversions::translateToWstring(&byte, 1, row.locale, &out, 1));
            const long expected = row.points[i] < 0 ? 0xFFFD : row.points[i];
            EXPECT_EQ(static_cast<long>(out), expected)
                << "locale " << row.locale << " (" << row.codec << ") byte 0x" << std::hex << (0x80 + i);
        }
    }
}

TEST(Translate, Utf16PathMatchesPythonCodecs) {
    for (const CharsetRow& row : readCharsets("charset_utf16.txt")) {
        for (int i = 0; i < 128; ++i) {
            const char byte = static_cast<char>(0x80 + i);
            // The 'x' start value shows that the call wrote the zero expected for a byte with no
            // character.
            char16_t out = u'x';
            ASSERT_TRUE(TypeConversions::translateToUstring(&byte, 1, row.locale, &out, 1));
            // Unlike the wide path, an unassigned byte is expected to give 0 here, not U+FFFD.
            const long expected = row.points[i] < 0 ? 0 : row.points[i];
            EXPECT_EQ(static_cast<long>(out), expected)
                << "locale " << row.locale << " (" << row.codec << ") byte 0x" << std::hex << (0x80 + i);
        }
    }
}

// Narrowing is the inverse: each character of the set goes back to its byte.
TEST(Narrow, EveryCharacterReturnsToItsByte) {
    for (const CharsetRow& row : readCharsets("charset_wide.txt")) {
        for (int i = 0; i < 128; ++i) {
            // A byte with no character has no code point to narrow back, so it is skipped.
            if (row.points[i] < 0) continue;
            const wchar_t ch = static_cast<wchar_t>(row.points[i]);
            unsigned char out = 0;
            TypeConversions::narrowWstring(&ch, 1, row.locale, &out);
            EXPECT_EQ(out, 0x80 + i) << "locale " << row.locale << " U+" << std::hex << row.points[i];
        }
    }
    for (const CharsetRow& row : readCharsets("charset_utf16.txt")) {
        for (int i = 0; i < 128; ++i) {
            if (row.points[i] < 0) continue;
            const char16_t ch = static_cast<char16_t>(row.points[i]);
            unsigned char out = 0;
            // Only narrowUstring reports success; narrowWstring returns no result that the test
            // checks.
            EXPECT_TRUE(TypeConversions::narrowUstring(&ch, 1, row.locale, &out));
            EXPECT_EQ(out, 0x80 + i) << "locale " << row.locale << " U+" << std::hex << row.points[i];
        }
    }
}

TEST(Narrow, UnrepresentableCharactersAndMissingLocales) {
    unsigned char out[3] = {1, 1, 1};
    // U+4E00 has no Latin1 byte, so it becomes 0 while 'a' and 'b' around it are kept.
    TypeConversions::narrowWstring(L"a\u4E00b", 3, pantu::Latin1, out);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 'b');
    // Without a system locale iconv narrows; a character CP1252 lacks is 0.
    unsigned char cp1252[5] = {1, 1, 1, 1, 1};
    TypeConversions::narrowWstring(L"\u20AC\u0160\u017Ea\u4E00", 5, pantu::CP1252, cp1252);
    EXPECT_EQ(Bytes(cp1252, cp1252 + 5), (Bytes{0x80, 0x8A, 0x9E, 'a', 0}));
    EXPECT_THROW(TypeConversions::narrowWstring(L"\u00E9", 1, pantu::UTF_8, out), CoreException);

    unsigned char bytes[3] = {1, 1, 1};
    // The test expects false here, with bytes[0] and bytes[2] both zero, so 'a' and 'b' are not
    // kept on this path.
    EXPECT_FALSE(TypeConversions::narrowUstring(u"a\u4E00b", 3, pantu::CP1252, bytes));
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_THROW(TypeConversions::narrowUstring(u"\u00E9", 1, pantu::LatinT, bytes), CoreException);
    // A surrogate pair is one character: the unused byte is zero.
    EXPECT_FALSE(TypeConversions::narrowUstring(u"\U0001F600", 2, pantu::Latin1, bytes));
}

TEST(Translate, ThreadsTranslateAtOnce) {
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so no element is written by two threads.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 100; ++i) {
                const wchar_t* w = nullptr;
                const char16_t* u = nullptr;
                // Odd threads decode with Latin1 and even ones with CP1251, so two locales are in
                // use at the same time, while every thread also goes through iconv for CP1252.
                TypeConversions::toString("\xE9t\xE9", 3, t % 2 ? pantu::Latin1 : pantu::CP1251, &w);
                TypeConversions::toString("\x80", 1, pantu::CP1252, &u);
                if (w[0] != (t % 2 ? L'\u00E9' : L'\u0439') || u[0] != u'\u20AC') ++failures[t];
                delete[] w;
                delete[] u;
            }
        });
    }
    // All threads are joined before the counts are read, so the reads in the next line cannot race
    // with the writes.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}
