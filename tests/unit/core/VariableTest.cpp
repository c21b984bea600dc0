/*
 * Exercises Variable, the tagged value type: its factories, the three ways a value can hold a
 * buffer (copied, borrowed, transferred), the reference counts it keeps on wrapped objects,
 * arrays, deep clones, equality, display text and overflow checks. Each test builds values through
 * the static new_* factories and wraps them in Owned, so they are deleted when the scope ends.
 * Probe objects record their own deletion in a local int, which lets a test see when the last
 * reference goes. Borrowed buffers and objects stay owned by the test and must outlive every value
 * that points at them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "CoreTestSupport.h"
#include "pantucore.h"

using namespace pantu;
using pantu_test::Owned;
using pantu_test::Probe;

namespace {

// Formats a pointer as lowercase hex digits with no prefix, in a buffer of 32 wide characters;
// callers put "0x" in front to match the display text of object values.
std::wstring hexOf(const void* p) {
    wchar_t text[32];
    std::swprintf(text, 32, L"%lx", reinterpret_cast<unsigned long>(p));
    return text;
}

}  // namespace

// Builds one value per factory; an enumerator passed to new_integer reads back as its stored
// integer, and the oref factory with COPY_DATA gives a WCHARS_OREF that counts as an oref but not
// as a string.
TEST(Variable, FactoriesSetKindLengthAndPayload) {
    Owned none(Variable::new_none());
    Owned flag(Variable::new_bool(true));
    Owned big(Variable::new_integer("-123456789012345678901"));
    Owned dec(Variable::new_decimal(15L, -1));
    Owned bigdec(Variable::new_decimal("123456789012345678901", 3));
    Owned meta(Variable::new_integer(MetaType::NON_NULL_STRING));
    Owned locale(Variable::new_integer(Latin1));
    Owned collection(Variable::new_integer(CollectionType::MIXED_LIST));
    // A null narrow pointer gives an empty CCHARS value rather than a failure.
    Owned nullText(Variable::new_string(static_cast<const char*>(nullptr)));
    Owned wide(Variable::new_string(L"h\u00e9llo"));
    Owned utf16(Variable::new_string(u"ab\0cd"));  // counts units up to the first 0
    Owned oref(Variable::new_string(true, L"7", 1, Variable::COPY_DATA));

    EXPECT_EQ(none->get_type(), Variable::NONE);
    EXPECT_EQ(flag->get_int64(), 1);
    EXPECT_EQ(big->get_type(), Variable::INTEGER_CCHARS);
    EXPECT_EQ(big->get_string(), "-123456789012345678901");
    EXPECT_EQ(dec->get_int64(), 15);
    EXPECT_EQ(dec->get_scale(), -1);
    EXPECT_EQ(bigdec->get_type(), Variable::DECIMAL_CCHARS);
    EXPECT_EQ(bigdec->get_length(), 21u);
    EXPECT_EQ(bigdec->get_scale(), 3);
    EXPECT_EQ(meta->get_int64(), 14);
    EXPECT_EQ(locale->get_int64(), 24);
    EXPECT_EQ(collection->get_int64(), 5);
    EXPECT_EQ(nullText->get_type(), Variable::CCHARS);
    EXPECT_EQ(nullText->get_length(), 0u);
    EXPECT_EQ(wide->get_length(), 5u);
    EXPECT_EQ(wide->get_wstring(), L"h\u00e9llo");
    EXPECT_EQ(utf16->get_length(), 2u);
    EXPECT_EQ(oref->get_type(), Variable::WCHARS_OREF);
    EXPECT_TRUE(oref->is_oref());
    EXPECT_FALSE(oref->is_string());
}

TEST(Variable, OwnershipModesOfBuffers) {
    unsigned char source[3] = {1, 2, 3};
    Owned copy(Variable::new_bytes_COPY(source, 3));
    Owned borrow(Variable::new_bytes_BORROW(source, 3));
    auto* adopted = new unsigned char[2]{9, 8};
    Owned transfer(Variable::new_bytes_TRANSFER(adopted, 2));
    // A null source with COPY still allocates a 4-byte buffer, left unfilled, so the test checks
    // only its length and that it exists.
    Owned uninitialised(Variable::new_bytes_COPY(nullptr, 4));

    EXPECT_NE(copy->get_bytes(), source);
    EXPECT_TRUE(copy->owns_buffer());
    EXPECT_EQ(borrow->get_bytes(), source);
    EXPECT_FALSE(borrow->owns_buffer());
    EXPECT_EQ(transfer->get_bytes(), adopted);
    EXPECT_TRUE(transfer->owns_buffer());
    EXPECT_EQ(uninitialised->get_length(), 4u);
    EXPECT_NE(uninitialised->get_bytes(), nullptr);

    // Writing to the source afterwards shows the difference: the copy keeps 1, while the borrowed
    // view sees 42.
    source[0] = 42;
    EXPECT_EQ(copy->get_bytes()[0], 1);
    EXPECT_EQ(borrow->get_bytes()[0], 42);

    // persist() detaches a borrowed buffer.
    borrow->persist();
    EXPECT_TRUE(borrow->owns_buffer());
    EXPECT_NE(borrow->get_bytes(), source);
    // After persist the value holds its own copy, so the later write of 7 no longer reaches it and
    // it keeps the 42 it copied.
    source[0] = 7;
    EXPECT_EQ(borrow->get_bytes()[0], 42);

    const char16_t units[] = u"xyz";
    Owned borrowed16(Variable::new_string_BORROW(units, 3));
    // persist on a UTF-16 borrow copies the units into a new buffer and keeps the content
    // unchanged.
    borrowed16->persist();
    EXPECT_EQ(borrowed16->get_u16string(), u"xyz");
    EXPECT_NE(borrowed16->get_char16_buffer(), units);

    // The locale passed to the raw-bytes factory is stored and read back unchanged.
    Owned raw(Variable::new_rawbytes_BORROW(source, 3, Latin2));
    EXPECT_EQ(raw->get_locale(), Latin2);
}

// The test holds the probe's first reference. Wrapping it in a core-object value adds one (2), a
// borrowed clone adds none, and a deep clone adds one more (3). Leaving the scope gives all of
// these back, so the count returns to 1.
TEST(Variable, ObjectReferenceCounts) {
    int deleted = 0;
    auto* object = new Probe(&deleted);
    {
        Owned copy(Variable::new_core_object(object));
        EXPECT_EQ(object->m_reference_count, 2);
        Owned borrowedClone(copy->make_clone_BORROW());
        borrowedClone.reset();
        EXPECT_EQ(object->m_reference_count, 2);
        Owned deepClone(copy->make_clone_COPY());
        EXPECT_EQ(object->m_reference_count, 3);
    }
    EXPECT_EQ(object->m_reference_count, 1);
    EXPECT_EQ(deleted, 0);
    // The TRANSFER factory takes over the test's last reference, so deleting the value drops the
    // count to zero and deletes the probe.
    delete Variable::new_varnlist_TRANSFER(object);
    EXPECT_EQ(deleted, 1);

    auto* list = new Probe(&deleted);
    Owned listVar(Variable::new_varnlist(list, Variable::TRANSFER_OWNERSHIP));
    // Deleting a borrowed clone leaves the count at 1; only deleting the value that took ownership
    // frees the list.
    delete listVar->make_clone_BORROW();
    EXPECT_EQ(list->m_reference_count, 1);
    listVar.reset();
    EXPECT_EQ(deleted, 2);
}

TEST(Variable, Arrays) {
    Owned array(Variable::new_array(2, Variable::new_integer(1), Variable::new_integer(2)));
    EXPECT_EQ(array->toString(), L"1,2");
    EXPECT_EQ(array->get_array_item(1)->get_int64(), 2);
    EXPECT_EQ(array->get_array_item(2), nullptr);

    Variable* replacement = Variable::new_string("x");
    Owned previous(array->set_array_item(0, replacement));
    EXPECT_EQ(previous->get_int64(), 1);
    EXPECT_EQ(array->get_array_item(0), replacement);

    Owned outOfRange(Variable::new_integer(9));
    // An index past the end returns nullptr and does not take the value; that is why outOfRange
    // stays owned by the test and can be used again below.
    EXPECT_EQ(array->set_array_item(2, outOfRange.get()), nullptr);
    EXPECT_EQ(array->toString(), L"x,2");

    Owned scalar(Variable::new_integer(3));
    // A scalar is not an array: reads give nullptr, and writes are refused in the same way without
    // taking the value.
    EXPECT_EQ(scalar->get_array_item(0), nullptr);
    EXPECT_EQ(scalar->set_array_item(0, outOfRange.get()), nullptr);

    Owned clone(array->make_clone_COPY());
    EXPECT_TRUE(clone->equals(array.get()));
    // The deep copy equals the original but holds its own item objects.
    EXPECT_NE(clone->get_array_item(0), array->get_array_item(0));
}

TEST(Variable, DeepCloneCopiesBuffersAtTheirUnitWidth) {
    struct Case {
        Owned v;
    };
    Case cases[] = {
        {Owned(Variable::new_string(L"wide text"))},
        {Owned(Variable::new_string(u"utf-16 text"))},
        {Owned(Variable::new_string("narrow"))},
        {Owned(Variable::new_decimal("98765432109876543210", -4))},
        {Owned(Variable::new_date_COPY("2026-12-12"))},
        {Owned(Variable::new_metatype(MetaType::STRING, Variable::new_string(L"Demo.Sailor")))},
        {Owned(Variable::new_double(2.5))},
    };
    // Each clone must match the original in content and in scale; the check for a separate buffer
    // runs only for values with a nonzero length.
    for (Case& c : cases) {
        Owned clone(c.v->make_clone_COPY());
        EXPECT_TRUE(clone->equals(c.v.get())) << clone->toString();
        EXPECT_EQ(clone->get_scale(), c.v->get_scale());
        if (c.v->get_length() > 0) {
            EXPECT_NE(clone->get_pointer(), c.v->get_pointer());
        }
    }
}

TEST(Variable, Equality) {
    struct Case {
        Owned a, b;
        bool equal;
    };
    // Text compares by character across the narrow, UTF-16 and wide forms, but an oref never
    // equals plain text. Decimals compare by digits and scale, so 10E-1 and 1E0 differ. An integer
    // 1 is not equal to the bool true, and a metatype with a name differs from one without.
    Case cases[] = {
        {Owned(Variable::new_string("abc")), Owned(Variable::new_string(L"abc")), true},
        {Owned(Variable::new_string(u"abc")), Owned(Variable::new_string(L"abc")), true},
        {Owned(Variable::new_string("\xe9")), Owned(Variable::new_string(L"\u00e9")), true},
        {Owned(Variable::new_string("abc")), Owned(Variable::new_string(L"abd")), false},
        {Owned(Variable::new_string(true, "abc", 3, Variable::COPY_DATA)),
         Owned(Variable::new_string(true, u"abc", 3, Variable::COPY_DATA)), true},
        {Owned(Variable::new_string(true, "abc", 3, Variable::COPY_DATA)), Owned(Variable::new_string("abc")), false},
        {Owned(Variable::new_decimal(10L, -1)), Owned(Variable::new_decimal(1L, 0)), false},
        {Owned(Variable::new_decimal(15L, -1)), Owned(Variable::new_decimal(15L, -1)), true},
        {Owned(Variable::new_double(0.5)), Owned(Variable::new_double(0.5)), true},
        {Owned(Variable::new_integer(1)), Owned(Variable::new_bool(true)), false},
        {Owned(Variable::new_none()), Owned(Variable::new_none()), true},
        {Owned(Variable::new_metatype(MetaType::STRING)), Owned(Variable::new_metatype(MetaType::STRING)), true},
        {Owned(Variable::new_metatype(MetaType::STRING)),
         Owned(Variable::new_metatype(MetaType::STRING, Variable::new_string("C"))), false},
        {Owned(Variable::new_array(1, Variable::new_string("a"))),
         Owned(Variable::new_array(1, Variable::new_string(L"a"))), true},
    };
    // Each pair is checked in both directions, since equals must agree whichever side it is called
    // on.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a->equals(c.b.get()), c.equal) << c.a->toString() << " vs " << c.b->toString();
        EXPECT_EQ(c.b->equals(c.a.get()), c.equal);
    }
    Owned text(Variable::new_string(u"abc"));
    // A null Variable pointer compares unequal; comparing with a char string follows the same text
    // rule, and an oref still does not match plain text.
    EXPECT_FALSE(text->equals(static_cast<const Variable*>(nullptr)));
    EXPECT_TRUE(text->equals("abc"));
    EXPECT_FALSE(text->equals("ab"));
    Owned orefText(Variable::new_string(true, "abc", 3, Variable::COPY_DATA));
    EXPECT_FALSE(orefText->equals("abc"));
}

// The same probe backs both the core-object value and the reference value, so it can be freed only
// after both values are gone.
TEST(Variable, DisplayText) {
    int deleted = 0;
    auto* object = new Probe(&deleted);
    int host = 0;
    struct Case {
        Owned v;
        std::wstring text;
    };
    Case cases[] = {
        {Owned(Variable::new_none()), L"void"},
        {Owned(Variable::new_bool(true)), L"true"},
        {Owned(Variable::new_bool(false)), L"false"},
        {Owned(Variable::new_integer(-42L)), L"-42"},
        {Owned(Variable::new_decimal(15L, -1)), L"decimal(15E-1)"},
        {Owned(Variable::new_decimal("123", 2)), L"decimal(123E2)"},
        {Owned(Variable::new_double(1.5)), L"1.5"},
        {Owned(Variable::new_double(2.0)), L"2"},
        {Owned(Variable::new_double(100.0)), L"100"},
        {Owned(Variable::new_bytes_COPY(nullptr, 2)), L"bytes(...)"},
        {Owned(Variable::new_string(true, "1@C", 3, Variable::COPY_DATA)), L"oref(1@C)"},
        {Owned(Variable::new_extension_object(&host)), L"ext_object(0x" + hexOf(&host) + L")"},
        {Owned(Variable::new_core_object(object)), L"core_object(0x" + hexOf(object) + L")"},
        {Owned(Variable::new_varnreference(object)), L"varnreference(0x" + hexOf(object) + L")"},
        {Owned(Variable::new_time_COPY("12:30:00")), L"time(12:30:00)"},
        {Owned(Variable::new_datetime_COPY("2026-01-02 03:04:05")), L"datetime(2026-01-02 03:04:05)"},
        {Owned(Variable::new_metatype(MetaType::STRING)), L"unknown"},
        {Owned(Variable::new_array(3, Variable::new_bool(true), Variable::new_string("a"), Variable::new_none())),
         L"true,a,void"},
    };
    // A whole double prints without a fraction (2.0 as 2), bytes hide their content, and an array
    // joins its items' texts with commas.
    for (const Case& c : cases) EXPECT_EQ(c.v->toString(), c.text);
    // The values must go first: the decrement below releases the test's own reference, and deleted
    // reaches 1 only once no value still holds one.
    for (Case& c : cases) c.v.reset();
    pantucore_decrementReferenceCount(object);
    EXPECT_EQ(deleted, 1);
}

// None and raw bytes, even when empty, count as datatypes; an empty array and a metatype do not.
TEST(Variable, Predicates) {
    EXPECT_TRUE(Owned(Variable::new_string(""))->is_empty_string());
    EXPECT_TRUE(Owned(Variable::new_bytes_COPY(nullptr, 0))->is_empty_bytes());
    EXPECT_TRUE(Owned(Variable::new_none())->is_datatype());
    EXPECT_TRUE(Owned(Variable::new_rawbytes_BORROW(nullptr, 0, Latin1))->is_datatype());
    EXPECT_FALSE(Owned(Variable::new_array(0))->is_datatype());
    EXPECT_FALSE(Owned(Variable::new_metatype(MetaType::BOOL))->is_datatype());
}

// When the byte count for a requested size cannot be represented, the factories throw
// std::bad_array_new_length instead of allocating; Owned would free anything they did return.
TEST(Variable, AllocationsThatWouldOverflowFailCleanly) {
    EXPECT_THROW(Owned(Variable::new_string(false, L"x", SIZE_MAX / 2, Variable::COPY_DATA)),
                 std::bad_array_new_length);
    EXPECT_THROW(Owned(Variable::new_array(SIZE_MAX / 4)), std::bad_array_new_length);
}
