// Sessions of the reference server moving onto shared memory after login.
// The server is started with this build directory as its installation
// directory, so both sides use <build>/bin/libzbusshm.so.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Leftovers.h"
#include "ServerProcess.h"
#include "core/CoreException.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"
#include "transport/Device.h"
#include "transport/SharedMemorySocket.h"

using namespace pantu;
using pantu_test::ServerProcess;

namespace {

using pantu_test::leftovers;

std::unique_ptr<Connection> login(int port, const std::wstring& host = L"SHM|a|b|chan|x",
                                  const std::wstring& ns = L"PANTU", bool sharedMemory = false) {
    std::unique_ptr<Connection> c(Connection::createConnection());
    c->connect(host, port, ns, L"LedgerAdmin", L"Ledger7", 10, sharedMemory, L"", L"tcp", true, 0, L"");
    return c;
}

// A class method of Pantu.Diagnostics without arguments; the reader is left
// at its return value.
BufferReader* diagnostic(Connection& c, const char* method) {
    std::lock_guard<std::recursive_mutex> hold(c.getLock());
    BufferWriter* out = c.getOutStream()->wire;
    out->writeHeaderSysio(11);
    out->set(std::string("Pantu.Diagnostics"));
    out->set(std::string(method));
    out->set(0L);
    const int seq = c.getNewSequenceNumber();
    c.getOutStream()->send(seq);
    c.getInStream()->readMessageSysio(seq, 0);
    return c.getInStream()->wire;
}

// A library built with ThreadSanitizer cannot be loaded into the server's
// Python (its runtime must be there from the start): tests that need the
// server to offer channels do not run in such a build.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_SERVER_CHANNELS() GTEST_SKIP() << "the server cannot load a ThreadSanitizer library"
#else
#define SKIP_WITHOUT_SERVER_CHANNELS() (void)0
#endif

class Switch : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_SERVER_CHANNELS(); }
    static void SetUpTestSuite() { s_server = new ServerProcess({"--install-dir", PANTU_BINARY_DIR}); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    static ServerProcess* s_server;
};
ServerProcess* Switch::s_server = nullptr;

}  // namespace

// Named and unnamed channels, asked for by host string or by the flag.
TEST_F(Switch, EveryMessageAfterLoginTravelsThroughSharedMemory) {
    const std::pair<std::wstring, bool> asks[] = {
        {L"SHM|a|b|chan|x", false}, {L"SHM|||||", false}, {L"127.0.0.1", true}};
    for (const auto& [host, flag] : asks) {
        const std::string shown(host.begin(), host.end());
        auto c = login(s_server->port(), host, L"PANTU", flag);
        ASSERT_TRUE(c->isUsingSharedMemory()) << shown;
        EXPECT_NE(dynamic_cast<SharedMemorySocket*>(c->getDevice()->getSocket()), nullptr);
        for (int i = 0; i < 5; ++i) c->commit();
        EXPECT_EQ(diagnostic(*c, "Transport")->getWideString(), L"shm");
        const int64_t requests = diagnostic(*c, "RequestCount")->getInt();
        const int64_t overShm = diagnostic(*c, "SharedMemoryMessages")->getInt();
        // Handshake and login went over TCP; everything after them (the last
        // diagnostic included) over shared memory.
        EXPECT_EQ(requests, 2 + 5 + 2) << shown;
        EXPECT_EQ(overShm, requests - 2 + 1) << shown;
        EXPECT_TRUE(leftovers().empty());
        c->disconnect();
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(Switch, ABigReplyAndManySessionsAtOnceStayIntact) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto c = login(s_server->port(), L"SHM|a|b|chan" + std::to_wstring(t) + L"|x");
            if (!c->isUsingSharedMemory()) return;
            // A reply far larger than the ring: a 3 MB text built by the server.
            BufferReader* r = nullptr;
            {
                std::lock_guard<std::recursive_mutex> hold(c->getLock());
                BufferWriter* out = c->getOutStream()->wire;
                out->writeHeaderSysio(11);
                out->set(std::string("Pantu.Diagnostics"));
                out->set(std::string("Query"));
                out->set(1L);
                out->set(std::string("select hex(zeroblob(1500000))"));
                const int seq = c->getNewSequenceNumber();
                c->getOutStream()->send(seq);
                c->getInStream()->readMessageSysio(seq, 0);
                r = c->getInStream()->wire;
                const std::wstring text = r->getWideString();
                if (text.size() == 3000000 && text.find_first_not_of(L'0') == std::wstring::npos) ++good;
            }
            c->disconnect();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 4);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Switch, AMidReplyCloseOverSharedMemoryIsAClearReceiveError) {
    auto c = login(s_server->port(), L"SHM|a|b|chan|x", L"PANTU;fault=close-mid-reply@TC");
    ASSERT_TRUE(c->isUsingSharedMemory());
    try {
        c->commit();
        FAIL() << "commit succeeded";
    } catch (const CoreException& e) {
        EXPECT_NE(e.wwhat().find(L"Failed to read from shared memory."), std::wstring::npos);
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST(SwitchFallback, AServerWithoutTheLibraryKeepsTheSessionOnTcp) {
    ServerProcess server({"--install-dir", "/nonexistent/pantu"});
    auto c = login(server.port());
    EXPECT_FALSE(c->isUsingSharedMemory());
    c->commit();
    EXPECT_EQ(diagnostic(*c, "Transport")->getWideString(), L"tcp");
    EXPECT_EQ(diagnostic(*c, "SharedMemoryMessages")->getInt(), 0);
    // A plain host name never asks for the channel.
    ServerProcess offering({"--install-dir", PANTU_BINARY_DIR});
    auto plain = login(offering.port(), L"127.0.0.1");
    EXPECT_FALSE(plain->isUsingSharedMemory());
    EXPECT_EQ(diagnostic(*plain, "Transport")->getWideString(), L"tcp");
    EXPECT_TRUE(leftovers().empty());
}

// The server process dies while the client waits for a reply on the channel:
// the wait ends with a receive error instead of hanging.
TEST(SwitchFallback, TheServerDyingMidRequestGivesAReceiveErrorNotAHang) {
    SKIP_WITHOUT_SERVER_CHANNELS();
    ServerProcess server({"--install-dir", PANTU_BINARY_DIR});
    auto c = login(server.port(), L"SHM|a|b|chan|x", L"PANTU;fault=delay:5000@TC");
    ASSERT_TRUE(c->isUsingSharedMemory());
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(server.pid(), SIGKILL);
    });
    try {
        c->commit();
        ADD_FAILURE() << "commit succeeded";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), ERROR_FAILED_TO_RECEIVE);
        EXPECT_NE(e.wwhat().find(L"Failed to read from shared memory."), std::wstring::npos);
    }
    killer.join();
    EXPECT_TRUE(leftovers().empty());
}

