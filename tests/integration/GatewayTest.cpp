// The gateway server driven by the reference server's gateway client, with
// TestHost as the host: every gateway code, the passphrase, shutdown, bad
// input and concurrent sessions. After every scenario each host object's
// reference count is back at 0 (the library released all it took).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "GatewayHarness.h"
#include "TemporaryFolder.h"
#include "TestHost.h"
#include "pantucore.h"

using pantu_test::GatewayHarness;
using pantu_test::makeTemporaryFolder;
using pantu_test::TestHost;

namespace {

using Case = std::pair<std::string, std::string>;  // step, expected client output

// The greeting the client prints first for every session that sends CONNECT. A CONNECT announcing
// version 70 gets exactly this line back, while version 63 is echoed as 63, so the line does not
// depend on the version the client offers.
const std::string kConnected = R"({"connect": [67, 67, 0, "LedgerGate"]})";

// Fixture for the gateway tests. Each test starts from a known environment, runs its sessions
// through GatewayHarness, and checks the TestHost's call counts and reference counts afterwards.
class Gateway : public ::testing::Test {
protected:
    void SetUp() override {
        clearEnvironment();
        // By default the gateway runs without a passphrase. Tests that need one set
        // VARN_GATEWAY_PASSPHRASE on top of this. The passphrase test shows the passphrase is
        // still enforced while this variable is also set.
        setenv("VARN_GATEWAY_NO_PASSPHRASE", "1", 1);
        // TestHost is one instance shared by the whole process. The exact call counts, object
        // lists and ranges asserted in each test rely on it being reset here.
        TestHost::instance().reset();
    }
    // Unsets the variables again so a failing test cannot leave settings behind for the next one.
    void TearDown() override { clearEnvironment(); }
    // Also used inside StartUpArgumentsAreChecked between cases. After it, the caller must restore
    // VARN_GATEWAY_NO_PASSPHRASE, because this clears that too.
    static void clearEnvironment() {
        for (const char* name : {"VARN_GATEWAY_PASSPHRASE", "VARN_GATEWAY_NO_PASSPHRASE", "VARN_GATEWAY_MAX_SESSIONS",
                                 "VARN_GATEWAY_LOGIN_TIMEOUT", "VARN_GATEWAY_SHUTDOWN_EXITS", "VARN_GATEWAY_STOP_WAIT"})
            unsetenv(name);
    }

    // Runs the steps in one session and compares every answer.
    static void expectSession(GatewayHarness& gateway, const std::vector<Case>& cases,
                              const std::string& options = "") {
        // Joins the steps into one JSON array. Two cases {"op":"ping"} and {"op":"echo"} become
        // "[{"op":"ping"}, {"op":"echo"}]", with no comma before the first.
        std::string steps = "[";
        for (size_t i = 0; i < cases.size(); ++i) steps += (i ? ", " : "") + cases[i].first;
        steps += "]";
        // The client runs the whole array in a single session, so state made by one step (an oref
        // constructed earlier) is visible to the later ones.
        std::vector<std::string> lines = gateway.run(steps, options);
        // One output line per step plus the CONNECT line the client prints first. Three cases must
        // give four lines. The steps are printed on failure to show which script broke.
        ASSERT_EQ(lines.size(), cases.size() + 1) << steps;
        EXPECT_EQ(lines[0], kConnected);
        for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i + 1], cases[i].second) << cases[i].first;
    }

    // Called after gateway.stop(), once every session has ended, so any reference still held by
    // the library shows up here.
    static void expectNoLeaks() {
        // Comparing against an empty vector, rather than checking empty(), makes a failure print
        // the leaked entries themselves.
        EXPECT_EQ(TestHost::instance().leaks(), std::vector<std::string>{});
        // Counts that went below zero mean an object was released more often than it was taken;
        // exactly zero is required.
        EXPECT_EQ(TestHost::instance().negativeCounts(), 0);
    }
};

// The library's last error message as a narrow string, so it can be searched with
// std::string::find.
std::string lastErrorText() {
    const pantu::ErrorDescriptor* e = pantucore_getLastError();
    std::string out;
    // Each wide character is cast to char one by one. This keeps the ASCII messages compared in
    // these tests intact.
    for (wchar_t c : e->errorMessage) out += static_cast<char>(c);
    return out;
}

