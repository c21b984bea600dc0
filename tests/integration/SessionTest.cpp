// Sessions against the reference server, through the public header only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TestCalls.h"
#include "pantucore.h"

using namespace pantu;
using pantu_test::ServerProcess;

namespace {

using pantu_test::Owned;

// The arguments of one connect attempt. The defaults form a login the shared server accepts, so
// each case below changes only the field it probes, and a refusal can be traced to that field.
struct Login {
    std::wstring host = L"127.0.0.1";
    std::wstring ns = L"PANTU";
    std::wstring user = L"LedgerAdmin";
    std::wstring password = L"Ledger7";
    int timeout = 10;
    const wchar_t* logfile = nullptr;
    const wchar_t* sslconfig = L"tcp";
    bool autoCommit = true;
    const wchar_t* features = nullptr;
};

// Passes the login's fields in the order pantucore_createConnection takes them; the plain false
// and 0 arguments are the same for every call in this file. A null result means the connect
// failed, and the reason is then read through lastCode and lastMessage.
CoreObject* connectTo(int port, const Login& login = Login()) {
    return pantucore_createConnection(nullptr, login.host.c_str(), port, login.ns.c_str(), login.user.c_str(),
                                      login.password.c_str(), login.timeout, false, login.logfile, login.sslconfig,
                                      login.autoCommit, 0, login.features);
}

// The reply is held in Owned, so the temporary inside each EXPECT lives until the end of that full
// expression. A null reply stays null, and the tests compare it with nullptr to see that a request
// was refused.
Owned ask(CoreObject* connection, VARNConnectionCode code, Variable* value = nullptr) {
    return Owned(pantucore_executeVARNConnection(connection, code, value));
}

using pantu_test::lastMessage;
using pantu_test::lastShown;
// Reads the error the library recorded. The tests call it right after a call that returned null.
ErrorCode lastCode() { return pantucore_getLastError()->errorCode; }

// One server process serves the whole suite. It is started before the first test and stopped after
// the last, so every test shares its port and database. Tests that need a server started with
// other arguments belong to SessionFaults and start their own ServerProcess.
class Session : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new ServerProcess(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    // A session on the shared server whose connection misbehaves as `fault`
    // says (the server reads it from the namespace).
    static CoreObject* connectWithFault(const std::wstring& fault) {
        Login login;
        // The fault rides after a semicolon in the namespace. For example, L"close-mid-reply@TC"
        // becomes "PANTU;fault=close-mid-reply@TC". Every other field keeps its default.
        login.ns = L"PANTU;fault=" + fault;
        return connectTo(s_server->port(), login);
    }
    static ServerProcess* s_server;
};
// The pointer is not declared inline in the class, so it needs this one definition outside it.
ServerProcess* Session::s_server = nullptr;

}  // namespace

