// The byte format of list elements: every expected byte string below is
// written out literally from the format's tables.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "ListTestSupport.h"
#include "list/DBList.h"
#include "list/ListItem.h"
#include "list/ListReader.h"
#include "list/ListWriter.h"

using namespace pantu;
using namespace listtest;

namespace {

// Returns the bytes a writer in the given locale and compact mode produces for one Variable. It is
// used wherever a test needs the Variable path rather than a typed setter.
Bytes encodeVariable(const Variable* v, VARNLocale locale = Unicode, bool compact = false) {
    ListWriter w(locale, compact);
    w.set(v);
    return written(w);
}

// Reads the first element of `bytes` untyped.
Owned readBack(Bytes bytes, VARNLocale locale = Unicode) {
    // The reader works on the by-value copy, so anything borrowed from it would point into a
    // buffer that dies when the function returns.
    ListReader r(bytes.data(), bytes.size(), locale);
    return Owned(r.get());
}

// Reads the first element converted to the requested MetaType. It can return null, as the TUPLE
// case below shows.
Owned readAs(MetaType type, Bytes bytes, VARNLocale locale = Unicode) {
    ListReader r(bytes.data(), bytes.size(), locale);
    return Owned(r.getVariable(type));
}

}  // namespace

// ---- integers -------------------------------------------------------------------

struct IntegerCase {
    long value;
    const char* bytes;
};

// Each case is checked both ways: writing the value must give exactly the listed bytes, and
// reading those bytes must give the value back and leave the reader at the end. The pairs sit on
// the boundaries where one more data byte becomes necessary: 127/128, 32767/32768, -256/-257 and
// -(2^56)/-(2^56)-1.
TEST(ElementFormat, IntegersUseTheFewestBytesBothWays) {
    const IntegerCase cases[] = {
        {0, "02 04"},
        {1, "03 04 01"},
        {127, "03 04 7F"},
        {128, "04 04 80 00"},
        {32767, "04 04 FF 7F"},
        {32768, "05 04 00 80 00"},
        {LONG_MAX, "0A 04 FF FF FF FF FF FF FF 7F"},
        {-1, "02 05"},
        {-2, "03 05 FE"},
        {-256, "03 05 00"},
        {-257, "04 05 FF FE"},
        {-(1L << 56), "09 05 00 00 00 00 00 00 00"},
        {-(1L << 56) - 1, "0A 05 FF FF FF FF FF FF FF FE"},
        {LONG_MIN, "0A 05 00 00 00 00 00 00 00 80"},
    };
    // A fresh writer per case keeps each expected string free of earlier output.
    for (const auto& c : cases) {
        ListWriter w(Unicode, false);
        w.set(c.value);
        EXPECT_EQ(show(written(w)), show(hex(c.bytes))) << c.value;

        Bytes b = hex(c.bytes);
        ListReader r(b.data(), b.size(), Unicode);
        EXPECT_EQ(r.getInt(), c.value) << c.bytes;
        // isEnd checks that getInt consumed the whole element, so a prefix claiming too few or too
        // many bytes would fail here.
        EXPECT_TRUE(r.isEnd());
    }
}

TEST(ElementFormat, UnsignedAndBoolAreIntegers) {
    ListWriter w(Unicode, false);
    // The unsigned all-ones value gives the same element as -1. true and false give the elements
    // of 1 and 0, so a reader cannot tell them apart from integers.
    w.set(~0UL);  // the same bits as -1
    w.set(true);
    w.set(false);
    EXPECT_EQ(show(written(w)), show(hex("02 05 03 04 01 02 04")));
}

// ---- decimals ---------------------------------------------------------------------

struct DecimalCase {
    const char* digits;
    int scale;
    const char* bytes;
};

// Writers here are compact, and every case goes through the text-plus-scale setter. Leading zeros
// and the sign of zero vanish: "000015" matches "15", and "0" and "-0" give the same element
// whatever the scale.
TEST(ElementFormat, DecimalsNormaliseToNineteenDigitsAndOneExponentByte) {
    const DecimalCase cases[] = {
        {"15", -1, "04 06 FF 0F"},
        {"-15", -1, "04 07 FF F1"},
        {"0", -5, "02 04"},
        {"-0", 7, "02 04"},
        {"000015", -1, "04 06 FF 0F"},
        // 20 digits: the last is dropped (scale + 1), rounding half away from zero.
        {"12345678901234567890", 0, "0B 06 01 15 81 E9 7D F4 10 22 11"},
        {"12345678901234567895", 0, "0B 06 01 16 81 E9 7D F4 10 22 11"},
        // Exponents above 127 are absorbed into the mantissa when it has room.
        {"1", 130, "05 06 7F E8 03"},
        // Below -128 the low digits go, rounding half away from zero.
        {"15", -129, "04 06 80 02"},
        {"5", -129, "04 06 80 01"},
        {"4", -129, "02 04"},
        {"1", -130, "02 04"},
        {"-9223372036854775808", 0, "0B 07 00 00 00 00 00 00 00 00 80"},
        // Non-finite texts travel as doubles.
        {"NAN", 0, "0A 08 00 00 00 00 00 00 F8 7F"},
        {"-NAN", 0, "0A 08 00 00 00 00 00 00 F8 FF"},
        {"INF", 0, "0A 08 00 00 00 00 00 00 F0 7F"},
        {"-INF", 0, "0A 08 00 00 00 00 00 00 F0 FF"},
    };
    // The failure message prints the case as digits, "E", then scale, for example 15E-1.
    for (const auto& c : cases) {
        ListWriter w(Unicode, true);
        w.set(c.digits, std::strlen(c.digits), c.scale);
        EXPECT_EQ(show(written(w)), show(hex(c.bytes))) << c.digits << "E" << c.scale;
    }
}

