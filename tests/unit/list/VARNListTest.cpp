// VARNList: indexing, add, set with padding, remove, clear, equality, reading
// and display text.
#include <gtest/gtest.h>

#include <cstring>

#include "ListTestSupport.h"
#include "list/VARNList.h"

using namespace pantu;
using namespace listtest;

namespace {

// data() can be null for a list with no elements, and a range cannot be built from a null pointer.
Bytes bytesOf(const VARNList& list) {
    return list.data() ? Bytes(list.data(), list.data() + list.size()) : Bytes();
}

// The Variable is freed as soon as add returns, so the list must keep its own encoding of the
// value.
void addInt(VARNList& list, long v) {
    Owned value(Variable::new_integer(v));
    list.add(value.get());
}

void setInt(VARNList& list, int index, long v) {
    Owned value(Variable::new_integer(v));
    list.set(index, value.get());
}

// The list 03 04 01 03 04 02.
struct OneTwo : ::testing::Test {
    // Produces 03 04 01 03 04 02, which the tests below start from.
    void SetUp() override {
        addInt(list, 1);
        addInt(list, 2);
    }
    VARNList list{Unicode, false};
};

}  // namespace

TEST(VARNList, NewListIsEmpty) {
    VARNList list(Unicode, false);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.toString(), L"$lb()");
    // A new list has no buffer at all until the first element is written.
    EXPECT_EQ(list.getBuffer(), nullptr);
    EXPECT_EQ(list.m_reference_count, 1);
    // get throws here, so delete runs only if it wrongly returned a value.
    EXPECT_EQ(thrown([&] { delete list.get(1, MetaType::INTEGER); }).code(), ERROR_WRONG_INDEX);
    EXPECT_FALSE(list.remove(1));
}

TEST_F(OneTwo, AddAppendsElements) {
    EXPECT_EQ(show(bytesOf(list)), show(hex("03 04 01 03 04 02")));
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(list.toString(), L"$lb(1,2)");
    // getBuffer returns a new array that the caller frees, not the list's own storage.
    std::unique_ptr<unsigned char[]> copy(list.getBuffer());
    EXPECT_EQ(std::memcmp(copy.get(), hex("03 04 01 03 04 02").data(), 6), 0);
}

TEST_F(OneTwo, SetReplacesInPlaceOrPads) {
    // 300 is 2C 01, one byte longer than the old 2, so the element becomes 04 04 2C 01 and the
    // bytes after it move.
    setInt(list, 2, 300);
    EXPECT_EQ(show(bytesOf(list)), show(hex("03 04 01 04 04 2C 01")));
    // -1 is stored as the data-less element 02 05.
    setInt(list, 1, -1);
    EXPECT_EQ(show(bytesOf(list)), show(hex("02 05 04 04 2C 01")));
    // Index 5 on a two-element list pads indexes 3 and 4 with the one-byte element 01.
    setInt(list, 5, 7);
    EXPECT_EQ(show(bytesOf(list)), show(hex("02 05 04 04 2C 01 01 01 03 04 07")));
    EXPECT_EQ(list.count(), 5u);
    Owned fifth(list.get(5, MetaType::INTEGER));
    EXPECT_EQ(fifth->get_int64(), 7);
    Owned second(list.get(2, MetaType::INTEGER));
    EXPECT_EQ(second->get_int64(), 300);
    // Index 0 is refused, and the message names getItem.
    auto e = thrown([&] { setInt(list, 0, 1); });
    EXPECT_EQ(e.code(), ERROR_WRONG_INDEX);
    EXPECT_EQ(e.wwhat(), L"<LIST ERROR> List index out of bounds; Details: Index in getItem");
}

TEST_F(OneTwo, RemoveClosesTheGap) {
    // Indexes 3 and 0 are both outside a two-element list.
    EXPECT_FALSE(list.remove(3));
    EXPECT_FALSE(list.remove(0));
    // The second element moves to index 1.
    EXPECT_TRUE(list.remove(1));
    EXPECT_EQ(show(bytesOf(list)), show(hex("03 04 02")));
    EXPECT_EQ(list.count(), 1u);
    Owned only(list.get(1, MetaType::INTEGER));
    EXPECT_EQ(only->get_int64(), 2);
    EXPECT_TRUE(list.remove(1));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.toString(), L"$lb()");
}

