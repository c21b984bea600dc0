// The exported functions, driven through the public header (and, where a
// handle of a real kind is needed, the internal class that makes one).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "CoreTestSupport.h"
#include "pantucore.h"
#include "protocol/Connection.h"

using namespace pantu;
using pantu_test::Owned;
using pantu_test::Probe;

TEST(Interface, Versions) {
    // These fixed numbers must change together with the library's version.
    EXPECT_EQ(pantucore_getMajorVersion(), 2);
    EXPECT_EQ(pantucore_getMinorVersion(), 1);
    EXPECT_EQ(pantucore_getPatchVersion(), 0);
}

// The last error is kept per thread, so a new thread sees its starting value: no error, an empty
// message and sqlcode 0. The results are captured by reference and read only after join.
TEST(Interface, LastErrorBeforeAnyFailureIsEmpty) {
    // A fresh thread has never failed.
    ErrorCode code = ERROR_GENERAL;
    std::wstring message = L"unset";
    int32_t sqlcode = -1;
    std::thread([&] {
        const ErrorDescriptor* last = pantucore_getLastError();
        code = last->errorCode;
        message = last->errorMessage;
        sqlcode = last->sqlcode;
    }).join();
    EXPECT_EQ(code, ERROR_NO_ERROR);
    EXPECT_EQ(message, L"");
    EXPECT_EQ(sqlcode, 0);
}

// An unknown VARNListCode returns null and records "Unsupported VARNListCode: N" with
// ERROR_GENERAL, on the failing thread only.
TEST(Interface, ThreadsNeverSeeEachOthersLastError) {
    std::wstring seenByOther;
    ErrorCode codeSeenByOther = ERROR_GENERAL;
    Owned failed(pantucore_executeVARNList(static_cast<VARNListCode>(99), nullptr, MetaType::NONE, nullptr, nullptr));
    ASSERT_EQ(failed, nullptr);
    std::thread([&] {
        Owned other(pantucore_executeVARNList(static_cast<VARNListCode>(7777), nullptr, MetaType::NONE, nullptr,
                                              nullptr));
        codeSeenByOther = pantucore_getLastError()->errorCode;
        seenByOther = pantucore_getLastError()->errorMessage;
    }).join();
    EXPECT_EQ(seenByOther, L"Unsupported VARNListCode: 7777");
    EXPECT_EQ(codeSeenByOther, ERROR_GENERAL);
    EXPECT_EQ(pantucore_getLastError()->errorMessage, L"Unsupported VARNListCode: 99");
}

// Unknown DBAPI, reference and connection codes return null without writing the last error, so the
// message from code 99 stays. The same descriptor pointer is read again after those calls.
TEST(Interface, UnknownCodesOfTheOtherFamiliesLeaveTheLastErrorAlone) {
    Owned first(pantucore_executeVARNList(static_cast<VARNListCode>(99), nullptr, MetaType::NONE, nullptr, nullptr));
    const ErrorDescriptor* last = pantucore_getLastError();
    ASSERT_EQ(last->errorMessage, L"Unsupported VARNListCode: 99");

    EXPECT_EQ(pantucore_executeDBAPI(static_cast<DBAPICode>(99), nullptr, nullptr), nullptr);
    EXPECT_EQ(pantucore_executeVARNReference(static_cast<VARNReferenceCode>(99), nullptr, MetaType::NONE, nullptr),
              nullptr);
    EXPECT_EQ(pantucore_executeVARNConnection(nullptr, static_cast<VARNConnectionCode>(-1), nullptr), nullptr);
    EXPECT_EQ(last->errorCode, ERROR_GENERAL);
    EXPECT_EQ(last->errorMessage, L"Unsupported VARNListCode: 99");
}