// The mantissa setter gives the same bytes as the text setter for 15 with scale -1, and zero
// collapses to the plain zero element even with exponent 100. getDecimal returns the mantissa and
// writes the exponent into its out-parameter.
TEST(ElementFormat, DecimalFromMantissaAndReadBack) {
    ListWriter w(Unicode, false);
    w.set(15L, -1);
    w.set(0L, 100);
    EXPECT_EQ(show(written(w)), show(hex("04 06 FF 0F 02 04")));

    Bytes b = hex("04 06 FF 0F 04 07 FE F1");
    ListReader r(b.data(), b.size(), Unicode);
    int exponent = 0;
    EXPECT_EQ(r.getDecimal(exponent), 15);
    EXPECT_EQ(exponent, -1);
    EXPECT_EQ(r.getDecimal(exponent), -15);
    EXPECT_EQ(exponent, -2);
}

// "1" at exponent 200 would need 73 powers of ten absorbed, too many to fit. A full 19-digit
// mantissa at 128 has no room for even one. Text with a non-digit fails with a message rather than
// an error code.
TEST(ElementFormat, DecimalsThatCannotBeWrittenFail) {
    ListWriter w(Unicode, false);
    EXPECT_EQ(thrown([&] { w.set("1", 1, 200); }).code(), ERROR_DECIMAL_OVERFLOW);
    EXPECT_EQ(thrown([&] { w.set("1234567890123456789", 19, 128); }).code(), ERROR_DECIMAL_OVERFLOW);
    EXPECT_EQ(thrown([&] { w.set("12a", 3, 0); }).wwhat(), L"Received non numeric value while converting to decimal");
    EXPECT_EQ(w.getOffset(), 0);  // nothing half-written
    EXPECT_EQ(w.getSize(), 0u);
}

// ---- doubles ----------------------------------------------------------------------

struct DoubleCase {
    double value;
    bool compact;
    const char* bytes;
};

TEST(ElementFormat, DoublesCompactedOrWhole) {
    const DoubleCase cases[] = {
        {1.5, true, "04 08 C0 3F"},
        {1.5, false, "0A 08 00 00 00 00 00 00 F8 3F"},
        {0.0, true, "02 08"},
        {0.25, true, "04 08 80 3E"},
        {0.1, true, "0A 09 9A 99 99 99 99 99 B9 3F"},
        {1e300, true, "0A 09 9C 75 00 88 3C E4 37 7E"},
        {-0.0, true, "03 08 80"},
        {std::nan(""), true, "04 09 F8 7F"},
    };
    for (const auto& c : cases) {
        Owned v(Variable::new_double(c.value));
        EXPECT_EQ(show(encodeVariable(v.get(), Unicode, c.compact)), show(hex(c.bytes))) << c.value;
        Owned back = readBack(hex(c.bytes));
        ASSERT_EQ(back->get_type(), Variable::DOUBLE);
        // NaN never compares equal to itself, so only its kind is checked.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(back->get_double()));
        } else {
            EXPECT_EQ(back->get_double(), c.value);
            // The sign bit is checked on its own because -0.0 == 0.0. The compacted -0.0 must
            // still read back negative.
            EXPECT_EQ(std::signbit(back->get_double()), std::signbit(c.value));
        }
    }
}

// The typed double setter ignores the writer's compact flag. Only the Variable path above
// compacts.
TEST(ElementFormat, WriterDoublesAreNeverCompacted) {
    ListWriter w(Unicode, true);
    w.set(1.5);
    EXPECT_EQ(show(written(w)), show(hex("0A 08 00 00 00 00 00 00 F8 3F")));
}

// ---- text ---------------------------------------------------------------------------

struct WideCase {
    std::wstring text;
    const char* bytes;
};

