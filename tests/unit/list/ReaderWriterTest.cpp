// ListWriter room and growth, ListReader sequencing and its variants.
#include <gtest/gtest.h>

#include <cstring>

#include "ListTestSupport.h"
#include "list/ListItem.h"
#include "list/ListReader.h"
#include "list/ListWriter.h"
#include "list/VARNList.h"

using namespace pantu;
using namespace listtest;

// A writer that records the growth requests it gets.
struct CountingWriter : ListWriter {
    using ListWriter::ListWriter;
    // Records each requested size before the base class grows, so a test can count how many growth
    // steps happened.
    void growBuffer(size_t needed) override {
        requests.push_back(needed);
        ListWriter::growBuffer(needed);
    }
    std::vector<size_t> requests;
};

TEST(ListWriter, CallersBufferIsAppendedToAndNeverGrown) {
    unsigned char buffer[10] = {};
    // The caller's 10 bytes count as content already written, so the offset starts at 10 and
    // writes append after them.
    ListWriter w(buffer, 10, Unicode, false);
    EXPECT_EQ(w.getOffset(), 10);
    // The writer does not own this buffer, so it cannot grow it. The write throws and leaves the
    // offset and the buffer pointer unchanged.
    EXPECT_EQ(thrown([&] { w.set(1L); }).code(), ERROR_MEMORY_NREALLOC);
    EXPECT_EQ(w.getOffset(), 10);
    EXPECT_EQ(w.getBuffer(), buffer);
}

TEST(ListWriter, FixedBufferTooSmallForAnArrayIsLeftUntouched) {
    unsigned char buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // Only the array exists here; the writer has no room for anything.
    ListWriter w(buffer, 0, Unicode, false);  // an empty caller's buffer of 0 bytes
    Owned array(Variable::new_array(2, Variable::new_integer(1L), Variable::new_integer(2L)));
    EXPECT_EQ(thrown([&] { w.set(array.get()); }).code(), ERROR_MEMORY_NREALLOC);
    // The first byte still holds 0xAA, which shows the failing array write stored nothing partway.
    EXPECT_EQ(buffer[0], 0xAA);
}

TEST(ListWriter, GrowsByDoublingAndKeepsContent) {
    CountingWriter w(Unicode, false);
    // A writer built without a buffer starts at 1024 bytes.
    EXPECT_EQ(w.getBufferSize(), 1024u);
    w.set(7L);
    // Asking for 3000 doubles 1024 to 2048 and then to 4096 within a single growBuffer call.
    w.checkBufferSize(3000);
    EXPECT_EQ(w.getBufferSize(), 4096u);
    EXPECT_EQ(w.requests.size(), 1u);
    EXPECT_EQ(show(written(w)), show(hex("03 04 07")));

    ListWriter owned(nullptr, 16, Unicode, false);  // owns 16 bytes and may grow
    // 100 characters need 1 + 1 + 100 = 102 bytes. The 16-byte buffer doubles to 32, 64 and then
    // 128.
    owned.set(std::string(100, 'z'));
    EXPECT_EQ(owned.getBufferSize(), 128u);
    EXPECT_EQ(owned.getOffset(), 102);
}

// 8-bit text of every short length is its bytes behind the one-byte prefix
// (data length + 2) and type 01, whether the buffer has room or must grow.
TEST(ListWriter, ShortTextOfEveryLengthIsCopiedExactly) {
    ListWriter w(nullptr, 16, Unicode, false);  // starts small: some writes grow it
    Bytes expected;
    // The length steps by 1 up to 80, then by 43: 123, 166, 209, 252. 252 is the last length
    // tried, and its prefix is 254.
    for (size_t len = 0; len <= 253; len += (len < 80 ? 1 : 43)) {
        std::string text;
        // The characters depend on both len and k, so no two writes produce the same bytes.
        for (size_t k = 0; k < len; ++k) text += static_cast<char>('A' + (len * 7 + k * 13) % 58);
        w.set(text.data(), text.size());
        expected.push_back(static_cast<unsigned char>(len + 2));
        expected.push_back(0x01);
        expected.insert(expected.end(), text.begin(), text.end());
        // Compares the whole buffer after each write, so a growth that lost earlier content fails
        // at the length that caused it.
        ASSERT_EQ(show(written(w)), show(expected)) << len;
    }
    EXPECT_GT(w.getBufferSize(), 16u);
}

