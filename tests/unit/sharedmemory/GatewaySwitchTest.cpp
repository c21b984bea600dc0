// Gateway sessions moving onto shared memory: the reference server's gateway
// side asks for it in CONNECT with an installation directory, offers a
// channel, and counts the messages it read over it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "GatewayHarness.h"
#include "Leftovers.h"
#include "TestHost.h"
#include "pantucore.h"

using pantu_test::GatewayHarness;
using pantu_test::leftovers;
using pantu_test::TestHost;

namespace {

#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_SERVER_CHANNELS() GTEST_SKIP() << "the server cannot load a ThreadSanitizer library"
#else
#define SKIP_WITHOUT_SERVER_CHANNELS() (void)0
#endif

const std::string kAskShm = std::string("--install-dir ") + PANTU_BINARY_DIR;

// A directory of this test's own with `bin/libzbusshm.so` copied from the
// build at `mode`, or without the library when `mode` is 0.
std::string installDir(const char* tag, mode_t mode) {
    std::string dir = std::string(PANTU_BINARY_DIR) + "/gwshm-" + tag;
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/bin").c_str(), 0700);
    std::string lib = dir + "/bin/libzbusshm.so";
    ::unlink(lib.c_str());
    if (mode != 0) {
        std::ifstream from(std::string(PANTU_BINARY_DIR) + "/bin/libzbusshm.so", std::ios::binary);
        std::ofstream(lib, std::ios::binary) << from.rdbuf();
        ::chmod(lib.c_str(), mode);
    }
    return dir;
}

class GatewayShm : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SERVER_CHANNELS();
        unsetenv("VARN_GATEWAY_PASSPHRASE");
        TestHost::instance().reset();
#if defined(__SANITIZE_ADDRESS__)
        // The client's Python loads the instrumented channel library, which
        // the runtime allows only without its link-order check; this
        // process read its own options at start, so only children see these.
        const char* options = std::getenv("ASAN_OPTIONS");
        m_asanOptions = options ? options : "";
        m_hadAsanOptions = options != nullptr;
        setenv("ASAN_OPTIONS", (m_asanOptions + (m_asanOptions.empty() ? "" : ":") +
                                "verify_asan_link_order=0:detect_leaks=0").c_str(), 1);
#endif
    }
    void TearDown() override {
#if defined(__SANITIZE_ADDRESS__)
        if (m_hadAsanOptions) setenv("ASAN_OPTIONS", m_asanOptions.c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
#endif
    }
    std::string m_asanOptions;
    bool m_hadAsanOptions = false;
};

}  // namespace

// The session switches after CONNECT; host calls, the gateway's own request
// for a new server reference, and the replies all travel over the channel.
TEST_F(GatewayShm, SessionMovesToTheChannelAndServesHostCalls) {
    GatewayHarness gateway;
    for (const std::string& options : {kAskShm, kAskShm + " --shm-host 'SHM|a|b|ledgerchan|x'",
                                       kAskShm + " --shm-host 'SHM|||||'"}) {
        std::vector<std::string> lines = gateway.run(
            R"([{"op": "ping"},
                {"op": "construct", "oref": 5, "class": "Demo.Sailor", "args": ["Ada", "36"]},
                {"op": "method", "scope": "5@Demo.Sailor", "name": "Add3", "args": ["1", 2, "39"]},
                {"op": "method", "scope": "Demo.Sailor", "name": "Make", "args": ["Cy"]},
                {"op": "echo", "times": 20},
                {"op": "transport"},
                {"op": "method", "scope": "5@Demo.Sailor", "name": "Greet", "args": ["Bo"], "release": [1000]},
                {"op": "connect", "install_dir": ")" + std::string(PANTU_BINARY_DIR) + R"("},
                {"op": "ping"},
                {"op": "transport"},
                {"op": "disconnect"}])",
            options);
        const std::vector<std::string> expected = {
            R"({"connect": [67, 67, 1, "LedgerGate"]})",
            R"({"ping": "LedgerGate"})",
            R"({"items": ["end", "undef", "undef"], "type": "YA"})",
            R"({"items": ["value", 42, "end", "undef", "undef"], "type": "YU"})",
            R"({"items": ["object", {"oref": "1000"}, "end", "undef", "undef"], "type": "YU"})",
            R"({"echo": 20})",
            // ping, construct, Add3, Make (its new-reference request and its
            // reply) and 20 echoes: 25 messages read over the channel.
            R"({"messages": 25, "transport": "shm"})",
            R"({"items": ["value", "Hello, Bo, I am Ada", "end", "undef", "undef"], "type": "YU"})",
            // A second CONNECT keeps the session on its channel.
            R"({"connect": [67, 67, 1, "LedgerGate"]})",
            R"({"ping": "LedgerGate"})",
            R"({"messages": 28, "transport": "shm"})",
            R"({"items": [], "type": "Y4"})"};
        EXPECT_EQ(lines, expected) << options;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << options;
    }
}