TEST_F(OneTwo, SpecialElementsAndNone) {
    Owned none(Variable::new_none());
    // A NONE value becomes 01, the same byte that addUndefined writes. addNull and addEmpty both
    // write 02 01.
    list.add(none.get());
    list.addNull();
    list.addEmpty();
    list.addUndefined();
    list.setNull(1);
    list.setEmpty(2);
    // There are six elements at this point, so index 8 pads index 7 as well. Reading the bytes: 02
    // 01, 02 01, 01, 02 01, 02 01, 01, 01, 01.
    list.setUndefined(8);
    EXPECT_EQ(show(bytesOf(list)), show(hex("02 01 02 01 01 02 01 02 01 01 01 01")));
    // An element written as 01 reads back as NONE.
    Owned undefined(list.get(3, MetaType::NULLABLE_STRING));
    EXPECT_EQ(undefined->get_type(), Variable::NONE);
    EXPECT_EQ(list.toString(), L"$lb(\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\")");
}

TEST_F(OneTwo, ReadingOutsideTheListFails) {
    EXPECT_EQ(thrown([&] { delete list.get(0, MetaType::INTEGER); }).code(), ERROR_WRONG_INDEX);
    EXPECT_EQ(thrown([&] { delete list.get(3, MetaType::INTEGER); }).code(), ERROR_WRONG_INDEX);
    EXPECT_EQ(list.count(), 2u);
}

TEST_F(OneTwo, FailedSetLeavesTheListWhole) {
    // A high surrogate followed by 'x' cannot be encoded. The list bytes checked below show that
    // the failure leaves the list exactly as it was.
    Owned broken(Variable::new_string(std::wstring{wchar_t(0xD800), L'x'}));
    EXPECT_EQ(thrown([&] { list.set(1, broken.get()); }).wwhat(), L"Bad surrogates");
    EXPECT_EQ(thrown([&] { list.add(broken.get()); }).wwhat(), L"Bad surrogates");
    EXPECT_EQ(show(bytesOf(list)), show(hex("03 04 01 03 04 02")));
    EXPECT_EQ(list.count(), 2u);
}

TEST_F(OneTwo, ArraysAddEachValueAsAnElement) {
    Owned array(Variable::new_array(2, Variable::new_integer(3L), Variable::new_string("a")));
    // Each array value becomes its own element: 1, 2, 3, "a".
    list.add(array.get());
    EXPECT_EQ(list.count(), 4u);
    Owned text(list.get(4, MetaType::STRING));
    EXPECT_EQ(text->get_string(), "a");
    // Element 1 is replaced by two elements, so the count goes from 4 to 5.
    list.set(1, array.get());
    EXPECT_EQ(show(bytesOf(list)), show(hex("03 04 03 03 01 61 03 04 02 03 04 03 03 01 61")));
    EXPECT_EQ(list.count(), 5u);
    Owned empty(Variable::new_array(0));
    // An empty array removes element 2 ("a") and inserts nothing, leaving 3, 2, 3, a.
    list.set(2, empty.get());
    EXPECT_EQ(list.count(), 4u);
    EXPECT_EQ(list.toString(), L"$lb(3,2,3,a)");
}

TEST(VARNList, BuiltFromBytes) {
    Bytes good = hex("05 01 61 62 63");
    VARNList list(good.data(), good.size(), Unicode, false);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(list.toString(), L"$lb(abc)");

    // A null buffer gives an empty list that still keeps the given character set and flag.
    VARNList none(nullptr, 10, Latin1, true);
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.getCharSet(), Latin1);
    EXPECT_TRUE(none.isCompactDoubleEnabled());

    const char* bad[] = {"06 01 61 62", "00", "00 05 00", "00 02 00 01", "00 00 00 00 00 00 00 01",
                         "00 00 00 09 00 00 00 01", "03 04 01 02"};
    for (const char* c : bad) {
        Bytes b = hex(c);
        // Each case is copied into a heap block of exactly its own size, so the buffer ends where
        // the bytes end.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size()]);
        std::memcpy(exact.get(), b.data(), b.size());
        EXPECT_EQ(thrown([&] { VARNList l(exact.get(), b.size(), Unicode, false); }).code(), ERROR_NOT_LIST) << c;
    }
}