TEST(ListWriter, NullAndEmptyTexts) {
    ListWriter w(Unicode, false);
    w.set(L"", 0);
    // Every call below, even a null pointer with length 5, writes the empty text 02 01.
    w.set(static_cast<const wchar_t*>(nullptr), 0);
    w.set(static_cast<const char*>(nullptr));
    w.set(static_cast<const char16_t*>(nullptr), 5);
    w.set(static_cast<const unsigned char*>(nullptr), 5);
    w.set(static_cast<const Variable*>(nullptr));
    w.set(std::string());
    EXPECT_EQ(show(written(w)), show(hex("02 01 02 01 02 01 02 01 02 01 02 01 02 01")));
    // getSize counts elements (seven), not bytes.
    EXPECT_EQ(w.getSize(), 7u);
}

TEST(ListWriter, NestedListsAndTheirCompactDoubleRule) {
    VARNList inner(Unicode, false);
    Owned one(Variable::new_integer(1L));
    inner.add(one.get());
    ListWriter w(Unicode, false);
    // The inner list 03 04 01 becomes one 5-byte element: prefix 05, type 01, then the 3 inner
    // bytes. The empty list that follows becomes 02 01.
    w.set(inner);
    VARNList empty(Unicode, false);
    w.set(empty);
    EXPECT_EQ(show(written(w)), show(hex("05 01 03 04 01 02 01")));

    VARNList compact(Unicode, true);
    // A compact-double list in a plain writer throws ERROR_COMP_DOUBLE. The same list passed as a
    // Variable throws ERROR_UNKNOWN_ARG instead.
    EXPECT_EQ(thrown([&] { w.set(compact); }).code(), ERROR_COMP_DOUBLE);
    Owned asVariable(Variable::new_varnlist(&compact, Variable::BORROW_DATA));
    EXPECT_EQ(thrown([&] { w.set(asVariable.get()); }).code(), ERROR_UNKNOWN_ARG);
    // A writer with the same flag accepts the list, and an empty list still writes 02 01.
    ListWriter compactWriter(Unicode, true);
    compactWriter.set(compact);
    EXPECT_EQ(show(written(compactWriter)), show(hex("02 01")));
}

TEST(ListWriter, ClearKeepsTheBuffer) {
    ListWriter w(Unicode, false);
    w.set(std::string(2000, 'q'));
    size_t grown = w.getBufferSize();
    // Resets the offset and the element count but keeps the grown capacity, so later writes start
    // from byte 0 without shrinking.
    w.clear();
    EXPECT_EQ(w.getOffset(), 0);
    EXPECT_EQ(w.getSize(), 0u);
    EXPECT_EQ(w.getBufferSize(), grown);
    w.set(1L);
    EXPECT_EQ(show(written(w)), show(hex("03 04 01")));
}

TEST(ListWriter, WideTextAndWideObjectReferences) {
    ListWriter w(Unicode, false);
    w.set(WOREF{L"\u0100"});
    w.set(UOREF{u"9"});
    w.setAsOref(std::wstring(L"12"));
    // U+0100 goes out as the two bytes 00 01 under type 1A, while "9" and "12" go out one byte per
    // character under type 19.
    EXPECT_EQ(show(written(w)), show(hex("04 1A 00 01 03 19 39 04 19 31 32")));
}

// ---- reader ------------------------------------------------------------------------------

TEST(ListReader, NextUnlessUndefined) {
    // The elements are 01 (length only, no type), then 03 04 05, then 02 04 (a type with no data).
    Bytes b = hex("01 03 04 05 02 04");
    ListReader r(b.data(), b.size(), Unicode);
    // The first element has no type, so the call throws ERROR_GENERAL with the output-parameter
    // message.
    auto e = thrown([&] { r.nextUnlessUndefined(); });
    EXPECT_EQ(e.code(), ERROR_GENERAL);
    EXPECT_EQ(e.wwhat(), L"Output/Default parameter not assigned a value.");
    EXPECT_EQ(r.nextUnlessUndefined(), ITEM_POSINT);
    // An element without data that ends the list is still a value.
    EXPECT_EQ(r.nextUnlessUndefined(), ITEM_POSINT);
    EXPECT_EQ(thrown([&] { r.nextUnlessUndefined(); }).wwhat(), L"No more data");
}