// Each query answered after login must echo the login's own arguments: host, port, namespace,
// timeout 10 and auto-commit on. The test then switches auto-commit off, disconnects and checks
// that later requests fail at sending.
TEST_F(Session, LoginAnswersEveryConnectionQuery) {
    CoreObject* c = connectTo(s_server->port());
    ASSERT_NE(c, nullptr) << lastMessage();

    EXPECT_EQ(ask(c, VARNConnectionCode::GET_HOSTNAME)->get_wstring(), L"127.0.0.1");
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_PORT)->get_int64(), s_server->port());
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_NAMESPACE)->get_wstring(), L"PANTU");
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_TIMEOUT)->get_int64(), 10);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_SHAREDMEMORY)->get_int64(), 0);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_LOGFILE)->get_wstring(), L"");
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_PROTOCOL_VERSION)->get_int64(), 67);
    std::wstring version = ask(c, VARNConnectionCode::GET_SERVER_VERSION)->get_wstring();
    EXPECT_NE(version.find(L"Version 2.1.0"), std::wstring::npos) << version;
    EXPECT_EQ(version.find(L'|'), std::wstring::npos);  // the installation directory is split off
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_SERVER_IS_UNICODE)->get_int64(), 1);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_SERVER_LOCALE)->get_int64(), Unicode);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_COMPACT_DOUBLE)->get_int64(), 1);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_IS_USING_SHM)->get_int64(), 0);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_IS_CLOSED)->get_int64(), 0);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_AUTO_COMMIT)->get_int64(), 1);
    EXPECT_EQ(ask(c, VARNConnectionCode::TO_STRING)->get_wstring(),
              L"Connection {\n\thost: 127.0.0.1,\n\tport: " + std::to_wstring(s_server->port()) +
                  L",\n\tns: PANTU,\n\ttimeout: 10,\n\tlogfile: }\n");
    EXPECT_EQ(ask(c, VARNConnectionCode::DUMP_PROXY_MAPS)->get_wstring(),
              L"NetRemoteObjectMap:\nVARNObjectMap:\nPendingReleaseList:");
    EXPECT_EQ(ask(c, static_cast<VARNConnectionCode>(23)), nullptr);

    Owned three(Variable::new_integer(3));
    EXPECT_EQ(ask(c, VARNConnectionCode::SET_TIMEOUT, three.get())->get_int64(), -1);  // none after login
    Owned off(Variable::new_bool(false));
    // SET_AUTO_COMMIT replies with an empty value. The next line confirms that the switch took
    // effect.
    EXPECT_EQ(ask(c, VARNConnectionCode::SET_AUTO_COMMIT, off.get())->get_type(), Variable::NONE);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_AUTO_COMMIT)->get_int64(), 0);
    // With auto-commit off, COMMIT and ROLLBACK both succeed with an empty value. lastMessage is
    // streamed only to explain a failure.
    EXPECT_EQ(ask(c, VARNConnectionCode::COMMIT)->get_type(), Variable::NONE) << lastMessage();
    EXPECT_EQ(ask(c, VARNConnectionCode::ROLLBACK)->get_type(), Variable::NONE) << lastMessage();
    EXPECT_EQ(ask(c, VARNConnectionCode::CHECK_XDBC_INITIALIZATION)->get_type(), Variable::NONE);
    EXPECT_EQ(ask(c, VARNConnectionCode::DISCONNECT)->get_type(), Variable::NONE);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_IS_CLOSED)->get_int64(), 1);
    // A closed connection refuses to send at all.
    EXPECT_EQ(ask(c, VARNConnectionCode::COMMIT), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_SEND);
    EXPECT_EQ(lastMessage(), L"<COMMUNICATION LINK ERROR> Failed to send message; Details: Connection closed.");
    pantucore_decrementReferenceCount(c);
}

// Each case changes one field of a default Login, or the port. The message is matched as a
// substring, so surrounding text added by the library does not matter.
TEST_F(Session, RefusedLoginsReportWhy) {
    struct Case {
        const char* name;
        Login login;
        int port;
        ErrorCode code;
        std::wstring message;  // a part of the message
    };
    Login wrongPassword;
    wrongPassword.password = L"wrong";
    Login emptyNamespace;
    emptyNamespace.ns = L"";
    Login emptyHost;
    emptyHost.host = L"";
    Login unknownNamespace;
    unknownNamespace.ns = L"NOSUCH";
    Login negativeTimeout;
    negativeTimeout.timeout = -1;
    Login badFeatures;
    badFeatures.features = L"+2";
    const int port = s_server->port();
    const Case cases[] = {
        {"wrong password", wrongPassword, port, ERROR_FAILED_TO_CONNECT, L"Access Denied"},
        {"unknown namespace", unknownNamespace, port, ERROR_FAILED_TO_CONNECT, L"Namespace NOSUCH does not exist"},
        {"port 0", Login(), 0, ERROR_BAD_ARG, L"invalid port: port should be >= 0 and < 65535"},
        {"port 65536", Login(), 65536, ERROR_BAD_ARG, L"invalid port: port should be >= 0 and < 65535"},
        {"empty namespace", emptyNamespace, port, ERROR_EMPTY_ARG, L"invalid namespace : non-empty string required"},
        {"empty host", emptyHost, port, ERROR_EMPTY_ARG, L"invalid hostname : non-empty string required"},
        {"negative timeout", negativeTimeout, port, ERROR_BAD_ARG, L"Invalid timeout: timeout should be 0 or greater"},
        {"feature bits", badFeatures, port, ERROR_BAD_ARG, L"Invalid Feature Option request: +2"},
    };
    // Every case must yield a null connection, its own error code and its message fragment. The
    // case name labels any failed expectation.
    for (const Case& c : cases) {
        EXPECT_EQ(connectTo(c.port, c.login), nullptr) << c.name;
        EXPECT_EQ(lastCode(), c.code) << c.name;
        EXPECT_NE(lastMessage().find(c.message), std::wstring::npos) << c.name << ": " << lastShown();
    }
}

// SessionFaults tests start a private server because the fault is a server argument. As a server
// argument it would affect every session of a shared one. The local ServerProcess stops that
// server when the test ends.
TEST(SessionFaults, TooOldAServerIsRefused) {
    // A server started with an older protocol number must be refused at login with a compatibility
    // message.
    ServerProcess old({"--protocol", "60"});
    EXPECT_EQ(connectTo(old.port()), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_CONNECT);
    EXPECT_NE(lastMessage().find(L"VARN xDBC protocol is not compatible"), std::wstring::npos);
}