// A bool or an integer Variable can switch an option, and reading an option back gives a BOOL
// holding 1 or 0.
TEST(Interface, CoreOptions) {
    Owned on(Variable::new_bool(true));
    Owned off(Variable::new_integer(0));
    Owned big(Variable::new_integer(250));

    pantucore_setCoreOption(CHAR16_OUT, on.get());
    pantucore_setCoreOption(BORROW_BUFFER_ELEMENTS, on.get());
    Owned char16(pantucore_getCoreOption(CHAR16_OUT));
    Owned borrow(pantucore_getCoreOption(BORROW_BUFFER_ELEMENTS));
    ASSERT_EQ(char16->get_type(), Variable::BOOL);
    EXPECT_EQ(char16->get_int64(), 1);
    EXPECT_EQ(borrow->get_int64(), 1);

    pantucore_setCoreOption(CHAR16_OUT, off.get());
    pantucore_setCoreOption(BORROW_BUFFER_ELEMENTS, off.get());
    EXPECT_EQ(Owned(pantucore_getCoreOption(CHAR16_OUT))->get_int64(), 0);
    EXPECT_EQ(Owned(pantucore_getCoreOption(BORROW_BUFFER_ELEMENTS))->get_int64(), 0);

    // The proxy threshold is settable but never read back; unknown codes are ignored.
    pantucore_setCoreOption(CLOSED_PROXY_UPDATE_THRESHOLD, big.get());
    EXPECT_EQ(Owned(pantucore_getCoreOption(CLOSED_PROXY_UPDATE_THRESHOLD))->get_type(), Variable::NONE);
    pantucore_setCoreOption(static_cast<CoreOptionCode>(42), on.get());
    EXPECT_EQ(Owned(pantucore_getCoreOption(static_cast<CoreOptionCode>(42)))->get_type(), Variable::NONE);
    pantucore_setCoreOption(CHAR16_OUT, nullptr);  // nothing to read: ignored, no crash
    EXPECT_EQ(Owned(pantucore_getCoreOption(CHAR16_OUT))->get_int64(), 0);
}

// A Probe starts with a reference count of 1. Dropping it to 0 deletes the object. deleteObject
// acts like a decrement, so after one increment the first deleteObject leaves it alive.
TEST(Interface, ReferenceCountFunctions) {
    int deleted = 0;
    auto* once = new Probe(&deleted);
    EXPECT_EQ(once->m_reference_count, 1);
    pantucore_decrementReferenceCount(once);
    EXPECT_EQ(deleted, 1);

    auto* twice = new Probe(&deleted);
    pantucore_incrementReferenceCount(twice);
    pantucore_deleteObject(twice);
    EXPECT_EQ(deleted, 1);
    pantucore_deleteObject(twice);
    EXPECT_EQ(deleted, 2);

    // Null handles are ignored rather than dereferenced.
    pantucore_incrementReferenceCount(nullptr);
    pantucore_decrementReferenceCount(nullptr);
    pantucore_deleteObject(nullptr);
}

// A host that hands over a null handle gets a clear argument error naming
// it, never a dereference.
TEST(Interface, NullHandlesFailWithAnArgumentError) {
    // An empty argument array, so in the fetchvalue call only the null row handle is wrong.
    Owned args(Variable::new_array(0));
    const auto lastError = [] { return std::wstring(pantucore_getLastError()->errorMessage); };
    // Checks for ERROR_BAD_ARG and that the message names the null handle.
    const auto named = [&](const wchar_t* what) {
        EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_BAD_ARG);
        EXPECT_NE(lastError().find(what), std::wstring::npos) << lastError();
    };
    EXPECT_EQ(pantucore_createVARN(nullptr), nullptr);
    named(L"null connection handle");
    EXPECT_EQ(pantucore_executeNative(nullptr, GET_NODE, MetaType::NONE, nullptr, nullptr, nullptr, nullptr), nullptr);
    named(L"null VARN handle");
    EXPECT_EQ(pantucore_executeDBAPI(DBAPICode::FETCHONE, nullptr, nullptr), nullptr);
    named(L"null cursor handle");
    EXPECT_EQ(pantucore_executeDBAPI_fetchvalue(nullptr, args.get()), nullptr);
    named(L"null row handle");
    EXPECT_EQ(pantucore_executeDBAPI_dataRowLength(nullptr), nullptr);
    named(L"null row handle");
}

// A reference that cannot be converted to an integer is recorded as ERROR_BAD_ARG in the last
// error instead of being thrown across the C interface. A valid id is queued, as the
// PendingReleaseList line of the DUMP_PROXY_MAPS text shows.
TEST(Interface, RemovingAnUnconvertibleReferenceIsRecordedNotThrown) {
    CoreObject* connection = Connection::createConnection();
    Owned garbage(Variable::new_array(0));  // no integer in it
    Owned seven(Variable::new_integer(7));
    pantucore_removeVARNObject(connection, garbage.get());
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_BAD_ARG);
    pantucore_removeVARNObject(connection, seven.get());  // queued for release
    Owned dump(pantucore_executeVARNConnection(connection, VARNConnectionCode::DUMP_PROXY_MAPS, nullptr));
    EXPECT_EQ(dump->get_wstring(), L"NetRemoteObjectMap:\nVARNObjectMap:\nPendingReleaseList:7");
    // A null connection and a null reference return without a crash.
    pantucore_removeVARNObject(nullptr, seven.get());
    pantucore_removeVARNObject(connection, nullptr);
    // Releases the test's reference to the connection.
    pantucore_decrementReferenceCount(connection);
}