// Text whose characters all fit in one byte is written one byte per character; any character above
// that switches the whole element to two bytes per unit. The cases check that a pair and a single
// character above U+FFFF give identical bytes.
TEST(ElementFormat, WideTextToAUnicodeServer) {
    const WideCase cases[] = {
        {L"abc", "05 01 61 62 63"},
        {L"\u00E9", "03 01 E9"},
        {L"\u0100", "04 02 00 01"},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "06 02 3D D8 00 DE"},
        // A character above U+FFFF held in one wide character becomes its pair.
        {std::wstring{wchar_t(0x1F600)}, "06 02 3D D8 00 DE"},
        {std::wstring{wchar_t(0xDC00)}, "04 02 00 DC"},  // a lone low surrogate passes
        {L"", "02 01"},
    };
    for (const auto& c : cases) {
        ListWriter w(Unicode, false);
        w.set(c.text);
        EXPECT_EQ(show(written(w)), show(hex(c.bytes))) << c.bytes;
    }
    // A high surrogate followed by anything but a low one, or at the end, throws. The offset
    // staying 0 shows that nothing of the failed text was kept.
    ListWriter w(Unicode, false);
    EXPECT_EQ(thrown([&] { w.set(std::wstring{wchar_t(0xD83D), L'a'}); }).wwhat(), L"Bad surrogates");
    EXPECT_EQ(thrown([&] { w.set(std::wstring{wchar_t(0xD83D)}); }).wwhat(), L"Bad surrogates");
    EXPECT_EQ(w.getOffset(), 0);
}

// UTF-16 input follows the same narrow-or-wide choice as wide text, checked here on two elements
// written back to back.
TEST(ElementFormat, Utf16TextToAUnicodeServer) {
    ListWriter w(Unicode, false);
    w.set(std::u16string(u"abc"));
    w.set(std::u16string(u"\u00E9\u0100"));
    EXPECT_EQ(show(written(w)), show(hex("05 01 61 62 63 06 02 E9 00 00 01")));
    EXPECT_EQ(thrown([&] { w.set(std::u16string{char16_t(0xD800), u'x'}); }).wwhat(), L"Bad surrogates");
}

// For 8-bit locales text is converted to one byte per character in the server's set. é becomes one
// byte, never two.
TEST(ElementFormat, TextToAnEightBitServer) {
    ListWriter latin1(Latin1, false);
    latin1.set(std::wstring(L"abc"));
    latin1.set(std::wstring(L"\u00E9t\u00E9"));
    EXPECT_EQ(show(written(latin1)), show(hex("05 01 61 62 63 05 01 E9 74 E9")));

    ListWriter cp1252(CP1252, false);
    cp1252.set(std::u16string(u"\u20AC"));  // the euro sign is 0x80 in CP1252
    EXPECT_EQ(show(written(cp1252)), show(hex("03 01 80")));
    // CP1252 has no system locale here: iconv narrows wide text instead.
    cp1252.clear();
    cp1252.set(std::wstring(L"\u00E9\u0160"));
    EXPECT_EQ(show(written(cp1252)), show(hex("04 01 E9 8A")));
    // A set neither can convert fails; 7-bit text never looks.
    ListWriter utf8(UTF_8, false);
    EXPECT_EQ(thrown([&] { utf8.set(std::wstring(L"\u00E9")); }).wwhat(), L"Locale not supported");
    cp1252.clear();
    cp1252.set(std::wstring(L"ok"));
    EXPECT_EQ(show(written(cp1252)), show(hex("04 01 6F 6B")));
}

// Narrow strings and raw byte arrays are copied unchanged, even under Latin1. COREF text and
// setAsOref share one element kind, and setAsOref writes 123 as its decimal digits.
TEST(ElementFormat, NarrowTextAndBytesAreCopiedAsTheyAre) {
    ListWriter w(Latin1, false);
    w.set("a\xE9");
    const unsigned char raw[] = {0x00, 0xFF};
    w.set(raw, 2);
    w.set(COREF{"12"});
    w.setAsOref(123ULL);
    EXPECT_EQ(show(written(w)), show(hex("04 01 61 E9 04 01 00 FF 04 19 31 32 05 19 31 32 33")));
}

// ---- prefix forms -------------------------------------------------------------------

struct PrefixCase {
    size_t dataBytes;
    const char* prefix;
};

