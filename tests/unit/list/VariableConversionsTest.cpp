// Variable conversions between kinds and output into a caller's wide buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ListTestSupport.h"
#include "list/VARNList.h"

using namespace pantu;
using namespace listtest;

namespace {

// Builds the variable from all s.size() bytes of s, so embedded NUL bytes are kept, as in the
// three-byte list input in ToList.
Owned bytesVar(const std::string& s) {
    return Owned(Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

// Copies s into a new[] array and passes that array to new_rawbytes_TRANSFER with a locale; the
// helper keeps no pointer to the array and never deletes it. The locale decides how the string
// conversions below decode the bytes.
Owned rawVar(const std::string& s, VARNLocale locale) {
    auto* copy = new unsigned char[s.size()];
    std::memcpy(copy, s.data(), s.size());
    return Owned(Variable::new_rawbytes_TRANSFER(copy, s.size(), locale));
}

// Reads exactly get_length() bytes from get_bytes() and does not stop at a NUL, so each comparison
// sees the whole contents.
std::string bytesText(const Variable* v) {
    return std::string(reinterpret_cast<const char*>(v->get_bytes()), static_cast<size_t>(v->get_length()));
}

}  // namespace

// Two outcomes are checked: a NONE value stays NONE under every converter, and a kind a converter
// does not handle gives nullptr rather than an exception.
TEST(VariableConversions, NoneStaysNoneAndUnhandledKindsGiveNull) {
    Owned none(Variable::new_none());
    // Every entry is a pointer to a member function that takes no arguments and returns a new
    // Variable*, so one loop can apply each converter in turn.
    for (auto convert : {&Variable::convert_to_bool_variable, &Variable::convert_to_integer_variable,
                         &Variable::convert_to_double_variable, &Variable::convert_to_decimal_variable,
                         &Variable::convert_to_bytes_variable, &Variable::convert_to_string_variable,
                         &Variable::convert_to_wstring_variable, &Variable::convert_to_varnlist_variable}) {
        EXPECT_EQ(Owned((none.get()->*convert)())->get_type(), Variable::NONE);
    }
    Owned array(Variable::new_array(0));
    // These variable-returning converters answer nullptr. The scalar convert_to_int64 on the same
    // ARRAY kind throws ERROR_BAD_ARG instead, as ToInteger shows.
    EXPECT_EQ(Owned(array->convert_to_integer_variable()), nullptr);
    EXPECT_EQ(Owned(array->convert_to_string_variable()), nullptr);
    Owned number(Variable::new_integer(3L));
    EXPECT_EQ(Owned(number->convert_to_varnlist_variable()), nullptr);
    Owned date(Variable::new_date_COPY("2024"));
    EXPECT_EQ(Owned(date->convert_to_integer_variable()), nullptr);
    EXPECT_EQ(Owned(date->convert_to_double_variable()), nullptr);
}

TEST(VariableConversions, ToBool) {
    struct Case {
        Owned value;
        bool expected;
    };
    // Numbers are true when nonzero. Text is read as a number, so "0.00" is false while "nan" is
    // true. Text that is not a number, and empty bytes, are false.
    Case cases[] = {
        {Owned(Variable::new_integer(2L)), true},
        {Owned(Variable::new_decimal(0L, 3)), false},
        {Owned(Variable::new_double(0.0)), false},
        {Owned(Variable::new_integer("123456789012345678901234")), true},
        {Owned(Variable::new_string("0.00")), false},
        {Owned(Variable::new_string("nan")), true},
        {Owned(Variable::new_string(L"1.5")), true},
        {Owned(Variable::new_string(u"0")), false},
        {bytesVar("1"), true},
        {bytesVar("not a number"), false},
        {Owned(Variable::new_bytes_BORROW(nullptr, 0)), false},
    };
    for (auto& c : cases) {
        Owned result(c.value->convert_to_bool_variable());
        ASSERT_EQ(result->get_type(), Variable::BOOL);
        // The size of toString() is streamed with any failure so the failing case can be told
        // apart.
        EXPECT_EQ(result->get_int64() != 0, c.expected) << c.value->toString().size();
    }
}

TEST(VariableConversions, ToInteger) {
    // Conversion to integer truncates toward zero, so -2.9 becomes -2 and not -3.
    EXPECT_EQ(Owned(Owned(Variable::new_double(-2.9))->convert_to_integer_variable())->get_int64(), -2);
    // The scale is a power of ten: 25 with scale -1 is 2.5, which truncates to 2, and 7 with scale
    // 2 is 700.
    EXPECT_EQ(Owned(Owned(Variable::new_decimal(25L, -1))->convert_to_integer_variable())->get_int64(), 2);
    EXPECT_EQ(Owned(Owned(Variable::new_decimal(7L, 2))->convert_to_integer_variable())->get_int64(), 700);
    // Digits that do not fit in 64 bits are not rounded. They become an INTEGER_CCHARS that keeps
    // the digit text.
    Owned big(Owned(Variable::new_decimal("123456789012345678901", 0))->convert_to_integer_variable());
    EXPECT_EQ(big->get_type(), Variable::INTEGER_CCHARS);
    EXPECT_EQ(big->get_string(), "123456789012345678901");
    EXPECT_EQ(Owned(Owned(Variable::new_string("12.9"))->convert_to_integer_variable())->get_int64(), 12);
    EXPECT_EQ(Owned(Owned(Variable::new_string(u"-4"))->convert_to_integer_variable())->get_int64(), -4);
    EXPECT_EQ(Owned(bytesVar("42")->convert_to_integer_variable())->get_int64(), 42);
    // Empty bytes hold no number, so the result is nullptr and not zero.
    EXPECT_EQ(Owned(Owned(Variable::new_bytes_BORROW(nullptr, 0))->convert_to_integer_variable()), nullptr);
    EXPECT_EQ(Owned(Variable::new_bool(true))->convert_to_int64(), 1);
    // Digits beyond 64 bits are refused rather than reinterpreted.
    EXPECT_EQ(thrown([] { Owned(Variable::new_integer("99999999999999999999"))->convert_to_int64(); }).code(),
              ERROR_LARGE_ARG);
    EXPECT_EQ(thrown([] { Owned(Variable::new_array(0))->convert_to_int64(); }).code(), ERROR_BAD_ARG);
}

TEST(VariableConversions, ToDoubleAndDecimal) {
    EXPECT_EQ(Owned(Variable::new_decimal(15L, -1))->convert_to_double(), 1.5);
    EXPECT_EQ(Owned(Variable::new_bool(true))->convert_to_double(), 1.0);
    EXPECT_EQ(Owned(Variable::new_string(L"2.25"))->convert_to_double(), 2.25);
    EXPECT_EQ(Owned(Variable::new_decimal("15", -1))->convert_to_double(), 1.5);
    EXPECT_EQ(Owned(bytesVar("-3")->convert_to_double_variable())->get_double(), -3.0);

    // "1.50" is stored as 15 with scale -1, so the trailing zero of the text is not kept.
    Owned dec(Owned(Variable::new_string("1.50"))->convert_to_decimal_variable());
    EXPECT_EQ(dec->get_type(), Variable::DECIMAL);
    EXPECT_EQ(dec->get_int64(), 15);
    EXPECT_EQ(dec->get_scale(), -1);
    // The double 0.5 becomes 5 with scale -1, the same form as a decimal parsed from text.
    Owned fromDouble(Owned(Variable::new_double(0.5))->convert_to_decimal_variable());
    EXPECT_EQ(fromDouble->get_int64(), 5);
    EXPECT_EQ(fromDouble->get_scale(), -1);
    // An integer held as digit text converts to a DECIMAL_CCHARS that keeps the same digits.
    Owned digits(Owned(Variable::new_integer("123456789012345678901"))->convert_to_decimal_variable());
    EXPECT_EQ(digits->get_type(), Variable::DECIMAL_CCHARS);
    EXPECT_EQ(digits->get_string(), "123456789012345678901");
    // NaN has no digits, so it becomes the text "NAN" in a DECIMAL_CCHARS.
    Owned nan(Owned(Variable::new_double(std::nan("")))->convert_to_decimal_variable());
    EXPECT_EQ(nan->get_type(), Variable::DECIMAL_CCHARS);
    EXPECT_EQ(nan->get_string(), "NAN");
}

TEST(VariableConversions, ToBytes) {
    EXPECT_EQ(bytesText(Owned(Owned(Variable::new_bool(true))->convert_to_bytes_variable()).get()), "1");
    EXPECT_EQ(bytesText(Owned(Owned(Variable::new_integer(-12L))->convert_to_bytes_variable()).get()), "-12");
    // 5 with scale -3 is written as ".005", with no zero before the point.
    EXPECT_EQ(bytesText(Owned(Owned(Variable::new_decimal(5L, -3))->convert_to_bytes_variable()).get()), ".005");
    EXPECT_EQ(bytesText(Owned(Owned(Variable::new_double(1.5))->convert_to_bytes_variable()).get()), "1.5");
    // Raw bytes come out as plain BYTES with the same single byte; they are not decoded through
    // their locale.
    Owned raw(rawVar("\xE9", Latin1)->convert_to_bytes_variable());
    EXPECT_EQ(raw->get_type(), Variable::BYTES);
    EXPECT_EQ(bytesText(raw.get()), "\xE9");
    EXPECT_EQ(bytesText(Owned(Owned(Variable::new_string(L"\u00E9"))->convert_to_bytes_variable()).get()), "\xE9");
    // One character beyond a single byte makes the whole wide string come out as wchar_t units: 2
    // characters × sizeof(wchar_t) bytes.
    Owned wide(Owned(Variable::new_string(L"a\u0100"))->convert_to_bytes_variable());
    EXPECT_EQ(wide->get_length(), 2u * sizeof(wchar_t));
    // The UTF-16 string gives one char16_t unit, which is 2 bytes.
    Owned utf16(Owned(Variable::new_string(u"\u0100"))->convert_to_bytes_variable());
    EXPECT_EQ(utf16->get_length(), 2u);

    VARNList list(Unicode, false);
    Owned one(Variable::new_integer(1L));
    list.add(one.get());
    Owned listBytes(Owned(Variable::new_varnlist(&list, Variable::BORROW_DATA))->convert_to_bytes_variable());
    // The one-item list serialises to these three bytes, the same input that ToList parses back
    // into a one-item list.
    EXPECT_EQ(show(Bytes(listBytes->get_bytes(), listBytes->get_bytes() + listBytes->get_length())), show(hex("03 04 01")));
}

TEST(VariableConversions, ToStrings) {
    OptionGuard guard;
    Owned ascii(bytesVar("abc")->convert_to_string_variable());
    EXPECT_EQ(ascii->get_type(), Variable::CCHARS);
    // Byte 0xE1 under iso8859_7 decodes to U+03B1, which does not fit a narrow string, so the
    // result is WCHARS.
    Owned decoded(rawVar("\xE1", iso8859_7)->convert_to_string_variable());
    EXPECT_EQ(decoded->get_type(), Variable::WCHARS);
    EXPECT_EQ(decoded->get_wstring(), L"\u03B1");
    // With CHAR16_OUT on, the same decode yields UCHARS, but a string that is already wide stays
    // WCHARS.
    CoreOption::set_CHAR16_OUT(true);
    Owned utf16(rawVar("\xE1", iso8859_7)->convert_to_string_variable());
    EXPECT_EQ(utf16->get_type(), Variable::UCHARS);
    EXPECT_EQ(Owned(Owned(Variable::new_string(true, L"x", 1, Variable::COPY_DATA))->convert_to_string_variable())
                  ->get_type(),
              Variable::WCHARS);
    EXPECT_EQ(Owned(Owned(Variable::new_decimal(-15L, -1))->convert_to_string_variable())->get_string(), "-1.5");

    EXPECT_EQ(Owned(Owned(Variable::new_integer(7L))->convert_to_wstring_variable())->get_wstring(), L"7");
    // Bytes with no locale are decoded as Latin-1, so byte 0xE9 becomes U+00E9.
    EXPECT_EQ(Owned(bytesVar("\xE9")->convert_to_wstring_variable())->get_wstring(), L"\u00E9");
    EXPECT_EQ(Owned(rawVar("\xE1", iso8859_7)->convert_to_wstring_variable())->get_wstring(), L"\u03B1");
    // Without a system locale iconv decodes; a set neither knows fails.
    EXPECT_EQ(Owned(rawVar("\x80", CP1252)->convert_to_wstring_variable())->get_wstring(), L"\u20AC");
    // A lone 0xE9 is not valid UTF-8, so this conversion gives nullptr.
    EXPECT_EQ(Owned(rawVar("\xE9", UTF_8)->convert_to_wstring_variable()), nullptr);
    EXPECT_EQ(Owned(Owned(Variable::new_string(u"\u0100"))->convert_to_wstring_variable())->get_wstring(), L"\u0100");
    EXPECT_EQ(Owned(Owned(Variable::new_date_COPY("2024-01-02"))->convert_to_wstring_variable())->get_wstring(),
              L"2024-01-02");
}

TEST(VariableConversions, ToList) {
    // The bytes 03 04 01 parse as a list holding one element.
    Owned made(bytesVar(std::string("\x03\x04\x01", 3))->convert_to_varnlist_variable());
    ASSERT_EQ(made->get_type(), Variable::VARNLIST);
    // The newly built list is referenced only by this variable.
    EXPECT_EQ(made->get_core_object()->m_reference_count, 1);
    auto* list = static_cast<VARNList*>(made->get_core_object());
    EXPECT_EQ(list->count(), 1u);
    // Converting a VARNLIST again shares the same list object and raises its count to 2; the list
    // is not copied.
    Owned copy(made->convert_to_varnlist_variable());
    EXPECT_EQ(copy->get_core_object(), list);
    EXPECT_EQ(list->m_reference_count, 2);
    // The length byte 6 runs past the two bytes given, so parsing fails with ERROR_NOT_LIST.
    EXPECT_EQ(thrown([] { bytesVar("\x06\x01")->convert_to_varnlist_variable(); }).code(), ERROR_NOT_LIST);
}

// The size passed in counts the terminating NUL, and the return value is the number of characters
// written without it.
TEST(VariableConversions, OutputToWideBuffer) {
    wchar_t buffer[8];
    Owned narrow(Variable::new_string("abc"));
    // The size 3 leaves no room for the terminator. Narrow text returns 0 here, while wide text of
    // the same length returns -1.
    EXPECT_EQ(narrow->output_to_wstring(buffer, 3), 0);
    EXPECT_EQ(narrow->output_to_wstring(buffer, 4), 3);
    EXPECT_EQ(std::wstring(buffer), L"abc");
    Owned wide(Variable::new_string(L"abc"));
    EXPECT_EQ(wide->output_to_wstring(buffer, 3), -1);
    Owned none(Variable::new_none());
    // With size 0 not even the terminator fits. With size 1, NONE writes an empty string and
    // returns 0.
    EXPECT_EQ(none->output_to_wstring(buffer, 0), -1);
    EXPECT_EQ(none->output_to_wstring(buffer, 1), 0);
    EXPECT_EQ(buffer[0], L'\0');
    Owned number(Variable::new_decimal(15L, -1));
    EXPECT_EQ(number->output_to_wstring(buffer, 8), 3);
    EXPECT_EQ(std::wstring(buffer), L"1.5");
    // The decoded byte counts as one wide character.
    EXPECT_EQ(rawVar("\xE1", iso8859_7)->output_to_wstring(buffer, 8), 1);
    EXPECT_EQ(buffer[0], L'\u03B1');
    // Text that cannot be decoded, and kinds with no text form, return -1.
    EXPECT_EQ(rawVar("\xE9", UTF_8)->output_to_wstring(buffer, 8), -1);
    Owned array(Variable::new_array(0));
    EXPECT_EQ(array->output_to_wstring(buffer, 8), -1);

    // The variable that comes back does not own its data and reads the caller's buffer, so it is
    // only valid while that buffer is unchanged.
    Owned asVariable(narrow->output_to_wstring_as_variable(buffer, 8));
    ASSERT_NE(asVariable, nullptr);
    EXPECT_EQ(asVariable->get_type(), Variable::WCHARS);
    EXPECT_FALSE(asVariable->owns_buffer());
    EXPECT_EQ(asVariable->get_wstring(), L"abc");
    EXPECT_EQ(Owned(array->output_to_wstring_as_variable(buffer, 8)), nullptr);
}