// The gateway cannot or will not attach: the reply still says shared memory
// was asked for, and the session goes on over TCP once the server stops
// waiting for it.
TEST_F(GatewayShm, SessionStaysOnTcpWhenTheChannelCannotBeUsed) {
    struct Case {
        const char* what;
        std::string options;
    };
    const std::vector<Case> cases = {
        {"no library in the directory", "--install-dir " + installDir("none", 0)},
        {"a library others could have written", "--install-dir " + installDir("writable", 0666) +
                                                     " --shm-accept-seconds 1"},
        {"a host string without a directory", "--shm-host 'SHM|a|b|ledgerchan|x'"},
    };
    GatewayHarness gateway;
    for (const Case& c : cases) {
        std::vector<std::string> lines = gateway.run(
            R"([{"op": "ping"}, {"op": "echo", "times": 3}, {"op": "transport"}, {"op": "disconnect"}])", c.options);
        const std::vector<std::string> expected = {R"({"connect": [67, 67, 1, "LedgerGate"]})",
                                                   R"({"ping": "LedgerGate"})", R"({"echo": 3})",
                                                   R"({"messages": 0, "transport": "tcp"})",
                                                   R"({"items": [], "type": "Y4"})"};
        EXPECT_EQ(lines, expected) << c.what;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

namespace {

using Bytes = std::vector<unsigned char>;

void element(Bytes& b, unsigned char type, const std::string& data) {
    b.push_back(static_cast<unsigned char>(data.size() + 2));
    b.push_back(type);
    b.insert(b.end(), data.begin(), data.end());
}

Bytes gatewayMessage(const char* type, unsigned count, const Bytes& body) {
    Bytes m = {static_cast<unsigned char>(body.size()), 0, 0, 0, static_cast<unsigned char>(count), 0, 0, 0, 0, 0, 0, 0,
               static_cast<unsigned char>(type[0]), static_cast<unsigned char>(type[1])};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// A CONNECT written by hand: Unicode server, job 7311, no modules, no output
// redirection, then the optional install directory and host string.
Bytes handMadeConnect(unsigned char version, const std::string& dir, const std::string& host) {
    Bytes body;
    element(body, 4, "");
    element(body, 4, "\x01");
    element(body, 1, "UTF-16");
    element(body, 1, "7311");
    element(body, 1, "LEDGER");
    element(body, 4, "");
    element(body, 4, "\x01");
    element(body, 4, "");
    element(body, 4, std::string(1, static_cast<char>(version)));
    element(body, 1, dir);
    element(body, 1, host);
    return gatewayMessage("Y0", 2, body);
}

Bytes readWholeMessage(int s) {
    Bytes m(14);
    size_t have = 0;
    while (have < m.size()) {
        ssize_t got = ::recv(s, m.data() + have, m.size() - have, 0);
        if (got <= 0) return m;
        have += static_cast<size_t>(got);
        if (have == 14) m.resize(14 + (m[0] | (m[1] << 8) | (m[2] << 16)));
    }
    return m;
}

}  // namespace

// The reply's bytes, and the session going on over its socket when no
// channel was offered however the gateway was asked.
TEST_F(GatewayShm, ConnectReplyBytesAndTcpWhenNothingWasOffered) {
    struct Case {
        const char* what;
        unsigned char version;
        std::string dir, host;
        Bytes replyBody;
    };
    const Bytes name = {12, 1, 'L', 'e', 'd', 'g', 'e', 'r', 'G', 'a', 't', 'e'};
    Bytes asked = {3, 4, 67, 3, 4, 67, 3, 4, 1};
    asked.insert(asked.end(), name.begin(), name.end());
    Bytes notAsked = {3, 4, 67, 3, 4, 67, 2, 4};
    notAsked.insert(notAsked.end(), name.begin(), name.end());
    const std::vector<Case> cases = {
        {"library there, no channel offered", 67, PANTU_BINARY_DIR, "", asked},
        {"no library in the directory", 67, installDir("bytes", 0), "", asked},
        {"host string only", 67, "", "SHM|a|b|ledgerchan|x", asked},
        {"host string of another kind", 67, "", "ledger.example|7264", notAsked},
        {"nothing asked", 67, "", "", notAsked},
        {"older server", 61, PANTU_BINARY_DIR, "", {3, 4, 61, 3, 4, 61, 3, 4, 1}},
        {"older server, nothing asked", 61, "", "", {3, 4, 61, 3, 4, 61}},
    };
    GatewayHarness gateway;
    for (const Case& c : cases) {
        int s = GatewayHarness::connectTo(gateway.port());
        ASSERT_GE(s, 0);
        Bytes request = handMadeConnect(c.version, c.dir, c.host);
        ASSERT_EQ(::send(s, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        EXPECT_EQ(readWholeMessage(s), gatewayMessage("Y0", 2, c.replyBody)) << c.what;
        Bytes ping = gatewayMessage("YQ", 4, {});
        ASSERT_EQ(::send(s, ping.data(), ping.size(), 0), static_cast<ssize_t>(ping.size()));
        EXPECT_EQ(readWholeMessage(s), gatewayMessage("YQ", 4, name)) << c.what;
        ::close(s);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Older servers learn of the switch from one integer after the versions; a
// server that asks for nothing is told 0.
TEST_F(GatewayShm, ReplyFlagFollowsTheRequestAndVersion) {
    GatewayHarness gateway;
    EXPECT_EQ(gateway.run(R"([{"op": "transport"}])", "")[0], R"({"connect": [67, 67, 0, "LedgerGate"]})");
    const std::string dir = installDir("old", 0);
    std::vector<std::string> old = gateway.run(R"([{"op": "connect", "version": 61},
                                                  {"op": "connect", "version": 61, "install_dir": ")" +
                                                   dir + R"("}, {"op": "ping"}])",
                                               "--no-connect");
    const std::vector<std::string> expected = {R"({"connect": [61, 61]})", R"({"connect": [61, 61, 1]})",
                                               R"({"ping": "LedgerGate"})"};
    EXPECT_EQ(old, expected);
}

// The server's side dies without closing while on the channel: the gateway
// ends that session, nothing is left in /dev/shm, and the next session works.
TEST_F(GatewayShm, ServerSideDyingLeavesNothingBehind) {
    GatewayHarness gateway;
    std::vector<std::string> lines =
        gateway.run(R"([{"op": "echo", "times": 2}, {"op": "transport"}, {"op": "die"}])", kAskShm);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], R"({"messages": 2, "transport": "shm"})");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    lines = gateway.run(R"([{"op": "ping"}, {"op": "transport"}])", kAskShm);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"ping": "LedgerGate"})");
    EXPECT_EQ(lines[2], R"({"messages": 1, "transport": "shm"})");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The gateway's process dies without closing while its session is on the
// channel: the server's side sees the session end and nothing is left in
// /dev/shm.
TEST_F(GatewayShm, GatewayProcessDyingLeavesNothingBehind) {
    const int port = GatewayHarness::freePort();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pantucore_startGatewayServer(reinterpret_cast<void*>(&TestHost::callback), port, nullptr, L"LedgerGate",
                                     L"127.0.0.1", nullptr);
        ::_exit(0);
    }
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
        int s = GatewayHarness::connectTo(port);
        listening = s >= 0;
        if (listening) ::close(s);
        else ::usleep(20000);
    }
    ASSERT_TRUE(listening);
    const std::string killed = std::string(PANTU_BINARY_DIR) + "/gwshm-killed";
    ::unlink(killed.c_str());
    const std::string command = std::string("cd ") + PANTU_SOURCE_DIR +
                                " && python3 -m server.gateway_client --port " + std::to_string(port) + " " + kAskShm +
                                R"( '[{"op": "echo", "times": 2}, {"op": "transport"}, {"op": "await", "path": ")" +
                                killed + R"("}, {"op": "ping"}]')";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        lines.emplace_back(buffer);
        lines.back().pop_back();
        if (lines.size() == 3) {  // on the channel: end the gateway as a crash would
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            std::ofstream(killed) << "x";
        }
    }
    ::pclose(pipe);
    if (lines.size() < 3) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], R"({"messages": 2, "transport": "shm"})");
    EXPECT_EQ(lines[3], R"({"await": "done"})");
    EXPECT_EQ(lines[4].rfind(R"({"closed": )", 0), 0u) << lines[4];
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}