// The assertion that the output size equals prefix plus data pins each prefix length. For example,
// 253 data bytes plus a 2-byte prefix give 255, the most a one-byte length can hold, so 254 moves
// to the 4-byte medium prefix. Past 65534 the 8-byte long prefix is used.
TEST(ElementFormat, ShortMediumAndLongPrefixes) {
    const PrefixCase cases[] = {
        {253, "FF 01"},
        {254, "00 FF 00 01"},
        {65533, "00 FE FF 01"},
        {65534, "00 FF FF 01"},
        {65535, "00 00 00 00 00 01 00 01"},
        // Lengths of 2^24 and more keep their top byte.
        {1u << 24, "00 00 00 01 00 00 01 01"},
    };
    for (const auto& c : cases) {
        std::string text(c.dataBytes, 'x');
        ListWriter w(Unicode, false);
        w.set(text);
        Bytes prefix = hex(c.prefix);
        Bytes out = written(w);
        ASSERT_EQ(out.size(), prefix.size() + c.dataBytes) << c.dataBytes;
        EXPECT_EQ(show(Bytes(out.begin(), out.begin() + static_cast<long>(prefix.size()))), show(prefix));

        // Reading back through getAsciiString checks that the reader picks the same prefix form
        // the writer chose.
        ListReader r(out.data(), out.size(), Unicode);
        EXPECT_EQ(r.getAsciiString(), text);
        EXPECT_TRUE(r.isEnd());
    }
}

// ---- special elements and the reference mark --------------------------------------------

TEST(ElementFormat, SpecialElements) {
    // The four setters write two bytes each, apart from setUndefined's one, while getSize counts
    // elements, giving 4.
    ListWriter w(Unicode, false);
    w.setUndefined();
    w.setNull();
    w.setEmpty();
    w.setSQLEmptyString();
    EXPECT_EQ(show(written(w)), show(hex("01 02 01 02 01 03 01 00")));
    EXPECT_EQ(w.getSize(), 4u);

    Bytes b = hex("01 02 01 03 01 00 02 04 02 00");
    ListReader r(b.data(), b.size(), Unicode);
    // next moves to an element without converting it. get moves to the following element itself,
    // so after two next calls the first get reads the third element, the one-byte zero text.
    r.next();
    EXPECT_TRUE(r.isUndefined());
    EXPECT_EQ(r.getListItem()->getType(), ITEM_UNDEF);
    EXPECT_TRUE(r.getListItem()->isNull());
    r.next();
    EXPECT_TRUE(r.getListItem()->isNull());
    EXPECT_EQ(r.getListItem()->getType(), ITEM_BYTES);
    Owned zeroByte(r.get());
    ASSERT_EQ(zeroByte->get_type(), Variable::CCHARS);
    ASSERT_EQ(zeroByte->get_length(), 1u);
    EXPECT_EQ(zeroByte->get_char_buffer()[0], '\0');
    Owned zero(r.get());
    EXPECT_EQ(zero->get_type(), Variable::INT64);
    EXPECT_EQ(zero->get_int64(), 0);
    Owned placeholder(r.get());
    EXPECT_EQ(placeholder->get_type(), Variable::NONE);
}

// Each mark needs save_current_offset called before the element is written, so the mark can find
// that element's type byte. The three offsets follow from the sizes: the first element is 3 bytes;
// the second starts at 3 with 300 data bytes plus a 4-byte prefix, so the third starts at 3 + 304.
TEST(ElementFormat, PassByReferenceMarksTheTypeByte) {
    ListWriter w(Unicode, false);
    w.save_current_offset();
    w.set(5L);
    w.set_saved_offset_type_as_pass_by_reference();
    EXPECT_EQ(show(written(w)), show(hex("03 24 05")));

    w.save_current_offset();
    w.set(std::string(300, 'a'));  // medium form: the type byte is at +3
    w.set_saved_offset_type_as_pass_by_reference();
    EXPECT_EQ(w.getBuffer()[3 + 3], 0x21);

    w.save_current_offset();
    w.set(std::string(70000, 'a'));  // long form: at +7
    w.set_saved_offset_type_as_pass_by_reference();
    EXPECT_EQ(w.getBuffer()[3 + 304 + 7], 0x21);

    w.save_current_offset();
    w.setUndefined();  // no type byte: unchanged
    w.set_saved_offset_type_as_pass_by_reference();
    // The undefined element is one byte with no type byte, so marking leaves that byte as it was.
    EXPECT_EQ(w.getBuffer()[w.getOffset() - 1], 0x01);
}

// ---- Variables ------------------------------------------------------------------------------

