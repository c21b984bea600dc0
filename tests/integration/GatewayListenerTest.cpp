// The gateway server's listener against peers that do not play fair: silent
// sockets by the dozen, peers that never speak, peers from an address the
// host did not allow. The real server must still be served.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "GatewayHarness.h"
#include "TestHost.h"
#include "pantucore.h"

using pantu_test::GatewayHarness;
using pantu_test::TestHost;

namespace {

const std::string kConnected = R"({"connect": [67, 67, 0, "LedgerGate"]})";
const std::string kPing = R"({"ping": "LedgerGate"})";
const char* const kPhrase = "5EC2E7A11C0FFEE5";

class GatewayListener : public ::testing::Test {
protected:
    void SetUp() override {
        clearEnvironment();
        TestHost::instance().reset();
    }
    void TearDown() override { clearEnvironment(); }
    static void clearEnvironment() {
        for (const char* name : {"VARN_GATEWAY_PASSPHRASE", "VARN_GATEWAY_NO_PASSPHRASE", "VARN_GATEWAY_MAX_SESSIONS",
                                 "VARN_GATEWAY_AUTH_TIMEOUT", "VARN_GATEWAY_LOGIN_TIMEOUT", "VARN_GATEWAY_STOP_WAIT"})
            unsetenv(name);
    }
};

// The link closes with nothing sent. The receive time-out only keeps a
// broken gateway from hanging the test.
bool closedUnanswered(int s) {
    timeval limit{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    return ::recv(s, &byte, 1, 0) == 0;
}

TEST_F(GatewayListener, SilentPeersDoNotTurnTheServerAway) {
    setenv("VARN_GATEWAY_PASSPHRASE", kPhrase, 1);
    GatewayHarness gateway;
    // More silent sockets than there are session slots (64 by default).
    std::vector<int> silent;
    for (int i = 0; i < 80; ++i) {
        int s = GatewayHarness::connectTo(gateway.port());
        ASSERT_GE(s, 0);
        silent.push_back(s);
    }
    // While they are all open, the server with the passphrase is served,
    // twice at once.
    std::vector<std::string> second;
    std::thread other([&] { second = gateway.run(R"([{"op": "ping"}])", std::string("--passphrase ") + kPhrase); });
    EXPECT_EQ(gateway.run(R"([{"op": "ping"}])", std::string("--passphrase ") + kPhrase),
              (std::vector<std::string>{kConnected, kPing}));
    other.join();
    EXPECT_EQ(second, (std::vector<std::string>{kConnected, kPing}));
    // Every silent peer is dropped in time, unanswered.
    for (int s : silent) {
        EXPECT_TRUE(closedUnanswered(s));
        ::close(s);
    }
    gateway.stop();
    EXPECT_TRUE(gateway.result());
    // The host heard only of the three peers that authenticated (two pings
    // and the stop).
    EXPECT_EQ(TestHost::instance().calls(pantu::INITIALIZE_THREAD), 3);
}

TEST_F(GatewayListener, APeerThatNeverSpeaksIsDroppedWhateverTheLoginTimeout) {
    setenv("VARN_GATEWAY_NO_PASSPHRASE", "1", 1);
    setenv("VARN_GATEWAY_LOGIN_TIMEOUT", "0", 1);  // sessions may idle before CONNECT
    setenv("VARN_GATEWAY_AUTH_TIMEOUT", "1", 1);
    GatewayHarness gateway;
    int silent = GatewayHarness::connectTo(gateway.port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(closedUnanswered(silent));
    ::close(silent);
    // One that has spoken may idle past the first message's deadline.
    EXPECT_EQ(gateway.run(R"([{"op": "sleep", "seconds": 1.5}, {"op": "ping"}])"),
              (std::vector<std::string>{kConnected, R"({"slept": 1.5})", kPing}));
    gateway.stop();
    EXPECT_TRUE(gateway.result());
    // The silent peer never reached the host.
    EXPECT_EQ(TestHost::instance().calls(pantu::INITIALIZE_THREAD), 2);
}

TEST_F(GatewayListener, TheWaitForTheFirstMessageIsChecked) {
    setenv("VARN_GATEWAY_PASSPHRASE", kPhrase, 1);
    for (const char* bad : {"0", "61", "soon"}) {
        setenv("VARN_GATEWAY_AUTH_TIMEOUT", bad, 1);
        EXPECT_FALSE(pantucore_startGatewayServer(reinterpret_cast<void*>(&TestHost::callback), 4000, nullptr,
                                                  L"LedgerGate", L"127.0.0.1", nullptr));
        std::wstring message = pantucore_getLastError()->errorMessage;
        EXPECT_NE(message.find(L"invalid VARN_GATEWAY_AUTH_TIMEOUT: "), std::wstring::npos) << bad;
    }
}

// The gateway allows one address that is not this machine's: it listens on
// every interface and serves that peer only, so this test's own connection,
// from the loopback address, is closed unserved even with the right
// passphrase. The gateway runs in a child process, killed at the end.
TEST_F(GatewayListener, PeersFromOtherAddressesAreRefused) {
    setenv("VARN_GATEWAY_PASSPHRASE", kPhrase, 1);
    const int port = GatewayHarness::freePort();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pantucore_startGatewayServer(reinterpret_cast<void*>(&TestHost::callback), port, nullptr, L"LedgerGate",
                                     L"10.1.2.3", nullptr);
        _exit(3);  // could not listen
    }
    const std::vector<std::string> lines =
        GatewayHarness::runOnceListening(port, R"([{"op": "ping"}])", std::string("--passphrase ") + kPhrase);
    // Closed unserved (as a reset when the passphrase was left unread).
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("{\"closed\": ", 0), 0u) << lines[0];
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the gateway ended";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

}  // namespace