// One long session that covers loading, constructing, properties, methods, object passing, release
// lists and the error answers. The steps depend on each other's orefs (5, 6, 1000).
TEST_F(Gateway, ObjectsMethodsAndProperties) {
    // Started with the fixture's defaults: no passphrase, loopback only.
    GatewayHarness gateway;
    expectSession(gateway, {
        {R"({"op": "ping"})", R"({"ping": "LedgerGate"})"},
        {R"({"op": "echo", "times": 3})", R"({"echo": 3})"},
        {R"({"op": "load", "count": "2:system", "modules": ["ledger.core", "ledger.extra"]})", R"({"items": [], "type": "YP"})"},
        {R"({"op": "load", "count": "1", "modules": ["missing.module"]})", R"({"exception": "No module named missing.module"})"},
        {R"({"op": "load", "count": "x", "modules": []})", R"({"exception": "stoi"})"},
        {R"({"op": "construct", "oref": 5, "class": "Demo.Sailor", "args": ["Ada", "36"]})", R"({"items": ["end", "undef", "undef"], "type": "YA"})"},
        {R"({"op": "get", "scope": "5@Demo.Sailor", "name": "Name"})", R"({"items": ["value", "Ada", "undef", "undef"], "type": "YV"})"},
        {R"({"op": "get", "scope": "5@Demo.Sailor", "name": "Age"})", R"({"items": ["value", 36, "undef", "undef"], "type": "YV"})"},
        {R"({"op": "set", "scope": "5@Demo.Sailor", "name": "Age", "value": "37"})", R"({"items": ["undef", "undef"], "type": "YB"})"},
        {R"({"op": "get", "scope": "5@Demo.Sailor", "name": "Age"})", R"({"items": ["value", 37, "undef", "undef"], "type": "YV"})"},
        {R"({"op": "method", "scope": "5@Demo.Sailor", "name": "Greet", "args": ["Bo"]})", R"({"items": ["value", "Hello, Bo, I am Ada", "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "5@Demo.Sailor", "name": "Add3", "args": ["1", 2, "39"]})", R"({"items": ["value", 42, "end", "undef", "undef"], "type": "YU"})"},
        // A host object goes out as "object" and one reference, the same each time.
        {R"({"op": "method", "scope": "5@Demo.Sailor", "name": "Echo", "args": [{"oref": "5@Demo.Sailor"}]})", R"({"items": ["object", {"oref": "5"}, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "Demo.Sailor", "name": "Make", "args": ["Cy"]})", R"({"items": ["object", {"oref": "1000"}, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "get", "scope": "1000@Demo.Sailor", "name": "Name"})", R"({"items": ["value", "Cy", "undef", "undef"], "type": "YV"})"},
        {R"({"op": "method", "scope": "1000@Demo.Sailor", "name": "Echo", "args": [{"oref": "1000@Demo.Sailor"}]})", R"({"items": ["object", {"oref": "1000"}, "end", "undef", "undef"], "type": "YU"})"},
        // A server object passed in becomes a host proxy.
        {R"({"op": "method", "scope": "5@Demo.Sailor", "name": "Befriend", "args": [{"oref": "77@Ledger.Account"}]})", R"({"items": ["value", null, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "Utility", "name": "castAs", "args": [{"oref": "5@Demo.Sailor"}, "Demo.Contact", 6]})", R"({"items": ["value", 1, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "get", "scope": "6@Demo.Contact", "name": "Name"})", R"({"items": ["value", "Ada", "undef", "undef"], "type": "YV"})"},
        {R"({"op": "method", "scope": "Utility", "name": "getGatewayThreadCount"})", R"({"items": ["value", 1, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "Utility", "name": "flushClosedVARNObjects"})", R"({"items": ["value", 1, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "released"})", R"({"released": [5, 5, 1000, 1000]})"},
        // Failures answer with EXCEPTION and the session goes on.
        {R"({"op": "construct", "oref": 8, "class": "Demo.Nobody"})", R"({"exception": "Class not found: Demo.Nobody"})"},
        {R"({"op": "construct", "oref": 8, "class": "Demo.Broken"})", R"({"exception": "Invalid object returned by EXECUTE_CONSTRUCTOR"})"},
        {R"({"op": "method", "scope": "5@Demo.Sailor", "name": "Fail"})", R"({"exception": "Demo failure in Demo.Sailor"})"},
        {R"({"op": "method", "scope": "5@Demo.Sailor", "name": null})", R"({"exception": "Method name cannot be null"})"},
        {R"({"op": "method", "scope": null, "name": "Greet"})", R"({"exception": "Classname or OREF cannot be null"})"},
        {R"({"op": "method", "scope": 12, "name": "Greet"})", R"({"exception": "Invalid Classname or OREF"})"},
        {R"({"op": "get", "scope": "5@Demo.Sailor", "name": null})", R"({"exception": "Property name cannot be null"})"},
        {R"({"op": "get", "scope": "99@Demo.Sailor", "name": "Name"})", R"({"exception": "Invalid Classname or OREF"})"},
        {R"({"op": "ping"})", R"({"ping": "LedgerGate"})"},
        // The release list drops the server's references before the request runs.
        {R"({"op": "get", "scope": "5@Demo.Sailor", "name": "Name", "release": [6, 1000]})", R"({"items": ["value", "Ada", "undef", "undef"], "type": "YV"})"},
        {R"({"op": "get", "scope": "1000@Demo.Sailor", "name": "Name"})", R"({"exception": "Invalid Classname or OREF"})"},
        {R"({"op": "disconnect"})", R"({"items": [], "type": "Y4"})"},
    });
    // Stops the gateway before the host is inspected, so the counts below include the teardown of
    // every session.
    gateway.stop();
    EXPECT_TRUE(gateway.result());
    // The count "2:system" appended ":system" to each requested module name. The failed
    // "missing.module" load and the unparsable count "x" left nothing in this list.
    EXPECT_EQ(TestHost::instance().modules(), (std::vector<std::string>{"ledger.core:system", "ledger.extra:system"}));
    EXPECT_EQ(TestHost::instance().objectsOf("proxy:77").size(), 1u);
    // Includes the proxy and the objects made by Make and castAs: all references taken during the
    // session must be back at 0.
    expectNoLeaks();
}