TEST(ElementFormat, VariablesOfEveryWritableKind) {
    // Each writable Variable kind is encoded alone. An array writes its members inline with no
    // enclosing element, and an empty array writes nothing. None and nullptr give the same
    // element. A big integer built from text is written as text. A decimal built from text and one
    // built from a mantissa give identical bytes.
    Owned array(Variable::new_array(2, Variable::new_integer(1L), Variable::new_string("a")));
    Owned empty(Variable::new_array(0));
    Owned none(Variable::new_none());
    Owned date(Variable::new_date_COPY("2024-01-02"));
    Owned oref(Variable::new_string(true, "7", 1, Variable::COPY_DATA));
    Owned worf(Variable::new_string(true, L"8", 1, Variable::COPY_DATA));
    Owned raw(Variable::new_rawbytes_TRANSFER(new unsigned char[1]{0xE9}, 1, Latin1));
    Owned bigint(Variable::new_integer("12"));
    Owned bigdec(Variable::new_decimal("15", -1));
    Owned dec(Variable::new_decimal(15L, -1));
    Owned boolean(Variable::new_bool(true));

    EXPECT_EQ(show(encodeVariable(array.get())), show(hex("03 04 01 03 01 61")));
    EXPECT_EQ(encodeVariable(empty.get()).size(), 0u);
    EXPECT_EQ(show(encodeVariable(none.get())), show(hex("02 01")));
    EXPECT_EQ(show(encodeVariable(nullptr)), show(hex("02 01")));
    EXPECT_EQ(show(encodeVariable(date.get())), show(hex("0C 01 32 30 32 34 2D 30 31 2D 30 32")));
    EXPECT_EQ(show(encodeVariable(oref.get())), show(hex("03 19 37")));
    EXPECT_EQ(show(encodeVariable(worf.get())), show(hex("03 19 38")));
    EXPECT_EQ(show(encodeVariable(raw.get())), show(hex("03 01 E9")));
    EXPECT_EQ(show(encodeVariable(bigint.get())), show(hex("04 01 31 32")));
    EXPECT_EQ(show(encodeVariable(bigdec.get())), show(hex("04 06 FF 0F")));
    EXPECT_EQ(show(encodeVariable(dec.get())), show(hex("04 06 FF 0F")));
    EXPECT_EQ(show(encodeVariable(boolean.get())), show(hex("03 04 01")));

    Owned object(Variable::new_extension_object(nullptr));
    // An extension object has no element form, so encoding it throws ERROR_UNKNOWN_ARG instead of
    // writing something.
    EXPECT_EQ(thrown([&] { encodeVariable(object.get()); }).code(), ERROR_UNKNOWN_ARG);
}

// Untyped reading picks the Variable kind from the element: pure ASCII gives CCHARS, and bytes
// above 0x7F give WCHARS decoded with the reader's locale, so the same kind of byte means é under
// Unicode and α under iso8859_7.
TEST(ElementFormat, UntypedReading) {
    OptionGuard guard;
    Owned text = readBack(hex("05 01 61 62 63"));
    EXPECT_EQ(text->get_type(), Variable::CCHARS);
    EXPECT_EQ(text->get_string(), "abc");

    // High bytes are decoded with the character set.
    Owned latin = readBack(hex("03 01 E9"));
    EXPECT_EQ(latin->get_type(), Variable::WCHARS);
    EXPECT_EQ(latin->get_wstring(), L"\u00E9");
    Owned greek = readBack(hex("03 01 E1"), iso8859_7);
    EXPECT_EQ(greek->get_wstring(), L"\u03B1");

    Owned orefText = readBack(hex("04 19 31 32"));
    EXPECT_EQ(orefText->get_type(), Variable::CCHARS_OREF);

    Owned unicode = readBack(hex("06 02 3D D8 00 DE"));
    EXPECT_EQ(unicode->get_type(), Variable::WCHARS);
    // Surrogate pairs are not joined on reading, so the pair gives two wide characters.
    EXPECT_EQ(unicode->get_length(), 2u);  // one wide character per unit
    Owned emptyUnicode = readBack(hex("03 02 00"));
    // One data byte cannot form a two-byte unit and is read as empty text.
    EXPECT_EQ(emptyUnicode->get_length(), 0u);
    EXPECT_EQ(thrown([] { readBack(hex("04 02 00 D8")); }).wwhat(), L"Bad surrogates");

    // With CHAR16_OUT set, a two-byte OREF element comes back as UCHARS_OREF holding UTF-16.
    CoreOption::set_CHAR16_OUT(true);
    Owned utf16 = readBack(hex("04 1A 00 01"));
    EXPECT_EQ(utf16->get_type(), Variable::UCHARS_OREF);
    EXPECT_EQ(utf16->get_u16string(), u"\u0100");

    Owned decimal = readBack(hex("04 06 FF 0F"));
    EXPECT_EQ(decimal->get_type(), Variable::DECIMAL);
    EXPECT_EQ(decimal->get_int64(), 15);
    EXPECT_EQ(decimal->get_scale(), -1);

    auto e = thrown([] { readBack(hex("03 03 00")); });
    EXPECT_EQ(e.code(), ERROR_UNKNOWN_TYPE);
    // The message names the unsupported type number read from the element.
    EXPECT_EQ(e.wwhat(), L"<LIST ERROR> Incorrect list format, unsupported type for VARNList; Details: type detected : 3");

    Bytes b = hex("03 04 07");
    ListItem item(b.data(), b.size());
    item.next();
    // Passing true to DBList::get returns an integer element as its raw data bytes, one byte long
    // here.
    Owned asBytes(DBList::get(&item, Unicode, true));
    EXPECT_EQ(asBytes->get_type(), Variable::BYTES);
    EXPECT_EQ(asBytes->get_length(), 1u);
}