namespace {

// A list of some 40000 bytes assembled element by element: at even
// positions the integer 0x4000 + i (04 04 lo hi), in between short text
// whose bytes look like lengths and types (00, 01, small numbers), an
// undefined element, a null, or now and then a 300-byte text in the medium
// form (00 2D 01 01 ...).
Bytes largeMixedList(size_t& elements) {
    Bytes b;
    elements = 0;
    // The loop stops only once the size reaches 40000, after the pair that crosses it.
    for (int i = 0; b.size() < 40000; ++i) {
        const int v = 0x4000 + i;
        // Every iteration first adds an integer, then exactly one more element, so elements grows
        // by two each time. The largest v reached still fits in 16 bits.
        b.insert(b.end(), {0x04, 0x04, static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8)});
        ++elements;
        if (i % 97 == 50) {
            b.insert(b.end(), {0x00, 0x2D, 0x01, 0x01});
            b.insert(b.end(), 300, static_cast<unsigned char>(i % 5));
        } else if (i % 11 == 3) {
            b.push_back(0x01);
        } else if (i % 13 == 7) {
            b.insert(b.end(), {0x02, 0x01});
        } else {
            const size_t len = static_cast<size_t>(i % 41);
            b.push_back(static_cast<unsigned char>(len + 2));
            b.push_back(0x01);
            // The text bytes 0 to 8 look like length and type bytes, so only a correct
            // element-by-element walk finds the integers.
            for (size_t k = 0; k < len; ++k) b.push_back(static_cast<unsigned char>((i + k * 3) % 9));
        }
        ++elements;
    }
    return b;
}

}  // namespace

// Large lists are indexed by several walks at once; the result must be the
// one walk from the start, element for element, and a bad element anywhere
// still rejects the whole buffer.
TEST(VARNList, LargeListsAreIndexedElementForElement) {
    size_t elements = 0;
    Bytes b = largeMixedList(elements);
    VARNList list(b.data(), b.size(), Unicode, false);
    ASSERT_EQ(list.count(), elements);
    // For even i, the 1-based element i + 1 is the integer 0x4000 + i / 2.
    for (size_t i = 0; i < elements; i += 2) {
        Owned value(list.get(static_cast<int>(i + 1), MetaType::INTEGER));
        ASSERT_EQ(value->get_int64(), 0x4000 + static_cast<long>(i / 2)) << i;
    }

    // Where the bytes are cut off, a long form of length 0 and a medium
    // length past the end, each in a different part of the buffer.
    const size_t at[] = {b.size() / 8, b.size() * 3 / 8, b.size() * 5 / 8, b.size() * 7 / 8};
    auto integerAtOrAfter = [&](size_t from) {
        size_t o = 0;  // the true starts, from the way the list was assembled
        while (o < from || b[o] != 0x04 || b[o + 1] != 0x04) o += b[o] == 0 ? 4 + 300 : b[o] == 1 ? 1 : b[o];
        return o;
    };
    for (size_t cut : at) {
        const size_t o = integerAtOrAfter(cut);
        // The cut ends 3 bytes into a 4-byte integer.
        Bytes truncated(b.begin(), b.begin() + static_cast<long>(o) + 3);
        EXPECT_EQ(thrown([&] { VARNList l(truncated.data(), truncated.size(), Unicode, false); }).code(),
                  ERROR_NOT_LIST) << o;
        Bytes longZero = b;
        // The long form is inserted at an element boundary, so the bytes before it still walk
        // correctly.
        longZero.insert(longZero.begin() + static_cast<long>(o), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
        EXPECT_EQ(thrown([&] { VARNList l(longZero.data(), longZero.size(), Unicode, false); }).code(),
                  ERROR_NOT_LIST) << o;
        Bytes pastEnd = b;
        // Claims a medium length of 0xFFFF, more than the rest of the buffer holds.
        pastEnd.insert(pastEnd.begin() + static_cast<long>(o), {0x00, 0xFF, 0xFF, 0x01});
        EXPECT_EQ(thrown([&] { VARNList l(pastEnd.data(), pastEnd.size(), Unicode, false); }).code(),
                  ERROR_NOT_LIST) << o;
    }
}

TEST(VARNList, CopyEqualityAndClear) {
    VARNList a(Latin1, true);
    for (long i = 0; i < 500; ++i) addInt(a, i * 1000);
    // The copy has the same bytes, character set and flag.
    VARNList b(a);
    EXPECT_TRUE(a.equals(&b));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.getCharSet(), Latin1);
    EXPECT_TRUE(b.isCompactDoubleEnabled());
    // Index 500 is the last element, so only its value changes.
    setInt(b, 500, 1);
    EXPECT_FALSE(a.equals(&b));
    EXPECT_FALSE(a.equals(nullptr));

    EXPECT_GT(a.size(), 1024u);
    a.clear();
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(a.size(), 0u);
    // clear empties the list but returns the bucket size to 1024, while the test above shows
    // ListWriter::clear keeping its grown capacity.
    EXPECT_EQ(a.getBucketSize(), 1024u);
    addInt(a, 4);
    EXPECT_EQ(show(bytesOf(a)), show(hex("03 04 04")));
}

