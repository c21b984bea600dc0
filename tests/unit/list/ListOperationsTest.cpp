// pantucore_executeVARNList: lists created, filled, queried, compared and
// printed through the C interface alone.
#include <gtest/gtest.h>

#include <cstring>

#include "ListTestSupport.h"
#include "pantucore.h"

using namespace pantu;
using namespace listtest;

namespace {

// Forwards to the C entry point, moving the type from last to third place so that most calls need
// only a code and a list. Index and args default to null for operations that take none.
Variable* call(VARNListCode code, CoreObject* list, Variable* index = nullptr, Variable* args = nullptr,
               MetaType type = MetaType::NONE) {
    return pantucore_executeVARNList(code, list, type, index, args);
}

// Reads the message that the C interface recorded for its most recent failure, so it must be
// called right after the failing call.
std::wstring lastError() { return pantucore_getLastError()->errorMessage; }

// A list created through NEW, held by the Variable that carries it.
struct CList : ::testing::Test {
    // NEW with no list and no args yields a VARNLIST variable. The holder owns it, and list
    // borrows its core object for the rest of the test. A failed ASSERT here stops the test before
    // list is used.
    void SetUp() override {
        holder.reset(call(VARNListCode::NEW, nullptr));
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(holder->get_type(), Variable::VARNLIST);
        list = holder->get_core_object();
    }
    // Always wraps the index in an integer Variable, even 0 for operations that ignore it. It
    // wraps the result in Owned so null results still compare to nullptr and non-null ones are
    // freed.
    Owned run(VARNListCode code, long index = 0, Variable* args = nullptr, MetaType type = MetaType::NONE) {
        Owned i(Variable::new_integer(index));
        return Owned(call(code, list, i.get(), args, type));
    }
    Owned holder;
    // Valid only as long as holder keeps the carrying Variable alive.
    CoreObject* list = nullptr;
};

}  // namespace

TEST_F(CList, CreateFillQueryCompareAndPrint) {
    // Right after NEW the holding Variable is the only reference.
    EXPECT_EQ(list->m_reference_count, 1);
    Owned one(Variable::new_integer(1L));
    Owned text(Variable::new_string(L"abc"));
    // A successful ADD returns a NONE variable rather than null.
    EXPECT_EQ(run(VARNListCode::ADD, 0, one.get())->get_type(), Variable::NONE);
    run(VARNListCode::ADD, 0, text.get());
    EXPECT_EQ(run(VARNListCode::COUNT)->get_int64(), 2);
    // SIZE counts bytes, not elements: 03 04 01 for 1 plus 05 01 61 62 63 for "abc" is 3 + 5 = 8,
    // matching the buffer checked below.
    EXPECT_EQ(run(VARNListCode::SIZE)->get_int64(), 8);
    EXPECT_EQ(run(VARNListCode::TO_STRING)->get_wstring(), L"$lb(1,abc)");
    // Indexes are 1-based, so 2 is "abc". The type argument chooses the form of the returned
    // value.
    EXPECT_EQ(run(VARNListCode::GET, 2, nullptr, MetaType::STRING)->get_string(), "abc");

    // The buffer is taken before SET and REMOVE, so it still holds the two elements 1 and "abc".
    Owned buffer = run(VARNListCode::GET_BUFFER);
    ASSERT_EQ(buffer->get_type(), Variable::BYTES);
    EXPECT_EQ(show(Bytes(buffer->get_bytes(), buffer->get_bytes() + buffer->get_length())),
              show(hex("03 04 01 05 01 61 62 63")));

    Owned seven(Variable::new_integer(7L));
    // Setting index 4 on a two-element list pads index 3, which the display text shows as "".
    run(VARNListCode::SET, 4, seven.get());
    EXPECT_EQ(run(VARNListCode::TO_STRING)->get_wstring(), L"$lb(1,abc,\"\",7)");
    // Removes the padded element, leaving 1, abc and 7.
    run(VARNListCode::REMOVE, 3);
    EXPECT_EQ(run(VARNListCode::COUNT)->get_int64(), 3);

    // A second list from the first one's bytes equals it.
    Owned args(Variable::new_array(3, Variable::new_bytes_COPY(buffer->get_bytes(), buffer->get_length()),
                                   Variable::new_none(), Variable::new_none()));
    // The three-entry array is buffer, locale and flag. The last two are NONE here, so the new
    // list holds 1 and "abc" from the saved bytes.
    Owned other(call(VARNListCode::NEW, nullptr, nullptr, args.get()));
    ASSERT_NE(other, nullptr);
    // Drops the 7 so this list matches other again.
    run(VARNListCode::REMOVE, 3);
    // EQUALS takes the other list as args, given as its VARNLIST variable.
    EXPECT_TRUE(run(VARNListCode::EQUALS, 0, other.get())->get_int64());
    // Anything but a list in args fails with null and sets the last error.
    EXPECT_EQ(run(VARNListCode::EQUALS, 0, one.get()), nullptr);
    EXPECT_EQ(lastError(), L"Invalid argument: Argument should be an VARNList.");

    run(VARNListCode::CLEAR);
    EXPECT_EQ(run(VARNListCode::SIZE)->get_int64(), 0);
    // After CLEAR, the flag and locale are still the ones NEW gave a list created without
    // arguments.
    EXPECT_FALSE(run(VARNListCode::COMPACT_DOUBLE)->get_int64());
    EXPECT_EQ(run(VARNListCode::LOCALE)->get_int64(), 0);
}