// With BORROW_BUFFER_ELEMENTS set, the Variable returned by get does not own its text.
TEST(ElementFormat, BorrowedTextPointsIntoTheBuffer) {
    OptionGuard guard;
    CoreOption::set_BORROW_BUFFER_ELEMENTS(true);
    Bytes b = hex("05 01 61 62 63");
    Owned text = readBack(b);  // readBack copies b: read from b itself instead
    ListReader r(b.data(), b.size(), Unicode);
    Owned borrowed(r.get());
    EXPECT_FALSE(borrowed->owns_buffer());
    // The offset of 2 skips the length and type bytes of the short form. borrowed must not outlive
    // b, since its text lives in b.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(borrowed->get_char_buffer()), b.data() + 2);
}

// ---- typed reading ------------------------------------------------------------------------------

TEST(ElementFormat, TypedReadingOfNullAndUndefined) {
    // Null reads as NONE for a nullable integer but as 0 or empty text for non-null types.
    // Undefined gives NONE for every type tried. MetaType::NONE discards any value, and TUPLE
    // returns null for a value but NONE for null.
    EXPECT_EQ(readAs(MetaType::NULLABLE_INTEGER, hex("02 01"))->get_type(), Variable::NONE);
    Owned zero = readAs(MetaType::NON_NULL_INTEGER, hex("02 01"));
    EXPECT_EQ(zero->get_type(), Variable::INT64);
    EXPECT_EQ(zero->get_int64(), 0);
    EXPECT_EQ(readAs(MetaType::NON_NULL_STRING, hex("02 01"))->get_length(), 0u);
    for (MetaType t : {MetaType::NON_NULL_INTEGER, MetaType::NON_NULL_STRING, MetaType::DATE, MetaType::TUPLE}) {
        EXPECT_EQ(readAs(t, hex("01"))->get_type(), Variable::NONE);
    }
    EXPECT_EQ(readAs(MetaType::NONE, hex("03 04 01"))->get_type(), Variable::NONE);
    EXPECT_EQ(readAs(MetaType::TUPLE, hex("03 04 01")), nullptr);
    EXPECT_EQ(readAs(MetaType::TUPLE, hex("02 01"))->get_type(), Variable::NONE);
}

// Conversions follow the target type. BOOL is 0 only for zero values, and the text "NAN" counts as
// non-zero. INTEGER truncates text ("12.9" gives 12) but rounds decimals. Integer text beyond 64
// bits is kept as INTEGER_CCHARS, and infinite or NaN doubles throw.
TEST(ElementFormat, TypedReadingConvertsAcrossTypes) {
    Owned b1 = readAs(MetaType::BOOL, hex("05 01 30 2E 30"));  // "0.0"
    EXPECT_EQ(b1->get_type(), Variable::BOOL);
    EXPECT_EQ(b1->get_int64(), 0);
    EXPECT_EQ(readAs(MetaType::BOOL, hex("05 01 4E 41 4E"))->get_int64(), 1);  // "NAN" is not zero
    EXPECT_EQ(readAs(MetaType::BOOL, hex("03 05 FE"))->get_int64(), 1);

    Owned i1 = readAs(MetaType::INTEGER, hex("06 01 31 32 2E 39"));  // "12.9"
    EXPECT_EQ(i1->get_int64(), 12);
    Owned big = readAs(MetaType::INTEGER, hex("16 01 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39"));
    EXPECT_EQ(big->get_type(), Variable::INTEGER_CCHARS);
    EXPECT_EQ(big->get_string(), "99999999999999999999");
    EXPECT_EQ(readAs(MetaType::INTEGER, hex("04 06 FF 19"))->get_int64(), 3);  // 2.5 rounds away from zero
    EXPECT_EQ(thrown([] { readAs(MetaType::INTEGER, hex("0A 08 00 00 00 00 00 00 F0 7F")); }).code(), ERROR_INF_TO_INT);
    EXPECT_EQ(thrown([] { readAs(MetaType::INTEGER, hex("04 09 F8 7F")); }).code(), ERROR_NAN_TO_INT);

    Owned d1 = readAs(MetaType::DOUBLE, hex("04 06 FF 0F"));
    EXPECT_EQ(d1->get_double(), 1.5);
    // The trailing zero of "1.50" is dropped, giving mantissa 15 and scale -1. Non-finite text
    // stays as DECIMAL_CCHARS.
    Owned dec = readAs(MetaType::DECIMAL, hex("06 01 31 2E 35 30"));  // "1.50"
    EXPECT_EQ(dec->get_type(), Variable::DECIMAL);
    EXPECT_EQ(dec->get_int64(), 15);
    EXPECT_EQ(dec->get_scale(), -1);
    Owned nan = readAs(MetaType::DECIMAL, hex("05 01 4E 41 4E"));
    EXPECT_EQ(nan->get_type(), Variable::DECIMAL_CCHARS);
    EXPECT_EQ(nan->get_string(), "NAN");

    // STRING formats a decimal as "1.5" and strips the OREF kind. Two-byte text becomes WCHARS.
    Owned s1 = readAs(MetaType::STRING, hex("04 06 FF 0F"));
    EXPECT_EQ(s1->get_type(), Variable::CCHARS);
    EXPECT_EQ(s1->get_string(), "1.5");
    EXPECT_EQ(readAs(MetaType::STRING, hex("04 19 31 32"))->get_type(), Variable::CCHARS);  // never an OREF kind
    EXPECT_EQ(readAs(MetaType::STRING, hex("04 1A 31 00"))->get_type(), Variable::WCHARS);

    // BYTES returns the element's data unchanged, an integer as its digits, and an unknown type
    // fails with ERROR_NUM.
    Owned bytes = readAs(MetaType::BYTES, hex("04 02 00 01"));
    EXPECT_EQ(bytes->get_type(), Variable::BYTES);
    EXPECT_EQ(bytes->get_length(), 2u);
    EXPECT_EQ(readAs(MetaType::BYTES, hex("03 04 07"))->get_string(), "7");
    EXPECT_EQ(thrown([] { readAs(MetaType::BYTES, hex("03 03 00")); }).code(), ERROR_NUM);

    // VARIANT keeps high-byte text as RAWBYTES tagged with the reader's locale instead of decoding
    // it.
    Owned variant = readAs(MetaType::VARIANT, hex("03 01 E9"), Latin1);
    EXPECT_EQ(variant->get_type(), Variable::RAWBYTES);
    EXPECT_EQ(variant->get_locale(), Latin1);
    EXPECT_EQ(readAs(MetaType::VARIANT, hex("03 04 07"))->get_type(), Variable::INT64);

    Owned date = readAs(MetaType::DATE, hex("0C 01 32 30 32 34 2D 30 31 2D 30 32"));
    EXPECT_EQ(date->get_type(), Variable::DATE);
    EXPECT_EQ(date->get_string(), "2024-01-02");
    EXPECT_EQ(readAs(MetaType::TIME, hex("02 01"))->get_type(), Variable::NONE);

    // VARNLIST accepts text whose bytes form a list.
    Owned list = readAs(MetaType::VARNLIST, hex("05 01 03 04 07"));
    EXPECT_EQ(list->get_type(), Variable::VARNLIST);
}