TEST(VARNList, ReadsWithTheListsCharacterSetAndNeverBorrows) {
    OptionGuard guard;
    CoreOption::set_BORROW_BUFFER_ELEMENTS(true);
    Bytes b = hex("03 01 E1 05 01 61 62 63");
    // Reading uses the list's character set: under iso8859_7 the byte E1 becomes U+03B1.
    VARNList list(b.data(), b.size(), iso8859_7, false);
    Owned alpha(list.get(1, MetaType::STRING));
    EXPECT_EQ(alpha->get_wstring(), L"\u03B1");
    Owned text(list.get(2, MetaType::STRING));
    // The value owns its text despite the borrow option, so it stays valid after clear.
    EXPECT_TRUE(text->owns_buffer());
    list.clear();
    EXPECT_EQ(text->get_string(), "abc");
}

TEST(VARNList, DisplayText) {
    VARNList inner(Unicode, false);
    addInt(inner, 7);
    VARNList list(Unicode, false);
    // 15 with exponent -1 is displayed as decimal(15E-1).
    Owned dec(Variable::new_decimal(15L, -1));
    Owned dbl(Variable::new_double(2.5));
    Owned text(Variable::new_string("abc"));
    Owned nested(Variable::new_varnlist(&inner, Variable::BORROW_DATA));
    Owned wide(Variable::new_string(L"\u0100"));
    list.add(dec.get());
    list.add(dbl.get());
    list.add(text.get());
    list.add(nested.get());
    list.add(wide.get());
    list.addNull();
    EXPECT_EQ(list.toString(), L"$lb(decimal(15E-1),2.5,abc,$lb(7),\u0100,\"\")");

    // An element of type 03 is displayed as (null).
    Bytes unknown = hex("03 03 00");
    VARNList odd(unknown.data(), unknown.size(), Unicode, false);
    EXPECT_EQ(odd.toString(), L"$lb((null))");
}

TEST(VARNList, DeepNestingIsDisplayedWithoutRecursingForever) {
    // 40 levels of lists inside one text element each.
    Bytes bytes = hex("03 04 01");
    for (int i = 0; i < 40; ++i) {
        // level only borrows bytes. outer.add stores its own encoding, so bytes can be replaced
        // after level is gone.
        VARNList level(bytes.data(), bytes.size(), Unicode, false);
        Owned asValue(Variable::new_varnlist(&level, Variable::BORROW_DATA));
        VARNList outer(Unicode, false);
        outer.add(asValue.get());
        bytes = bytesOf(outer);
    }
    VARNList deep(bytes.data(), bytes.size(), Unicode, false);
    std::wstring text = deep.toString();
    EXPECT_EQ(text.substr(0, 8), L"$lb($lb(");
    EXPECT_EQ(text.back(), L')');
}

TEST(VARNList, CompactDoubleMismatchOnAdd) {
    VARNList compact(Unicode, true);
    VARNList plain(Unicode, false);
    Owned value(Variable::new_varnlist(&compact, Variable::BORROW_DATA));
    // A compact-double list added as a Variable to a plain list throws ERROR_UNKNOWN_ARG.
    EXPECT_EQ(thrown([&] { plain.add(value.get()); }).code(), ERROR_UNKNOWN_ARG);
    Owned d(Variable::new_double(1.5));
    compact.add(d.get());
    // In a compact-double list, 1.5 is stored in four bytes in total.
    EXPECT_EQ(show(bytesOf(compact)), show(hex("04 08 C0 3F")));
}