// Collections move between the host and the server in both directions: data-type lists, object
// lists, mixed lists and binary streams, including a stream large enough to be read in several
// ranges.
TEST_F(Gateway, CollectionsAndStreams) {
    GatewayHarness gateway;
    // Server-side collections the client serves when a %setall argument names them by oref. Oref
    // 14 is left out on purpose, to get the "no such collection" answer.
    const std::string collections =
        R"(--collections '{"9@%Library.ListOfDataTypes": [10, "twenty", 30, 40], "11@%Library.GlobalBinaryStream": {"bytes_len": 2500000}, "12@%Library.ListOfObjects": [{"oref": "21@Ledger.Entry"}], "13@%Library.ListOfDataTypes": [1, 2]}')";
    // The collections option goes to the client only; the gateway learns of these objects through
    // the orefs in the requests.
    expectSession(gateway, {
        {R"({"op": "construct", "oref": 2, "class": "Demo.Numbers", "args": [1, "two", 3.5]})", R"({"items": ["end", "undef", "undef"], "type": "YA"})"},
        {R"({"op": "method", "scope": "2@Demo.Numbers", "name": "%len"})", R"({"items": ["value", 3, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "2@Demo.Numbers", "name": "%len", "args": [1]})", R"J({"exception": "Method not found: %len(1)"})J"},
        {R"({"op": "method", "scope": "Demo.Numbers", "name": "%len"})", R"J({"exception": "Method not found: %len(0)"})J"},
        {R"({"op": "method", "scope": "2@Demo.Numbers", "name": "%get", "args": [1]})", R"({"items": ["value", "two", "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "2@Demo.Numbers", "name": "%set", "args": [1, "deux"]})", R"({"items": ["value", "two", "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "2@Demo.Numbers", "name": "%getall"})", R"({"items": ["vlist", 3, 1, "deux", 3.5, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "2@Demo.Numbers", "name": "%setall", "args": [{"oref": "9@%Library.ListOfDataTypes"}]})", R"({"items": ["value", null, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "2@Demo.Numbers", "name": "%getall"})", R"({"items": ["vlist", 3, 10, "twenty", 30, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "2@Demo.Numbers", "name": "%setall", "args": [{"oref": "14@%Library.ListOfDataTypes"}]})", R"({"exception": "no such collection: 14@%Library.ListOfDataTypes"})"},
        {R"({"op": "method", "scope": "2@Demo.Numbers", "name": "%setall", "args": [{"oref": "15@Ledger.Entry"}]})", R"({"exception": "Argument is invalid"})"},
        {R"({"op": "construct", "oref": 3, "class": "Demo.Sailor", "args": ["Ada", 36]})", R"({"items": ["end", "undef", "undef"], "type": "YA"})"},
        {R"({"op": "construct", "oref": 4, "class": "Demo.Shelf", "args": [{"oref": "3@Demo.Sailor"}, {"oref": "3@Demo.Sailor"}]})", R"({"items": ["end", "undef", "undef"], "type": "YA"})"},
        {R"({"op": "method", "scope": "4@Demo.Shelf", "name": "%getall"})", R"({"items": ["olist", 2, 1000, 1000, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "construct", "oref": 5, "class": "Demo.Bag", "args": [7, {"oref": "3@Demo.Sailor"}]})", R"({"items": ["end", "undef", "undef"], "type": "YA"})"},
        {R"({"op": "method", "scope": "5@Demo.Bag", "name": "%getall"})", R"({"items": ["mlist", 2, null, 7, "obj", 1000, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "5@Demo.Bag", "name": "%setall", "args": [{"oref": "12@%Library.ListOfObjects"}]})", R"({"items": ["value", null, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "3@Demo.Sailor", "name": "%getall"})", R"J({"exception": "Method not found: %getall(0)"})J"},
        {R"({"op": "construct", "oref": 6, "class": "Demo.Blob", "args": [7000000]})", R"({"items": ["end", "undef", "undef"], "type": "YA"})"},
        {R"({"op": "method", "scope": "6@Demo.Blob", "name": "%getall"})", R"({"items": ["bstream", 7000000, {"crc": 1534205190, "len": 3000000}, {"crc": 3693778578, "len": 3000000}, {"crc": 466477398, "len": 1000000}, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "construct", "oref": 7, "class": "Demo.Blob", "args": [0]})", R"({"items": ["end", "undef", "undef"], "type": "YA"})"},
        {R"({"op": "method", "scope": "7@Demo.Blob", "name": "%setall", "args": [{"oref": "11@%Library.GlobalBinaryStream"}]})", R"({"items": ["value", null, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "7@Demo.Blob", "name": "%len"})", R"({"items": ["value", 2500000, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "construct", "oref": 8, "class": "Demo.Text"})", R"({"items": ["end", "undef", "undef"], "type": "YA"})"},
        {R"({"op": "method", "scope": "8@Demo.Text", "name": "%getall"})", R"({"exception": "Collection CHAR_STREAM not implemented yet"})"},
        {R"({"op": "disconnect"})", R"({"items": [], "type": "Y4"})"},
    }, collections);
    // The 7,000,000-byte stream was read in three ranges.
    std::vector<std::pair<int64_t, int64_t>> expected = {{0, 3000000}, {3000000, 3000000}, {6000000, 1000000}};
    // The 7,000,000-byte stream was read in pieces of at most 3,000,000 bytes: 3,000,000 +
    // 3,000,000 + 1,000,000. Each pair is (offset, length), matching the three crc/len chunks in
    // the %getall answer.
    EXPECT_EQ(TestHost::instance().ranges(), expected);
    // The two Demo.Blob objects in construction order: oref 6 with 7,000,000 bytes, then oref 7,
    // built empty and filled by %setall.
    std::vector<pantu_test::HostObject*> blobs = TestHost::instance().objectsOf("Demo.Blob");
    ASSERT_EQ(blobs.size(), 2u);
    // The 2,500,000-byte stream from the client reached the second blob whole.
    EXPECT_EQ(blobs[1]->bytes.size(), 2500000u);
    // Spot-checks the content of the last byte: it must equal its index modulo 251, that is
    // 2499999 % 251 = 39.
    EXPECT_EQ(static_cast<unsigned char>(blobs[1]->bytes[2499999]), 2499999 % 251);
    // No result() check here; only the leak check follows the stop.
    gateway.stop();
    expectNoLeaks();
}

// The client's CONNECT can announce any version. The answer carries the gateway's own values for
// 70 but echoes 63, as the two expected lines show.
TEST_F(Gateway, ConnectFromNewerServerIsAnsweredWithOurVersion) {
    GatewayHarness gateway;
    expectSession(gateway, {{R"({"op": "connect", "version": 70})", kConnected},
                            {R"({"op": "connect", "version": 63})", R"({"connect": [63, 63, 0, "LedgerGate"]})"}});
}

// Add3 is called with three arguments, then two, then three again.
TEST_F(Gateway, MethodMetadataIsAskedOncePerArity) {
    GatewayHarness gateway;
    expectSession(gateway, {
        {R"({"op": "construct", "oref": 5, "class": "Demo.Sailor", "args": ["Ada", 36]})", R"({"items": ["end", "undef", "undef"], "type": "YA"})"},
        {R"({"op": "method", "scope": "5@Demo.Sailor", "name": "Add3", "args": [1, 2, 3]})", R"({"items": ["value", 6, "end", "undef", "undef"], "type": "YU"})"},
        {R"({"op": "method", "scope": "5@Demo.Sailor", "name": "Add3", "args": [1, 2]})", R"({"exception": "No method Add3 with 2 arguments"})"},
        {R"({"op": "method", "scope": "5@Demo.Sailor", "name": "Add3", "args": [4, 5, 6]})", R"({"items": ["value", 15, "end", "undef", "undef"], "type": "YU"})"},
    });
    // Two lookups: one for three arguments and one for two. The second three-argument call reuses
    // the first answer, and the failed two-argument lookup is still counted.
    EXPECT_EQ(TestHost::instance().calls(pantu::GET_META_METHOD), 2);
    // The single construct asks for constructor metadata once.
    EXPECT_EQ(TestHost::instance().calls(pantu::GET_META_CONSTRUCTOR), 1);
}

// Each case must make pantucore_startGatewayServer fail with a specific message. None of them
// starts a listener.
TEST_F(Gateway, StartUpArgumentsAreChecked) {
    // One start-up attempt: port, optional ssl argument, optional listen address, variables to set
    // first, and a substring the error must contain.
    struct Bad {
        int port;
        const wchar_t* ssl;
        const wchar_t* address;
        std::vector<std::pair<const char*, const char*>> environment;
        const char* message;
    };
    const Bad cases[] = {
        {0, nullptr, nullptr, {}, "invalid port: port should be >= 0 and < 65535"},
        {65536, nullptr, nullptr, {}, "invalid port: port should be >= 0 and < 65535"},
        {4000, L"tls:/etc/x", nullptr, {}, "invalid SSL configuration argument"},
        {4000, L"ssl:", nullptr, {}, "invalid SSL configuration argument"},
        {4000, nullptr, nullptr, {{"VARN_GATEWAY_PASSPHRASE", "0123456789abcde"}}, "Invalid passphrase"},
        {4000, nullptr, nullptr, {{"VARN_GATEWAY_PASSPHRASE", "0123456789abcdef0"}}, "Invalid passphrase"},
        {4000, nullptr, nullptr, {{"VARN_GATEWAY_PASSPHRASE", "0123456789abcdeg"}}, "Invalid passphrase"},
        // Without a passphrase the host must say so, and listen on loopback only.
        {4000, nullptr, nullptr, {{"VARN_GATEWAY_NO_PASSPHRASE", "0"}}, "a gateway passphrase is required"},
        {4000, nullptr, L"0.0.0.0", {}, "a gateway without a passphrase listens on a loopback address only"},
        {4000, nullptr, L"10.1.2.3", {}, "a gateway without a passphrase listens on a loopback address only"},
        {4000, nullptr, nullptr, {{"VARN_GATEWAY_MAX_SESSIONS", "0"}}, "invalid VARN_GATEWAY_MAX_SESSIONS: 0"},
        {4000, nullptr, nullptr, {{"VARN_GATEWAY_LOGIN_TIMEOUT", "soon"}}, "invalid VARN_GATEWAY_LOGIN_TIMEOUT: soon"},
    };
    // Cases run in order in one process, so each must leave the environment as it found it.
    for (const Bad& c : cases) {
        // Set just before the call so that only this case sees the variables.
        for (const auto& [name, value] : c.environment) setenv(name, value, 1);
        // The null address argument leaves the listen address to the library's default; the three
        // address cases pass one explicitly.
        EXPECT_FALSE(pantucore_startGatewayServer(reinterpret_cast<void*>(&TestHost::callback), c.port, nullptr,
                                                  L"LedgerGate", c.address, c.ssl));
        // Substring match, so the detail after the message (the bad value) may vary. The whole
        // error is printed on failure.
        EXPECT_NE(lastErrorText().find(c.message), std::string::npos) << lastErrorText();
        // Without this, a case such as NO_PASSPHRASE "0" would change the message of the next
        // case. The fixture default is then put back.
        clearEnvironment();
        setenv("VARN_GATEWAY_NO_PASSPHRASE", "1", 1);
    }
}

// The gateway is given the passphrase in upper case and the client sends it in lower case, so the
// check must not depend on letter case for a session to be served.
TEST_F(Gateway, PassphraseIsCheckedOnTheFirstMessage) {
    // Sixteen hexadecimal characters, the form StartUpArgumentsAreChecked shows is required.
    setenv("VARN_GATEWAY_PASSPHRASE", "0123456789ABCDEF", 1);
    GatewayHarness gateway;
    // The right passphrase: served normally.
    EXPECT_EQ(gateway.run(R"([{"op": "ping"}])", "--passphrase 0123456789abcdef"),
              (std::vector<std::string>{kConnected, R"({"ping": "LedgerGate"})"}));
    // A wrong passphrase, and a first message that is not one, end the session unanswered.
    EXPECT_EQ(gateway.run(R"([{"op": "ping"}])", "--passphrase 0123456789abcdee"),
              (std::vector<std::string>{R"({"closed": "connection closed by the gateway"})"}));
    // No --passphrase option at all, so the first message is an ordinary request; it is closed
    // just like a wrong passphrase.
    EXPECT_EQ(gateway.run(R"([{"op": "ping"}])"),
              (std::vector<std::string>{R"({"closed": "connection closed by the gateway"})"}));
    // A peer that stays silent is dropped after the passphrase time-out.
    int silent = GatewayHarness::connectTo(gateway.port());
    ASSERT_GE(silent, 0);
    char byte;
    // recv returns 0 on an orderly close. No receive time-out is set here, so this call waits for
    // as long as the gateway takes to drop the peer.
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    ::close(silent);
    gateway.stop();
    // Only the two sessions with the right passphrase (the ping and the stop) started.
    EXPECT_EQ(TestHost::instance().calls(pantu::INITIALIZE_THREAD), 2);
    // Sessions closed before authenticating must not have taken host references either.
    expectNoLeaks();
}

// Builds a PING request by hand: 14 header bytes, no body.
void sendPing(int s, int count) {
    // Bytes 0–3 hold the body length, little-endian, here 0. Byte 4 carries the count argument.
    // Bytes 12–13 hold the type, 'Y','Q'. These are the same positions readReplyType decodes.
    unsigned char header[14] = {0, 0, 0, 0, static_cast<unsigned char>(count), 0, 0, 0, 0, 0, 0, 0, 'Y', 'Q'};
    // A 14-byte send on a fresh local socket is expected to go out in one call; anything else
    // fails the test.
    ASSERT_EQ(::send(s, header, sizeof header, 0), 14);
}

// The reply's header type bytes, or "" when the link closed.
std::string readReplyType(int s) {
    unsigned char header[14];
    size_t got = 0;
    // recv may return fewer bytes than asked, so the header is read in a loop until all 14 are in.
    while (got < 14) {
        ssize_t n = ::recv(s, header + got, 14 - got, 0);
        // 0 means the gateway closed the link and a negative value an error. Both give "", which
        // callers treat as not answered.
        if (n <= 0) return "";
        got += static_cast<size_t>(n);
    }
    // Little-endian length from bytes 0–3. For example, bytes {16, 39, 0, 0} give 16 + 39·256 =
    // 10000. Byte 3 is widened before shifting by 24, so a high byte cannot overflow int.
    size_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<size_t>(header[3]) << 24);
    // The body is read in full even though only the type is returned.
    std::vector<unsigned char> body(length);
    for (size_t read = 0; read < length;) {
        ssize_t n = ::recv(s, body.data() + read, length - read, 0);
        if (n <= 0) return "";
        read += static_cast<size_t>(n);
    }
    // The two type bytes, e.g. "YQ" for the answer to sendPing.
    return std::string{static_cast<char>(header[12]), static_cast<char>(header[13])};
}