// ---- cross-type getters --------------------------------------------------------------------------

TEST(ElementFormat, WideStringReaderFormats) {
    // getWideString prints doubles with six decimals. Decimals are printed without a leading zero,
    // keep a trailing point at exponent 0 and expand positive exponents into zeros. Null gives
    // empty text.
    struct Case {
        const char* bytes;
        std::wstring text;
    } cases[] = {
        {"03 05 FB", L"-5"},
        {"0A 08 00 00 00 00 00 00 F8 3F", L"1.500000"},
        {"04 06 00 0F", L"15."},
        {"04 06 FE 05", L".05"},
        {"04 07 FE FB", L"-.05"},
        {"04 06 02 07", L"700"},
        {"02 01", L""},
        {"04 02 00 01", L"\u0100"},
        {"03 01 E9", L"\u00E9"},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        ListReader r(b.data(), b.size(), Unicode);
        EXPECT_EQ(r.getWideString(), c.text) << c.bytes;
    }
}

// The failed ASCII read still moves past the two-byte text, since the next call reads "7". Unlike
// the wide getter, the narrow getter prints the double as "1.5".
TEST(ElementFormat, NarrowGettersAndTheirFailures) {
    Bytes b = hex("04 02 00 01 03 04 07 04 06 FE 05 0A 08 00 00 00 00 00 00 F8 3F");
    ListReader r(b.data(), b.size(), Unicode);
    EXPECT_EQ(thrown([&] { r.getAsciiString(); }).wwhat(), L"Could not convert unicode to ascii string");
    EXPECT_EQ(r.getAsciiString(), "7");
    EXPECT_EQ(r.getAsciiString(), ".05");
    EXPECT_EQ(r.getAsciiString(), "1.5");

    Bytes other = hex("03 03 00");
    ListItem item(other.data(), other.size());
    item.next();
    double d = 0;
    // Each DBList::read overload for an unknown element type names the type it expected in its
    // message.
    auto e = thrown([&] { DBList::get(&item, d); });
    EXPECT_EQ(e.code(), ERROR_UNKNOWN_TYPE);
    long v = 0;
    EXPECT_EQ(thrown([&] { DBList::read(item.data(), item.getDataLength(), item.getType(), v); }).wwhat(),
              L"The item you try to read is not an integer");
    EXPECT_EQ(thrown([&] { DBList::read(item.data(), item.getDataLength(), item.getType(), d); }).wwhat(),
              L"The item you try to read is not a double");
    COREF c;
    EXPECT_EQ(thrown([&] { DBList::read(item.data(), item.getDataLength(), item.getType(), c); }).wwhat(),
              L"The item you try to read is not a string OREF");
    size_t length = 0;
    // A null output pointer throws before any data is looked at, even with length 0.
    EXPECT_EQ(thrown([&] { DBList::read(item.data(), 0, item.getType(), static_cast<const char**>(nullptr), length); })
                  .wwhat(),
              L"Cannot read data in nullptr");
}