TEST(SessionFaults, GarbageHandshakeIsRefused) {
    ServerProcess garbage({"--fault", "garbage-handshake"});
    EXPECT_EQ(connectTo(garbage.port()), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_CONNECT);
}

TEST(SessionFaults, NobodyListening) {
    // A socket bound but not listening holds the port, so no other process
    // can start listening on it while the connection is refused.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is zero from the value-initialization above, so bind lets the kernel pick a free
    // loopback port. getsockname then writes the chosen port back into address.
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // The port comes back in network byte order, and ntohs turns it into the int that connectTo
    // expects.
    EXPECT_EQ(connectTo(ntohs(address.sin_port)), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_CONNECT);
    EXPECT_NE(lastMessage().find(L"Error code: 12111"), std::wstring::npos) << lastShown();
    ::close(held);
}

// With the chunk fault the server splits its replies. A string reply and a commit must still
// arrive whole.
TEST(SessionFaults, ChunkedRepliesAreJoined) {
    ServerProcess chunky({"--fault", "chunk:5@all"});
    CoreObject* c = connectTo(chunky.port());
    ASSERT_NE(c, nullptr) << lastMessage();
    EXPECT_NE(ask(c, VARNConnectionCode::GET_SERVER_VERSION)->get_wstring().find(L"Version"), std::wstring::npos);
    EXPECT_NE(ask(c, VARNConnectionCode::COMMIT), nullptr) << lastMessage();
    pantucore_decrementReferenceCount(c);
}

// Each case logs in with auto-commit off and a fault that makes the server refuse one request with
// a given SQLCODE. The library must return null and report ERROR_GENERAL with the server's code
// and text. It must also leave auto-commit unchanged and keep the session open.
TEST_F(Session, RefusedSessionRequestsFailWithTheServersCodeAndText) {
    struct Case {
        const wchar_t* fault;
        VARNConnectionCode request;
        const wchar_t* message;
        int sqlcode;
    };
    const Case cases[] = {
        {L"status:-400@TC", VARNConnectionCode::COMMIT, L"[SQLCODE: <-400>:<Injected failure -400>]", -400},
        {L"status:-400@TR", VARNConnectionCode::ROLLBACK, L"[SQLCODE: <-400>:<Injected failure -400>]", -400},
        {L"status:100@TC", VARNConnectionCode::COMMIT, L"[SQLCODE: <100>:<Injected failure 100>]", 100},
        {L"status:-1@TC", VARNConnectionCode::COMMIT, L"[SQLCODE: <-1>:<Injected failure -1>]", -1},
        // Switching auto-commit on commits; the switch has no reply, so the
        // commit goes first as a request that has one.
        {L"status:-110@TC", VARNConnectionCode::SET_AUTO_COMMIT, L"[SQLCODE: <-110>:<Injected failure -110>]", -110},
    };
    for (const Case& k : cases) {
        Login login;
        login.ns = std::wstring(L"PANTU;fault=") + k.fault;
        login.autoCommit = false;
        CoreObject* c = connectTo(s_server->port(), login);
        ASSERT_NE(c, nullptr) << lastMessage();
        // The SET_AUTO_COMMIT case uses this value to ask for auto-commit on. The COMMIT and
        // ROLLBACK cases send it along as well.
        Owned on(Variable::new_bool(true));
        EXPECT_EQ(ask(c, k.request, on.get()), nullptr) << "reported as success";
        EXPECT_EQ(lastCode(), ERROR_GENERAL);
        EXPECT_EQ(lastMessage(), k.message) << lastShown();
        EXPECT_EQ(pantucore_getLastError()->sqlcode, k.sqlcode);
        // A refused switch must leave auto-commit at its login value of 0.
        EXPECT_EQ(ask(c, VARNConnectionCode::GET_AUTO_COMMIT)->get_int64(), 0) << "switched although refused";
        // The reply was read whole: the session goes on.
        EXPECT_EQ(ask(c, VARNConnectionCode::GET_IS_CLOSED)->get_int64(), 0);
        pantucore_decrementReferenceCount(c);
    }
}

// With a limit of one session, the second connect is refused while the first is still open. The
// first connection is released only at the end, so it holds the single slot throughout.
TEST(SessionFaults, AServerAtItsSessionLimitSaysSo) {
    ServerProcess full({"--max-sessions", "1"});
    CoreObject* first = connectTo(full.port());
    ASSERT_NE(first, nullptr) << lastMessage();
    EXPECT_EQ(connectTo(full.port()), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_CONNECT);
    EXPECT_NE(lastMessage().find(L"[SQLCODE: <-1>:<Too many sessions: the server serves 1 at most>]"),
              std::wstring::npos)
        << lastShown();
    pantucore_decrementReferenceCount(first);
}