TEST(ListReader, OutputParameterList) {
    Bytes b = hex("03 04 09 03 04 05");
    ListReader r(b.data(), b.size(), Unicode);
    r.next();
    // The offset is taken after reading the first element, and the copies made below start from
    // this point.
    int begin = r.getOffset();
    r.next();
    // With true, the copy is preceded by the element 03 01 00, which reads back with length 1, and
    // then the remaining 03 04 05.
    std::unique_ptr<ListReader> out(r.getOutputParameterList(begin, true));
    ASSERT_EQ(out->getBufferSize(), 6u);
    EXPECT_EQ(show(Bytes(out->getBuffer(), out->getBuffer() + 6)), show(hex("03 01 00 03 04 05")));
    Owned first(out->get());
    EXPECT_EQ(first->get_length(), 1u);
    EXPECT_EQ(out->getInt(), 5);
    EXPECT_TRUE(out->isEnd());

    // With false, the copy starts directly at the element 5.
    std::unique_ptr<ListReader> plain(r.getOutputParameterList(begin, false));
    EXPECT_EQ(plain->getInt(), 5);
    // Offset 100 lies past the 6-byte buffer.
    EXPECT_EQ(thrown([&] { delete r.getOutputParameterList(100, false); }).code(), ERROR_WRONG_INDEX);
}

TEST(ListReader, MessageCursorStartsAtTheBody) {
    // 16 zero bytes, ending in one typed element without data at offset 14.
    Bytes b(16, 0);
    b[14] = 0x02;
    b[15] = ITEM_POSINT;
    ListItem item(b.data(), b.size());
    // -1 places the cursor before the body; the first next() lands on offset 14.
    item.setNextOffset(-1);
    item.next();
    EXPECT_EQ(item.getNextOffset(), 14);
    item.next();
    EXPECT_EQ(item.getType(), ITEM_POSINT);
    EXPECT_FALSE(item.hasNext());
}

TEST(ListReader, ObjectReferenceVariantsLoadOnlyFromReferences) {
    // The elements are "123" as type 19, the integer 7, then "45" as 16-bit text under type 1A.
    Bytes b = hex("05 19 31 32 33 03 04 07 06 1A 34 00 35 00");
    ListReader r(b.data(), b.size(), Unicode);
    WOREF wide{L"untouched"};
    // Reading an object reference as an integer also stores its text in the WOREF.
    EXPECT_EQ(r.getInt(wide), 123);
    EXPECT_EQ(wide.val, L"123");
    UOREF utf16{u"untouched"};
    // A plain integer leaves the reference holder unchanged.
    EXPECT_EQ(r.getInt(utf16), 7);
    EXPECT_EQ(utf16.val, u"untouched");
    // Reading an element of type 1A returns a WCHARS_OREF and fills the UOREF with its text.
    Owned v(r.get(utf16));
    EXPECT_EQ(v->get_type(), Variable::WCHARS_OREF);
    EXPECT_EQ(utf16.val, u"45");
}

TEST(ListReader, TypedReadsAndInnerLists) {
    // Restores the borrow option at test end, since it is process-wide.
    OptionGuard guard;
    CoreOption::set_BORROW_BUFFER_ELEMENTS(true);
    // The elements are an inner list holding 7, the empty text 02 01, the text abc, a 10-byte
    // element of type 08, 03 04 00, and an inner list holding 8.
    Bytes b = hex("05 01 03 04 07 02 01 05 01 61 62 63 0A 08 00 00 00 00 00 00 F8 3F 03 04 00 05 01 03 04 08");
    ListReader r(b.data(), b.size(), Latin1);
    std::unique_ptr<ListReader> inner(r.getInnerList(Latin1));
    ASSERT_NE(inner, nullptr);
    EXPECT_NE(inner->getBuffer(), b.data() + 2);  // a copy
    EXPECT_EQ(inner->getInt(), 7);
    // The empty element 02 01 gives no inner list.
    EXPECT_EQ(r.getInnerList(Latin1), nullptr);  // null element

    size_t len = 0;
    bool unicode = true;
    std::unique_ptr<unsigned char[]> bytes(r.getBytes(len, unicode));
    EXPECT_NE(bytes.get(), b.data() + 9);  // a copy even while elements are borrowed
    EXPECT_EQ(len, 3u);
    // Text of type 01 is reported as not Unicode.
    EXPECT_FALSE(unicode);
    // The type-08 element reads as true, and 03 04 00 reads as false.
    EXPECT_TRUE(r.getBool());
    EXPECT_FALSE(r.getBool());
    std::unique_ptr<VARNList> list(r.getList());
    EXPECT_EQ(list->count(), 1u);
    // The list gets the Unicode character set even though the reader was built with Latin1.
    EXPECT_EQ(list->getCharSet(), Unicode);
    EXPECT_TRUE(r.isEnd());
}