// ---- diagnostic text --------------------------------------------------------------------------------

TEST(ElementFormat, DiagnosticText) {
    // toString prints undefined as null and null as empty, and it prints the double and the
    // decimal alike as 1.5. A text element whose bytes form a list prints as a nested $lb.
    Bytes b = hex("03 04 01 01 02 01 05 01 61 62 63 0A 08 00 00 00 00 00 00 F8 3F 04 06 FF 0F 05 01 03 04 07");
    EXPECT_EQ(DBList::toString(b.data(), b.size(), Unicode), "$lb(1,null,empty,abc,1.5,1.5,$lb(7))");
    // A compact double ends the text.
    Bytes c = hex("03 04 01 04 09 F8 7F 03 04 02");
    EXPECT_EQ(DBList::toString(c.data(), c.size(), Unicode), "$lb(1)");
    // A byte 1 right after a text element keeps it from being shown as a list.
    Bytes d = hex("05 01 03 04 07 01");
    EXPECT_EQ(DBList::toString(d.data(), d.size(), Unicode), "$lb(\x03\x04\x07,null)");
    std::string longText(600, 'a');  // 0x61-byte "elements" do not tile 600 bytes
    ListWriter w(Unicode, false);
    w.set(longText);
    w.set(2L);
    // The 600-byte text prints as "..." while the element after it still prints.
    EXPECT_EQ(DBList::toString(w.getBuffer(), static_cast<size_t>(w.getOffset()), Unicode), "$lb(...,2)");
}

// ---- bad input ---------------------------------------------------------------------------------------

TEST(ElementFormat, ElementsThatClaimMoreThanRemainFail) {
    // Every case claims more bytes than remain, either in its prefix or in its length. Each must
    // throw ERROR_NOT_LIST rather than read past the buffer.
    const char* cases[] = {
        "06 01 61 62",              // short form past the end
        "00",                       // truncated medium prefix
        "00 05",                    //
        "00 05 00 01",              // medium length past the end
        "00 00 00",                 // truncated long prefix
        "00 00 00 05 00 00",        //
        "00 00 00 00 00 00 00 01",  // long form of length 0
        "00 00 00 FF FF FF FF 01",  // long length past the end
        "03 04 01 05",              // a good element, then a truncated one
    };
    for (const char* c : cases) {
        Bytes b = hex(c);
        // Copy into an exact-size heap block so a read past the end is seen by the sanitizer.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size()]);
        std::memcpy(exact.get(), b.data(), b.size());
        ListReader r(exact.get(), b.size(), Unicode);
        // The loop reads until the end, so the last case reaches its truncated element only after
        // its good first element.
        auto failure = thrown([&] {
            while (!r.isEnd()) Owned(r.get());
        });
        EXPECT_EQ(failure.code(), ERROR_NOT_LIST) << c;
    }
}

// Found by the fuzzer: an integer element of 16 data bytes inside a list
// made the diagnostic text throw out of a function that callers use for logs.
TEST(ElementFormat, DiagnosticTextOfUnreadableElementsStops) {
    // After the two readable integers the next element cannot be read. toString then ends the text
    // there instead of throwing, and a truncated text element likewise leaves only the elements
    // before it.
    Bytes b = hex("03 04 01 03 04 02 12 04 04 02 00 00 00 00 00 00 00 80 05 FF FE 0A 04 FF FF FF 7F");
    EXPECT_EQ(DBList::toString(b.data(), b.size(), Unicode), "$lb(1,2)");
    Bytes truncated = hex("03 04 01 06 01 61");
    EXPECT_EQ(DBList::toString(truncated.data(), truncated.size(), Unicode), "$lb(1)");
}

TEST(ElementFormat, MalformedDataLengthsFailCleanly) {
    const char* cases[] = {
        "0B 04 01 02 03 04 05 06 07 08 09",  // integer of 9 bytes
        "02 06",                             // decimal without its exponent byte
        "0B 09 01 02 03 04 05 06 07 08 09",  // double of 9 bytes
    };
    // Each element fits its buffer but has a data length its type cannot hold. Reading it must
    // throw ERROR_NOT_LIST.
    for (const char* c : cases) {
        EXPECT_EQ(thrown([&] { readBack(hex(c)); }).code(), ERROR_NOT_LIST) << c;
    }
}