// A status fault injected into the handshake must surface as a connect failure. The failure
// carries the server's SQLCODE and text.
TEST(SessionFaults, ARefusedHandshakeFailsTheConnect) {
    ServerProcess refusing({"--fault", "status:-1@HS"});
    EXPECT_EQ(connectTo(refusing.port()), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_CONNECT);
    EXPECT_NE(lastMessage().find(L"[SQLCODE: <-1>:<Injected failure -1>]"), std::wstring::npos) << lastShown();
}

// The server drops the link partway through the commit reply. The receive fails and the connection
// marks itself closed. The next request then fails at sending rather than at receiving.
TEST_F(Session, ServerClosingMidReplyClosesTheConnection) {
    CoreObject* c = connectWithFault(L"close-mid-reply@TC");
    ASSERT_NE(c, nullptr) << lastMessage();
    EXPECT_EQ(ask(c, VARNConnectionCode::COMMIT), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_RECEIVE);
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_IS_CLOSED)->get_int64(), 1);
    EXPECT_EQ(ask(c, VARNConnectionCode::ROLLBACK), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_SEND);
    pantucore_decrementReferenceCount(c);
}

TEST_F(Session, WrongSequenceNumberIsASequenceError) {
    CoreObject* c = connectWithFault(L"wrong-seq@TC");
    ASSERT_NE(c, nullptr) << lastMessage();
    EXPECT_EQ(ask(c, VARNConnectionCode::COMMIT), nullptr);
    EXPECT_EQ(lastCode(), ERROR_MESSAGE_SEQ);
    // Login used 1 and 3, so the commit was 5 and the server answered 7.
    EXPECT_NE(lastMessage().find(L"Invalid Message Sequence Number: expected: 5 got: 7"), std::wstring::npos);
    // A sequence mismatch also leaves the connection closed.
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_IS_CLOSED)->get_int64(), 1);
    pantucore_decrementReferenceCount(c);
}

TEST_F(Session, ReceiveTimeOut) {
    CoreObject* c = connectWithFault(L"delay:3000@TC");
    ASSERT_NE(c, nullptr) << lastMessage();
    Owned one(Variable::new_integer(1));
    // The new timeout of 1 is shorter than the server's delay of 3000 on the commit reply. The
    // commit below therefore fails while waiting to receive. The reply to SET_TIMEOUT itself is
    // not checked.
    ask(c, VARNConnectionCode::SET_TIMEOUT, one.get());
    EXPECT_EQ(ask(c, VARNConnectionCode::COMMIT), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_RECEIVE);
    EXPECT_NE(lastMessage().find(L"Error code: 110 Error message: "), std::wstring::npos)
        << lastShown();
    pantucore_decrementReferenceCount(c);
}

// The server announces a reply length it does not back with data. The commit must end in a receive
// error, and the connection must still be releasable afterwards.
TEST_F(Session, LyingLengthCostsNoMemoryTheServerDidNotSend) {
    CoreObject* c = connectWithFault(L"oversized@TC");
    ASSERT_NE(c, nullptr) << lastMessage();
    EXPECT_EQ(ask(c, VARNConnectionCode::COMMIT), nullptr);
    EXPECT_EQ(lastCode(), ERROR_FAILED_TO_RECEIVE);
    pantucore_decrementReferenceCount(c);
}

// Eight threads make 250 calls each on one connection, alternating COMMIT on odd i and ROLLBACK on
// even i. Each thread counts its null replies in its own slot of failures, so no two threads write
// the same int. After the join, every slot must be zero and the connection still open.
TEST_F(Session, EightThreadsShareOneConnection) {
    CoreObject* c = connectTo(s_server->port());
    ASSERT_NE(c, nullptr) << lastMessage();
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([c, t, &failures] {
            for (int i = 0; i < 250; ++i) {
                Variable* r = pantucore_executeVARNConnection(c, (i % 2) ? VARNConnectionCode::COMMIT
                                                                         : VARNConnectionCode::ROLLBACK,
                                                              nullptr);
                if (r == nullptr) ++failures[t];
                // The raw reply is deleted directly instead of being wrapped in Owned. Deleting a
                // null pointer does nothing.
                delete r;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    EXPECT_EQ(ask(c, VARNConnectionCode::GET_IS_CLOSED)->get_int64(), 0);
    pantucore_decrementReferenceCount(c);
}
