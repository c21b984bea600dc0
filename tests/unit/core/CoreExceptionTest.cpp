/*
 * Tests CoreException: the fixed wide text of every error code, the messages each constructor
 * builds, copying, and how callFrame turns an exception thrown inside a lambda into its fallback
 * return value plus the thread's last error. kFixedTexts is checked row by row against a freshly
 * built exception. The CallFrame tests read threadLastError right after each call, and the last
 * test depends on that error staying in place across a later call that succeeds.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/CallFrame.h"
#include "core/CoreException.h"

using namespace pantu;

namespace {

// Pairs an error code with the exact text wwhat() must return for an exception built from that
// code alone.
struct FixedText {
    ErrorCode code;
    const wchar_t* text;
};

// Every row of the error table, written out from the interface's fixed texts.
const FixedText kFixedTexts[] = {
    {ERROR_NO_ERROR, L"<NO ERROR> No error"},
    {ERROR_GENERAL, L"<GENERAL ERROR> General error"},
    {ERROR_SYSTEM, L"<SYSTEM ERROR> System exception"},
    {ERROR_SERVER_TIMEOUT, L"<COMMUNICATION LINK ERROR> Server timed out"},
    {ERROR_SHARED_CON_ERROR, L"<COMMUNICATION LINK ERROR> Shared connection error"},
    {ERROR_FAILED_TO_CONNECT, L"<COMMUNICATION LINK ERROR> Failed to connect to server"},
    {ERROR_FAILED_TO_ACCEPT, L"<COMMUNICATION LINK ERROR> Failed to accept connection"},
    {ERROR_FAILED_TO_SEND, L"<COMMUNICATION LINK ERROR> Failed to send message"},
    {ERROR_FAILED_TO_RECEIVE, L"<COMMUNICATION LINK ERROR> Failed to receive message"},
    {ERROR_FAILED_TO_LISTEN, L"<COMMUNICATION LINK ERROR> Failed to start server"},
    {ERROR_SERVER_DISCONNECT, L"<COMMUNICATION LINK ERROR> Server disconnected"},
    {ERROR_LINK_FAILURE, L"<COMMUNICATION LINK ERROR> Communication link failure"},
    {ERROR_CONNECTION_CLOSED, L"<COMMUNICATION LINK ERROR> Connection closed."},
    {ERROR_BAD_ARG, L"<ARGUMENT ERROR> Bad argument type given."},
    {ERROR_LARGE_ARG, L"<ARGUMENT ERROR> Argument value too large"},
    {ERROR_EMPTY_ARG, L"<ARGUMENT ERROR> Empty argument given"},
    {ERROR_BAD_POS_ARG, L"<ARGUMENT ERROR> Argument in wrong position"},
    {ERROR_UNTERM_ARG, L"<ARGUMENT ERROR> Parameter unterminated"},
    {ERROR_NUM, L"<DATA ERROR> Invalid number"},
    {ERROR_DOUBLE, L"<DATA ERROR> Error converting to double"},
    {ERROR_FLOAT, L"<DATA ERROR> Error converting to float"},
    {ERROR_DECIMAL_OVERFLOW, L"<DATA ERROR> Decimal out of range"},
    {ERROR_NAN_TO_INT, L"<DATA ERROR> Cannot convert NAN to integer"},
    {ERROR_INF_TO_INT, L"<DATA ERROR> Cannot convert INF to integer"},
    {ERROR_OLD_PROTOCOL, L"<SUPPORT ERROR> connection failed: VARN xDBC protocol is not compatible"},
    {ERROR_8BIT_SERVER, L"<SUPPORT ERROR> Cannot connect to 8 bit server"},
    {ERROR_UNIMPL, L"<SUPPORT ERROR> Unimplemented method"},
    {ERROR_UNKNOWN, L"<SUPPORT ERROR> Unknown error occured"},
    {ERROR_NOT_LIST, L"<LIST ERROR> Buffer does not contain an VARN list"},
    {ERROR_WRONG_INDEX, L"<LIST ERROR> List index out of bounds"},
    {ERROR_UNKNOWN_TYPE, L"<LIST ERROR> Incorrect list format, unsupported type for VARNList"},
    {ERROR_UNKNOWN_ARG, L"<LIST ERROR> Cannot write argument in list: unknown list type detected"},
    {ERROR_END_OF_LIST, L"<LIST ERROR> List index out of bounds: End of list"},
    {ERROR_COMP_DOUBLE,
     L"<LIST ERROR> Cannot embed an VARNList with Compact Double enabled into an VARNList with Compact Double "
     L"disabled"},
    {ERROR_MESSAGE_TYPE, L"<COMMUNICATION ERROR> Unknown Message type"},
    {ERROR_MESSAGE_INVALID, L"<COMMUNICATION ERROR> Invalid Message received"},
    {ERROR_MESSAGE_SEQ, L"<COMMUNICATION ERROR> Message out of order"},
    {ERROR_MESSAGE_TOO_LARGE, L"<COMMUNICATION ERROR> Message too large"},
    {ERROR_BUFFER_TOO_SMALL, L"<BUFFER ERROR> Buffer overflowed, buffer size too small"},
    {ERROR_MEMORY_NREALLOC, L"<BUFFER ERROR> Memory can not be reallocated, see used constructor"},
};

}  // namespace

TEST(CoreException, EveryCodeCarriesItsFixedText) {
    // The count catches a row added or removed without updating the expected number.
    ASSERT_EQ(std::size(kFixedTexts), 40u);
    for (const FixedText& row : kFixedTexts) {
        CoreException e(row.code);
        EXPECT_EQ(e.code(), row.code);
        EXPECT_EQ(e.wwhat(), row.text) << "code " << row.code;
    }
}

TEST(CoreException, ConstructorsBuildTheirMessages) {
    // Each row builds an exception and states its expected code and full wide message.
    struct Case {
        CoreException e;
        ErrorCode code;
        std::wstring message;
    };
    // With a code and details, the message is the fixed text plus "; Details: " and the details.
    // Narrow details are widened one byte per character of the same value, as the "\xe9" row
    // shows. Unknown code 1500 gets the general text but keeps its own code. A message with no
    // code uses ERROR_GENERAL and the message as it is.
    const Case cases[] = {
        {CoreException(), ERROR_GENERAL, L""},
        {CoreException(ERROR_DECIMAL_OVERFLOW, std::wstring(L"x")), ERROR_DECIMAL_OVERFLOW,
         L"<DATA ERROR> Decimal out of range; Details: x"},
        {CoreException(ERROR_NUM, std::string("caf\xe9")), ERROR_NUM, L"<DATA ERROR> Invalid number; Details: caf\u00e9"},
        {CoreException(static_cast<ErrorCode>(1500)), static_cast<ErrorCode>(1500), L"<GENERAL ERROR> General error"},
        {CoreException(static_cast<ErrorCode>(1500), std::wstring(L"d")), static_cast<ErrorCode>(1500),
         L"<GENERAL ERROR> General error; Details: d"},
        {CoreException("Invalid argument type"), ERROR_GENERAL, L"Invalid argument type"},
        {CoreException(std::string("\xff")), ERROR_GENERAL, L"\u00ff"},
        {CoreException(std::wstring(L"wide \u0100")), ERROR_GENERAL, L"wide \u0100"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.code(), c.code);
        EXPECT_EQ(c.e.wwhat(), c.message);
        EXPECT_STREQ(c.e.what(), "");  // the narrow text is always empty
    }
}

// Both copy construction and assignment keep the code and the message.
TEST(CoreException, CopiesCarryBothFields) {
    CoreException original(ERROR_BAD_ARG, std::wstring(L"port"));
    CoreException copy(original);
    CoreException assigned;
    assigned = original;
    EXPECT_EQ(copy.code(), ERROR_BAD_ARG);
    EXPECT_EQ(assigned.wwhat(), original.wwhat());
}

TEST(CallFrame, CoreExceptionBecomesTheLastError) {
    // callFrame runs the lambda, and on a CoreException it returns the fallback given first (here
    // nullptr) and records the exception's code and text as the thread's last error.
    Variable* result = callFrame<Variable*>(nullptr, []() -> Variable* { throw CoreException(ERROR_NOT_LIST); });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(threadLastError().errorCode, ERROR_NOT_LIST);
    EXPECT_EQ(threadLastError().errorMessage, L"<LIST ERROR> Buffer does not contain an VARN list");
}

TEST(CallFrame, StandardExceptionIsWidenedByteByByteWithCode1001) {
    // An exception that is not a CoreException is recorded as ERROR_SYSTEM with its what() text,
    // and false is returned as the fallback.
    bool ok = callFrame<bool>(false, []() -> bool { throw std::out_of_range("bad \xc3\xa9 index"); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(threadLastError().errorCode, ERROR_SYSTEM);
    // Each byte becomes one character: the UTF-8 pair stays two characters.
    EXPECT_EQ(threadLastError().errorMessage, L"bad \u00c3\u00a9 index");
}

TEST(CallFrame, SuccessLeavesThePreviousErrorInPlace) {
    // A success does not clear the last error, so callers must look at the return value, not the
    // last error, to tell whether a call failed.
    callFrameVoid([] { throw CoreException(ERROR_EMPTY_ARG); });
    int value = callFrame<int>(-1, [] { return 7; });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(threadLastError().errorCode, ERROR_EMPTY_ARG);
    EXPECT_EQ(threadLastError().errorMessage, L"<ARGUMENT ERROR> Empty argument given");
}