// A SHUTDOWN with the flag closes the listener but lets an already open session keep being
// answered until it ends.
TEST_F(Gateway, ShutdownWithTheFlagStopsAcceptingWhileOpenSessionsAnswer) {
    GatewayHarness gateway;
    // Opened and proven served before the SHUTDOWN, so it exists when the listener closes.
    int open = GatewayHarness::connectTo(gateway.port());
    ASSERT_GE(open, 0);
    sendPing(open, 2);
    EXPECT_EQ(readReplyType(open), "YQ");
    // With --no-connect the client skips CONNECT, so the only line is the SHUTDOWN answer and
    // there is no greeting.
    EXPECT_EQ(gateway.run(R"([{"op": "shutdown", "flag": true}])", "--no-connect"),
              (std::vector<std::string>{R"({"items": [], "type": "Y6"})"}));
    // The listener closes at its next accept time-out; wait for it.
    int refused = 0;
    // Polls up to 500 times at 20 ms apart, about 10 seconds. A connection that is still accepted
    // is closed at once and retried.
    for (int i = 0; i < 500 && !refused; ++i) {
        int s = GatewayHarness::connectTo(gateway.port());
        // A failed connect means the listener has closed.
        if (s < 0) {
            refused = 1;
        } else {
            ::close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(refused);
    // After the listener has closed, the session opened earlier is still answered.
    sendPing(open, 4);
    EXPECT_EQ(readReplyType(open), "YQ");
    ::close(open);
    gateway.stop();  // returns once the open session has ended
    EXPECT_TRUE(gateway.result());
    // The open session was closed by the client above; its references must be released by the time
    // stop() returns.
    expectNoLeaks();
}

// SHUTDOWN without the flag is refused unless the host lets a peer end its
// process; then it ends it with status 0, so that gateway runs in a child
// process here.
TEST_F(Gateway, ShutdownWithoutTheFlagEndsTheProcessOnlyWhenTheHostAllows) {
    {
        // The block ends this harness, so its server thread has returned before fork() below
        // copies the process.
        GatewayHarness gateway;
        expectSession(gateway, {
            {R"({"op": "shutdown"})", R"({"exception": "SHUTDOWN without its flag is refused: this host does not let a peer end its process"})"},
            {R"({"op": "shutdown", "flag": false})", R"({"exception": "SHUTDOWN without its flag is refused: this host does not let a peer end its process"})"},
            {R"({"op": "ping"})", R"({"ping": "LedgerGate"})"},
        });
        gateway.stop();
        EXPECT_TRUE(gateway.result());
    }
    // Set before fork() so the child inherits it.
    setenv("VARN_GATEWAY_SHUTDOWN_EXITS", "1", 1);
    int port = GatewayHarness::freePort();
    // The child runs the gateway on its main thread. The parent keeps the test process, so
    // SHUTDOWN ending the process ends only the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pantucore_startGatewayServer(reinterpret_cast<void*>(&TestHost::callback), port, nullptr, L"LedgerGate",
                                     L"127.0.0.1", nullptr);
        _exit(3);  // not reached when SHUTDOWN ends the process
    }
    // The client retries while the child is not listening yet, so the port may be connected to
    // before the child has bound it.
    const std::vector<std::string> lines = GatewayHarness::runOnceListening(port, R"([{"op": "shutdown"}])");
    // The session sees its CONNECT answered and then the link closing because of the shutdown.
    EXPECT_EQ(lines, (std::vector<std::string>{kConnected, "{\"closed\": \"shutdown\"}"}));
    int status = -1;
    // Blocks until the child ends. A gateway that stayed up would hang here rather than fail.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must end through a normal exit with status 0, not by a signal and not through the
    // _exit(3) path.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A peer the gateway turned away or dropped: the link closes with nothing
// sent. The receive time-out only keeps a broken gateway from hanging the test.
bool closedUnanswered(int s) {
    // Sixty seconds. If it passes, recv returns -1 and the function returns false.
    timeval limit{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    // True only for an orderly close with no byte first; any byte received also gives false.
    return ::recv(s, &byte, 1, 0) == 0;
}

// With a cap of two, a third concurrent session is closed unanswered, and a slot frees when a
// session ends.
TEST_F(Gateway, SessionsPastTheCapAreTurnedAway) {
    // Read when the gateway starts, so it must be set before the harness is built.
    setenv("VARN_GATEWAY_MAX_SESSIONS", "2", 1);
    GatewayHarness gateway;
    std::vector<int> held;
    // The harness's readiness probe may still count for a moment: sessions
    // are opened until two answer.
    for (int attempt = 0; attempt < 200 && held.size() < 2; ++attempt) {
        int s = GatewayHarness::connectTo(gateway.port());
        ASSERT_GE(s, 0);
        sendPing(s, 2);
        if (readReplyType(s) == "YQ") held.push_back(s);
        else ::close(s);
    }
    // Both slots are now held by raw sessions that stay open.
    ASSERT_EQ(held.size(), 2u);
    int third = GatewayHarness::connectTo(gateway.port());
    ASSERT_GE(third, 0);
    // The third peer is closed without any reply.
    EXPECT_TRUE(closedUnanswered(third));
    ::close(third);
    // One ends: a new peer is served again.
    ::close(held[0]);
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        // Retried up to 200 times, 20 ms apart, until a full session succeeds.
        served = gateway.run(R"([{"op": "ping"}])") == std::vector<std::string>{kConnected, R"({"ping": "LedgerGate"})"};
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    ::close(held[1]);
    gateway.stop();
    EXPECT_TRUE(gateway.result());
    expectNoLeaks();
}

// With a one-second login time-out, peers that never send CONNECT are dropped, whether silent or
// pinging.
TEST_F(Gateway, APeerThatNeverLogsInIsDroppedAfterTheLoginTimeout) {
    setenv("VARN_GATEWAY_LOGIN_TIMEOUT", "1", 1);
    GatewayHarness gateway;
    int silent = GatewayHarness::connectTo(gateway.port());
    ASSERT_GE(silent, 0);
    // Returns once the gateway drops the silent peer; the 60-second limit only guards against a
    // hang.
    EXPECT_TRUE(closedUnanswered(silent));
    ::close(silent);
    // One that pings but never sends CONNECT is dropped too.
    int chatty = GatewayHarness::connectTo(gateway.port());
    ASSERT_GE(chatty, 0);
    // A PING is answered before login, but it does not count as logging in.
    sendPing(chatty, 2);
    EXPECT_EQ(readReplyType(chatty), "YQ");
    EXPECT_TRUE(closedUnanswered(chatty));
    ::close(chatty);
    // After CONNECT a session may idle as long as it likes.
    EXPECT_EQ(gateway.run(R"([{"op": "sleep", "seconds": 1.5}, {"op": "ping"}])"),
              (std::vector<std::string>{kConnected, R"({"slept": 1.5})", R"({"ping": "LedgerGate"})"}));
    gateway.stop();
    EXPECT_TRUE(gateway.result());
}

// With the login time-out disabled (0) and a stop wait of 0, stop() must end an idle,
// connected-less session itself.
TEST_F(Gateway, StoppingWakesIdleSessionsInsteadOfWaitingForThem) {
    setenv("VARN_GATEWAY_LOGIN_TIMEOUT", "0", 1);
    setenv("VARN_GATEWAY_STOP_WAIT", "0", 1);
    GatewayHarness gateway;
    int idle = GatewayHarness::connectTo(gateway.port());
    ASSERT_GE(idle, 0);
    // The answered ping shows the session is running before stop() is called.
    sendPing(idle, 2);
    EXPECT_EQ(readReplyType(idle), "YQ");
    gateway.stop();  // returns although the idle peer never leaves
    EXPECT_TRUE(gateway.result());
    // The gateway closed the idle peer's link without sending anything.
    EXPECT_TRUE(closedUnanswered(idle));
    ::close(idle);
    // Every session thread the host was told to initialize was also terminated, including the one
    // stop() woke.
    EXPECT_EQ(TestHost::instance().calls(pantu::INITIALIZE_THREAD), TestHost::instance().calls(pantu::TERMINATE_THREAD));
    expectNoLeaks();
}

// An "ssl:" argument makes the listener speak TLS with the configuration's
// certificate, which the client verifies against the test authority.
TEST_F(Gateway, TlsListener) {
    // PANTU_SOURCE_DIR is a compile-time path; the CA, certificate and key come from the server's
    // test data there.
    const std::string data = std::string(PANTU_SOURCE_DIR) + "/server/tests/data/";
    // A fresh folder for the generated configuration, removed at the end of the test.
    const std::string folder = makeTemporaryFolder("pantu-gwtls");
    const std::string config = folder + "/gateway.xml";
    {
        // Written and closed in its own block, so the file is complete on disk before the gateway
        // reads it.
        std::ofstream out(config);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SSLConfigsExport>\n  <SSLConfigs>\n"
            << "    <Name>gateway</Name>\n    <CAFile>" << data << "ca.pem</CAFile>\n"
            << "    <CertificateFile>" << data << "server.pem</CertificateFile>\n"
            << "    <PrivateKeyFile>" << data << "server.key</PrivateKeyFile>\n"
            << "    <PrivateKeyType>RSA</PrivateKeyType>\n    <VerifyPeer>0</VerifyPeer>\n"
            << "    <TLSMinVersion>TLSv1.2</TLSMinVersion>\n    <Type>true</Type>\n"
            << "  </SSLConfigs>\n</SSLConfigsExport>\n";
    }
    {
        // The ssl argument is "ssl:" followed by the configuration path, widened one char at a
        // time. The client is given the test CA so it can verify the gateway's certificate.
        GatewayHarness gateway(L"LedgerGate", L"ssl:" + std::wstring(config.begin(), config.end()),
                               "--tls-ca " + data + "ca.pem");
        // The same ping session as over plain TCP, now over TLS.
        EXPECT_EQ(gateway.run(R"([{"op": "ping"}])"), (std::vector<std::string>{kConnected, R"({"ping": "LedgerGate"})"}));
        // stop() reuses the client options the harness was built with, so the SHUTDOWN also goes
        // over TLS.
        gateway.stop();
        EXPECT_TRUE(gateway.result());
    }
    // Removed through the shell; the path is single-quoted.
    std::system(("rm -rf '" + folder + "'").c_str());
}

// Malformed traffic ends only the session it came on; the listener keeps serving other peers.
TEST_F(Gateway, BadInputEndsOnlyThatSession) {
    GatewayHarness gateway;
    // Raw frames: an unknown type; a YU whose header claims 1000 body bytes but carries two; and a
    // YA with a short body.
    const std::vector<Case> bad = {
        {R"({"op": "raw", "type": "YZ"})", R"({"closed": "connection closed by the gateway"})"},
        {R"({"op": "raw", "type": "YU", "body": "0201", "length": 1000})", R"({"closed": "connection closed by the gateway"})"},
        {R"({"op": "raw", "type": "YA", "body": "020405"})", R"({"exception": "Method not found"})"},
    };
    // An unknown code, and a header whose length lies, end the session.
    EXPECT_EQ(gateway.run("[" + bad[0].first + "]"), (std::vector<std::string>{kConnected, bad[0].second}));
    // The header promises 1000 bytes, so the gateway waits for the rest and then closes the link.
    // Only the line count is checked: the greeting plus the close.
    std::vector<std::string> lying = gateway.run("[" + bad[1].first + "]");
    ASSERT_EQ(lying.size(), 2u);
    // Garbage in a request body is answered with EXCEPTION; the session goes on.
    std::vector<std::string> garbage =
        gateway.run(R"([{"op": "construct", "oref": 5, "class": "Demo.Sailor", "args": ["Ada", 36]}, {"op": "raw", "type": "YU", "body": "0204ffff"}, {"op": "ping"}])");
    // Four lines: the greeting, the construct, the EXCEPTION for the garbage, and the ping.
    ASSERT_EQ(garbage.size(), 4u);
    EXPECT_NE(garbage[2].find("exception"), std::string::npos) << garbage[2];
    EXPECT_EQ(garbage[3], R"({"ping": "LedgerGate"})");
    // A peer that vanishes in the middle of a request.
    int s = GatewayHarness::connectTo(gateway.port());
    ASSERT_GE(s, 0);
    // The header claims a 40-byte body (bytes 40, 0, 0, 0 little-endian). Only the 14 header bytes
    // and 2 body bytes are sent before the socket closes.
    unsigned char half[20] = {40, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'Y', 'U', 2, 4};
    ASSERT_EQ(::send(s, half, 16, 0), 16);
    ::close(s);
    // The listener still serves others.
    EXPECT_EQ(gateway.run(R"([{"op": "ping"}])"), (std::vector<std::string>{kConnected, R"({"ping": "LedgerGate"})"}));
    gateway.stop();
    // The truncated session's thread was terminated like every other.
    EXPECT_EQ(TestHost::instance().calls(pantu::INITIALIZE_THREAD), TestHost::instance().calls(pantu::TERMINATE_THREAD));
    expectNoLeaks();
}

// Each Relay makes a native call back to the peer, and the peer answers with one more Relay. The
// gateway stops the nesting at 64 levels and keeps the session alive.
TEST_F(Gateway, RequestsNestedPastTheLimitAreRefusedAndTheSessionGoesOn) {
    GatewayHarness gateway;
    // Each Relay the host runs makes a native call; the peer answers every
    // one with one more Relay inside it, 100 deep if let.
    std::vector<std::string> lines = gateway.run(R"([
        {"op": "construct", "oref": 5, "class": "Demo.Sailor", "args": ["Ada", 36]},
        {"op": "nest", "scope": "5@Demo.Sailor", "name": "Relay", "depth": 100},
        {"op": "method", "scope": "5@Demo.Sailor", "name": "Greet", "args": ["Bo"]},
        {"op": "disconnect"}])");
    // The greeting, the construct, the nest step, Greet and disconnect.
    ASSERT_EQ(lines.size(), 5u);
    // Built with the limit's value, 64, to match the error text exactly.
    const std::string refused = "refused: requests nested deeper than " +
                                std::to_string(64) + " levels";
    // Only the first 300 characters are printed on failure, since the nest line can be long.
    EXPECT_NE(lines[2].find(refused), std::string::npos) << lines[2].substr(0, 300);
    // The outer request and 64 nested ones ran host code, the 65th got the
    // error; then Greet.
    EXPECT_NE(lines[2].find(R"("nested": 65)"), std::string::npos) << lines[2].substr(lines[2].size() - 80);
    // The 65 Relay executions plus the one Greet.
    EXPECT_EQ(TestHost::instance().calls(pantu::EXECUTE_METHOD), 65 + 1);
    // After the refused nesting, the same session still runs ordinary requests.
    EXPECT_EQ(lines[3], R"({"items": ["value", "Hello, Bo, I am Ada", "end", "undef", "undef"], "type": "YU"})");
    gateway.stop();
    expectNoLeaks();
}

// Eight clients run at once. Each uses oref 5 in its own session, and each still gets its own
// object back.
TEST_F(Gateway, EightConcurrentSessions) {
    GatewayHarness gateway;
    std::vector<std::vector<std::string>> outputs(8);
    std::vector<std::thread> sessions;
    for (int i = 0; i < 8; ++i) {
        // outputs is sized before the threads start, and each thread writes only its own index, so
        // the threads never touch the same element.
        sessions.emplace_back([&gateway, &outputs, i] {
            std::string script = R"([{"op": "construct", "oref": 5, "class": "Demo.Sailor", "args": ["P)";
            script += std::to_string(i);
            // Add3 receives (i, 1, 1), so session i expects i + 2; session 3 expects 5.
            script += R"(", 30]}, {"op": "method", "scope": "5@Demo.Sailor", "name": "Greet", "args": ["Bo"]}, {"op": "method", "scope": "5@Demo.Sailor", "name": "Add3", "args": [)";
            script += std::to_string(i);
            // Fifty echoes keep the sessions busy at the same time.
            script += R"(, 1, 1]}, {"op": "echo", "times": 50}, {"op": "disconnect"}])";
            outputs[i] = gateway.run(script);
        });
    }
    // All sessions have ended before their output is checked.
    for (std::thread& t : sessions) t.join();
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(outputs[i].size(), 6u) << i;
        EXPECT_EQ(outputs[i][2], R"({"items": ["value", "Hello, Bo, I am P)" + std::to_string(i) +
                                     R"(", "end", "undef", "undef"], "type": "YU"})");
        EXPECT_EQ(outputs[i][3], R"({"items": ["value", )" + std::to_string(i + 2) +
                                     R"(, "end", "undef", "undef"], "type": "YU"})");
    }
    gateway.stop();
    // One Sailor per session: the eight constructs with the same oref made eight distinct host
    // objects.
    EXPECT_EQ(TestHost::instance().objectsOf("Demo.Sailor").size(), 8u);
    expectNoLeaks();
}

}  // namespace