TEST_F(CList, FailuresBecomeTheLastError) {
    // REMOVE on the empty list fails, and its message becomes the last error.
    EXPECT_EQ(run(VARNListCode::REMOVE, 1), nullptr);
    EXPECT_EQ(lastError(), L"Could not remove item from this index.");
    EXPECT_EQ(run(VARNListCode::GET, 1, nullptr, MetaType::INTEGER), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_WRONG_INDEX);
    // An unknown code names its number in the message.
    EXPECT_EQ(run(static_cast<VARNListCode>(99)), nullptr);
    EXPECT_EQ(lastError(), L"Unsupported VARNListCode: 99");
    // An index beyond 32 bits is refused, not wrapped onto element 1.
    Owned one(Variable::new_integer(1L));
    // Gives the list an element 1, so a wrapped index would find something to return.
    run(VARNListCode::ADD, 0, one.get());
    // (1 << 32) + 1 is 4294967297. Its low 32 bits are 1, which would hit the element just added.
    Owned huge(Variable::new_integer((1LL << 32) + 1));
    EXPECT_EQ(call(VARNListCode::GET, list, huge.get(), nullptr, MetaType::INTEGER), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_WRONG_INDEX);
    // A null list is refused as a bad argument.
    EXPECT_EQ(call(VARNListCode::COUNT, nullptr), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_BAD_ARG);
    // A type that yields no value is an error, not a silent null.
    EXPECT_EQ(run(VARNListCode::GET, 1, nullptr, MetaType::TUPLE), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_BAD_ARG);
}

TEST(ListOperations, NewWithArguments) {
    // One element, the integer 5.
    Owned bytes(Variable::new_bytes_COPY(hex("03 04 05").data(), 3));
    // Buffer, locale Latin1, and the compact-double flag set to true.
    Owned args(Variable::new_array(3, bytes->make_clone_COPY(), Variable::new_integer(Latin1), Variable::new_bool(true)));
    Owned made(pantucore_executeVARNList(VARNListCode::NEW, nullptr, MetaType::NONE, nullptr, args.get()));
    ASSERT_NE(made, nullptr);
    CoreObject* list = made->get_core_object();
    Owned locale(pantucore_executeVARNList(VARNListCode::LOCALE, list, MetaType::NONE, nullptr, nullptr));
    EXPECT_EQ(locale->get_int64(), Latin1);
    Owned compact(pantucore_executeVARNList(VARNListCode::COMPACT_DOUBLE, list, MetaType::NONE, nullptr, nullptr));
    EXPECT_TRUE(compact->get_int64());

    // A copy of a list keeps its bytes, locale and flag.
    Owned copyArgs(Variable::new_array(3, Variable::new_varnlist(list), nullptr, Variable::new_none()));
    Owned copy(pantucore_executeVARNList(VARNListCode::NEW, nullptr, MetaType::NONE, nullptr, copyArgs.get()));
    ASSERT_NE(copy, nullptr);
    // The copy gets its own core object rather than sharing the original.
    EXPECT_NE(copy->get_core_object(), list);
    // The copy is compared with made, the Variable that carries the original list.
    Owned same(pantucore_executeVARNList(VARNListCode::EQUALS, copy->get_core_object(), MetaType::NONE, nullptr,
                                         made.get()));
    EXPECT_TRUE(same->get_int64());
}

TEST(ListOperations, NewRejectsMalformedArguments) {
    VARNListCode NEW = VARNListCode::NEW;
    // The shapes below are all refused with the same message: two entries instead of three, a list
    // given together with a flag, text as the buffer, text as the locale, an integer as the flag,
    // and an argument that is not an array.
    Owned two(Variable::new_array(2, Variable::new_none(), Variable::new_none()));
    Owned listAndFlag(Variable::new_array(3, Variable::new_varnlist_TRANSFER(nullptr), Variable::new_none(),
                                          Variable::new_bool(true)));
    Owned textBuffer(Variable::new_array(3, Variable::new_string("x"), nullptr, nullptr));
    Owned wrongLocale(Variable::new_array(3, nullptr, Variable::new_string("1"), nullptr));
    Owned wrongFlag(Variable::new_array(3, nullptr, nullptr, Variable::new_integer(1L)));
    Owned notArray(Variable::new_integer(3L));
    for (Variable* args : {two.get(), listAndFlag.get(), textBuffer.get(), wrongLocale.get(), wrongFlag.get(),
                           notArray.get()}) {
        EXPECT_EQ(pantucore_executeVARNList(NEW, nullptr, MetaType::NONE, nullptr, args), nullptr);
        EXPECT_EQ(lastError(), L"Invalid argument format for VARNList");
    }
    // The first byte claims a 6-byte element, but only 3 bytes follow. The argument shape is
    // accepted, so the failure is ERROR_NOT_LIST instead of the format message.
    Owned notList(Variable::new_array(3, Variable::new_bytes_COPY(hex("06 01 61").data(), 3), nullptr, nullptr));
    EXPECT_EQ(pantucore_executeVARNList(NEW, nullptr, MetaType::NONE, nullptr, notList.get()), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_NOT_LIST);
}