// A client that crashes on the channel leaves nothing behind, and the server
// goes on serving others.
TEST(SwitchFallback, AClientCrashLeavesNothingBehind) {
    SKIP_WITHOUT_SERVER_CHANNELS();
    ServerProcess server({"--install-dir", PANTU_BINARY_DIR});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            auto c = login(server.port());
            if (!c->isUsingSharedMemory()) ::_exit(2);
            c->commit();
        } catch (...) {
            ::_exit(3);
        }
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    auto c = login(server.port());
    EXPECT_TRUE(c->isUsingSharedMemory());
    c->commit();
    EXPECT_TRUE(leftovers().empty());
}

namespace {

// Stops a server process until the holder goes (the server then finishes
// whatever it was doing and can be shut down as usual).
class Stopped {
public:
    // Returns once every thread of the process has stopped: the signal
    // itself only asks for it.
    explicit Stopped(pid_t pid) : m_pid(pid) {
        ::kill(m_pid, SIGSTOP);
        for (int i = 0; i < 500 && !allStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Stopped() { ::kill(m_pid, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    bool allStopped() const {
        const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr) return false;
        bool stopped = true;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the command name in parentheses.
            const size_t close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') stopped = false;
        }
        ::closedir(dir);
        return stopped;
    }

    pid_t m_pid;
};

// The failure of `call`, run in its own thread. Should the call still wait
// after a minute (the fault under test), the server is let go so that the
// call ends and the test fails instead of hanging.
template <typename F>
std::optional<CoreException> failureWithin(pid_t server, F call) {
    std::optional<CoreException> failure;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        try {
            call();
        } catch (const CoreException& e) {
            failure = e;
        }
        done = true;
    });
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
        ADD_FAILURE() << "the call still waits on the stopped server";
        ::kill(server, SIGCONT);
    }
    caller.join();
    return failure;
}

}  // namespace

// The time-out the host sets (SET_TIMEOUT) bounds the wait for a reply over
// the channel as it does over a socket: a stopped server cannot hold the
// caller without end.
TEST(SwitchFallback, TheTimeOutBoundsAWaitOnAStoppedServer) {
    SKIP_WITHOUT_SERVER_CHANNELS();
    ServerProcess server({"--install-dir", PANTU_BINARY_DIR});
    auto c = login(server.port());
    ASSERT_TRUE(c->isUsingSharedMemory());
    c->commit();
    c->getDevice()->setTimeout(1);
    std::optional<CoreException> failure;
    {
        Stopped stopped(server.pid());
        failure = failureWithin(server.pid(), [&] { c->commit(); });
    }
    ASSERT_TRUE(failure.has_value()) << "commit succeeded";
    EXPECT_EQ(failure->code(), ERROR_FAILED_TO_RECEIVE);
    EXPECT_NE(failure->wwhat().find(L"Error code: 110 Error message: Timeout"), std::wstring::npos);
    EXPECT_TRUE(c->isClosed());  // the reply may still come: the session cannot go on
}

// A close from another thread ends a wait on the channel at once.
TEST(SwitchFallback, ACloseEndsAWaitOnTheChannel) {
    SKIP_WITHOUT_SERVER_CHANNELS();
    ServerProcess server({"--install-dir", PANTU_BINARY_DIR});
    auto c = login(server.port());
    ASSERT_TRUE(c->isUsingSharedMemory());
    std::optional<CoreException> failure;
    {
        Stopped stopped(server.pid());
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            c->close();
        });
        failure = failureWithin(server.pid(), [&] { c->commit(); });
        closer.join();
    }
    ASSERT_TRUE(failure.has_value()) << "commit succeeded";
    EXPECT_EQ(failure->code(), ERROR_CONNECTION_CLOSED);
    EXPECT_TRUE(c->isClosed());
    EXPECT_TRUE(leftovers().empty());
}