// Host output is redirected only when the CONNECT asks for it, and the redirection is undone when
// that session ends.
TEST_F(Gateway, HostOutputIsRedirectedToTheServerWhenAsked) {
    GatewayHarness gateway;
    // --no-connect turns off the client's own CONNECT, so the first step's CONNECT, with redirect
    // set, opens the session.
    std::vector<std::string> lines = gateway.run(R"([
        {"op": "connect", "redirect": true},
        {"op": "construct", "oref": 5, "class": "Demo.Sailor", "args": ["Ada", 36]},
        {"op": "method", "scope": "5@Demo.Sailor", "name": "Say", "args": ["ledger balanced\n"]},
        {"op": "method", "scope": "5@Demo.Sailor", "name": "Say", "args": ["second line"]},
        {"op": "output"},
        {"op": "disconnect"}])", "--no-connect");
    // One line per step, with the CONNECT answer first.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], kConnected);
    // Say returns null; its text goes to the redirected output, not into the reply.
    EXPECT_EQ(lines[2], R"({"items": ["value", null, "end", "undef", "undef"], "type": "YU"})");
    // The two Say calls' text, joined in the order it was written, the first ending in its own
    // newline.
    EXPECT_EQ(lines[4], R"({"output": "ledger balanced\nsecond line"})");
    // Stopping ends the session's redirection, so the unregister count below is complete.
    gateway.stop();
    // The host is told once to start redirecting and once to stop, at the
    // session's end; the sessions that never connected (the harness's probe
    // and its SHUTDOWN) end no redirection they did not start.
    EXPECT_EQ(TestHost::instance().calls(pantu::REGISTER_OUTPUT_REDIRECT), 1);
    EXPECT_EQ(TestHost::instance().calls(pantu::UNREGISTER_OUTPUT_REDIRECT), 1);
    expectNoLeaks();
    // Without the request nothing is redirected.
    TestHost::instance().reset();
    GatewayHarness plain;
    // The client's automatic CONNECT does not ask for redirection.
    lines = plain.run(R"([{"op": "disconnect"}])");
    plain.stop();
    EXPECT_EQ(TestHost::instance().calls(pantu::REGISTER_OUTPUT_REDIRECT), 0);
    // No session asked for it, so none undid it.
    EXPECT_EQ(TestHost::instance().calls(pantu::UNREGISTER_OUTPUT_REDIRECT), 0);
}
