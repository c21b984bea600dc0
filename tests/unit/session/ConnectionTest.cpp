// Connection pieces that need no server: credential scrambling, feature
// options, the shared-memory channel name, argument checks, the description,
// and the object registries against a recording host and a scripted peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeHost.h"
#include "ScriptedPeer.h"
#include "core/CoreException.h"
#include "pantucore.h"
#include "protocol/BufferWriter.h"
#include "protocol/LogFileStream.h"

using namespace pantu;
using fakehost::Event;
using scripted::Bytes;
using scripted::failureOf;
using scripted::header;
using scripted::Peer;

namespace {

bool endsWith(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::wstring address(const void* p) {
    wchar_t text[32];
    std::swprintf(text, 32, L"0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

using Owned = std::unique_ptr<Variable>;

Owned ext(void* object) { return Owned(Variable::new_extension_object(object)); }

}  // namespace

// Each unit: v = ((low byte XOR 0xD6) + (n-1-j)) mod 256, rotated right by 3,
// written in reverse order; bits 8-15 of a Unicode unit pass unchanged.
TEST(Scramble, UnitsFollowTheRule) {
    struct Case {
        const char* name;
        std::wstring text;
        VARNLocale locale;
        std::u16string units;
    };
    const Case cases[] = {
        // the reference server's own value for its password "Ledger7"
        {"Ledger7", L"Ledger7", Unicode, {0x3C, 0xB4, 0xB6, 0x96, 0xD6, 0x17, 0x14}},
        // 'A': 0x41^0xD6 = 0x97, +1 = 0x98 -> 0x13 (last); 'B': 0x94 -> 0x92 (first)
        {"AB", L"AB", Unicode, {0x92, 0x13}},
        // ')': 0x29^0xD6 = 0xFF, +1 wraps to 0x00; 'x': 0xAE -> 0xD5
        {"wrap past 255", L")x", Unicode, {0xD5, 0x00}},
        // U+03B4: low byte 0xB4^0xD6 = 0x62 -> 0x4C, high byte 0x03 kept
        {"above U+00FF", L"\u03B4", Unicode, {0x034C}},
        {"empty", L"", Unicode, {}},
        {"8-bit server, same bytes", L"Ledger7", Latin1, {0x3C, 0xB4, 0xB6, 0x96, 0xD6, 0x17, 0x14}},
        // no Latin-1 form: '#' = 0x23^0xD6 = 0xF5 -> 0xBE
        {"8-bit server, character it lacks", L"\u03B4", Latin1, {0xBE}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Connection::scramble(c.text, c.locale), c.units) << c.name;
    }
}

TEST(FeatureOptions, ModifierTable) {
    const std::pair<std::wstring, int32_t> accepted[] = {
        {L"", 32}, {L"0", 0}, {L"32", 32}, {L"+0", 32}, {L"-32", 0}, {L"-0", 32}, {L"+32", 32}, {L" 32", 32},
    };
    for (const auto& [modifier, value] : accepted) {
        EXPECT_EQ(Connection::computeFeatureOptions(modifier), value) << std::string(modifier.begin(), modifier.end());
    }
    for (const std::wstring modifier : {L"+2", L"1", L"64", L"abc", L"-", L"99999999999999999999"}) {
        CoreException e = failureOf([&] { Connection::computeFeatureOptions(modifier); });
        EXPECT_EQ(e.code(), ERROR_BAD_ARG);
        EXPECT_TRUE(endsWith(e.wwhat(), L"Invalid Feature Option request: " + modifier))
            << std::string(modifier.begin(), modifier.end());
    }
}

TEST(SharedMemory, ChannelNameIsTheFourthFieldInUpperCase) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"SHM|a|b|c|d", L"C"}, {L"SHM|||||", L""}, {L"SHM|x|y|z|w", L"Z"},
        {L"SHM|a|b|cache|", L"CACHE"}, {L"SHM|a|b|c", L""}, {L"SHM|a", L""},
    };
    for (const auto& [host, name] : cases) {
        EXPECT_EQ(Connection::sharedMemoryName(host), name) << std::string(host.begin(), host.end());
    }
}

TEST(ConnectionArguments, CheckedInOrderBeforeAnythingIsOpened) {
    struct Case {
        const char* name;
        int port;
        std::wstring host;
        std::wstring ns;
        const wchar_t* ssl;
        ErrorCode code;
        std::wstring message;
    };
    const std::wstring h255(255, L'h'), h256(256, L'h');
    const Case cases[] = {
        {"port first", 0, L"", L"", L"", ERROR_BAD_ARG, L"invalid port: port should be >= 0 and < 65535"},
        {"port 65536", 65536, L"", L"", L"", ERROR_BAD_ARG, L"invalid port: port should be >= 0 and < 65535"},
        {"port 65535 passes, then the host", 65535, L"", L"", L"", ERROR_EMPTY_ARG,
         L"invalid hostname : non-empty string required"},
        {"host too long", 1, h256, L"", L"", ERROR_LARGE_ARG, L"invalid hostname : value too large"},
        {"host of 255 passes, then the namespace", 1, h255, L"", L"", ERROR_EMPTY_ARG,
         L"invalid namespace : non-empty string required"},
        {"namespace too long", 1, L"h", std::wstring(256, L'n'), L"", ERROR_LARGE_ARG,
         L"invalid namespace : value too large"},
        {"ssl configuration given but empty", 1, L"h", std::wstring(255, L'n'), L"", ERROR_EMPTY_ARG,
         L"invalid ssl configuration : non-empty string required"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Connection> connection(Connection::createConnection());
        CoreException e = failureOf([&] {
            connection->connect(c.host, c.port, c.ns, L"u", L"p", 5, false, L"", c.ssl, true, 0, L"");
        });
        EXPECT_EQ(e.code(), c.code) << c.name;
        EXPECT_TRUE(endsWith(e.wwhat(), c.message)) << c.name;
        EXPECT_EQ(connection->toString(), L"Not connected yet.") << c.name;
    }
}

TEST(ConnectionState, NewConnection) {
    std::unique_ptr<Connection> connection(Connection::createConnection());
    EXPECT_EQ(connection->toString(), L"Not connected yet.");
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(connection->dump_proxy_maps(), L"NetRemoteObjectMap:\nVARNObjectMap:\nPendingReleaseList:");
    EXPECT_EQ(connection->getNewSequenceNumber(), 1);
    EXPECT_EQ(connection->getNewSequenceNumber(), 3);
    EXPECT_EQ(connection->getStatementID(), 1);
}

// A fresh connection: "HS" with count 1 carrying protocol 67, then "CN" with
// count 3; the next request takes 5.
TEST(ConnectionLogin, HandshakeLoginAndWhatWasNegotiated) {
    Peer p(true);
    EXPECT_EQ(p.handshake, (Bytes{0x02, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 'H', 'S', 0x43, 0x00}));
    ASSERT_GE(p.login.size(), 14u + 7u);
    EXPECT_EQ(Bytes(p.login.begin() + 4, p.login.begin() + 14), (Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 'C', 'N'}));
    // The namespace first, then the scrambled user name "LedgerAdmin" as 8-bit units.
    EXPECT_EQ(Bytes(p.login.begin() + 14, p.login.begin() + 21), (Bytes{0x07, 0x01, 'P', 'A', 'N', 'T', 'U'}));

    const ConnectionInformation& info = p.connection->information();
    EXPECT_EQ(info.protocolVersion, 67);
    EXPECT_TRUE(info.compactDouble);
    EXPECT_EQ(info.locale, Unicode);
    EXPECT_EQ(info.serverVersion, L"PantuRef Version 7.4.1");
    EXPECT_EQ(info.serverMajor, 7);
    EXPECT_EQ(info.serverMinor, 4);
    EXPECT_EQ(info.varnInstallDir, L"/opt/ref");
    EXPECT_EQ(info.serverJobNum, L"1234");
    EXPECT_EQ(p.connection->getJob(), 1234);
    EXPECT_EQ(info.delimitedIDs, 1);
    EXPECT_FALSE(p.connection->isClosed());

    std::lock_guard<std::recursive_mutex> hold(p.connection->getLock());
    EXPECT_EQ(p.connection->getNewSequenceNumber(), 5);
}

namespace {

// The bytes of every hex dump in a trace, in order: each dump line is two
// blanks, an offset, ':' and then "  XX" per byte.
std::vector<Bytes> dumpsIn(const std::string& trace) {
    std::vector<Bytes> dumps;
    bool inDump = false;
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        const size_t colon = line.find(':');
        const bool dumpLine = line.rfind("  ", 0) == 0 && colon != std::string::npos && colon > 2 &&
                              line.find_first_not_of("0123456789ABCDEF", 2) == colon;
        if (!dumpLine) {
            inDump = false;
            continue;
        }
        if (!inDump) dumps.emplace_back();
        inDump = true;
        for (size_t p = colon + 1; p + 4 <= line.size() && line.compare(p, 2, "  ") == 0 &&
                                   std::isxdigit(static_cast<unsigned char>(line[p + 2])) &&
                                   std::isxdigit(static_cast<unsigned char>(line[p + 3]));
             p += 4)
            dumps.back().push_back(static_cast<unsigned char>(std::stoi(line.substr(p + 2, 2), nullptr, 16)));
    }
    return dumps;
}

}  // namespace

// The scrambling of the login is a fixed formula, so the trace must not show
// it: the user name and password elements are traced as "***" and the rest
// of the message as it was sent.
TEST(ConnectionLogin, TheTraceShowsTheCredentialsAsStars) {
    const std::string path = std::string(PANTU_BINARY_DIR) + "/temp/login-trace.log";
    std::filesystem::create_directories(std::string(PANTU_BINARY_DIR) + "/temp");
    std::filesystem::remove(path);
    Peer p(true, L"+" + std::wstring(path.begin(), path.end()));
    p.connection->getLogger()->closeLogFile();
    std::ifstream in(path, std::ios::binary);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // What went over the wire: the namespace element, then the two scrambled
    // elements (each: a length byte that counts itself, then the rest).
    const Bytes body(p.login.begin() + 14, p.login.end());
    const size_t user = 7, password = user + body[user], rest = password + body[password];
    Bytes expected(body.begin(), body.begin() + user);
    for (int i = 0; i < 2; ++i) expected.insert(expected.end(), {0x05, 0x01, '*', '*', '*'});
    expected.insert(expected.end(), body.begin() + rest, body.end());

    const std::vector<Bytes> dumps = dumpsIn(trace);
    const Bytes loginHeader(p.login.begin(), p.login.begin() + 14);
    bool found = false;
    for (size_t i = 0; i + 1 < dumps.size(); ++i) {
        if (dumps[i] != loginHeader) continue;
        found = true;
        EXPECT_EQ(dumps[i + 1], expected);
    }
    EXPECT_TRUE(found) << trace;
    const std::string scrambledPassword(body.begin() + password + 2, body.begin() + rest);
    EXPECT_EQ(trace.find(scrambledPassword), std::string::npos);
}

namespace {

// A non-loopback IPv4 address of this machine, or "" when it has none.
std::string otherAddressOfThisMachine() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &a, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

// Once the login is sent, the send buffer holds no copy of the scrambled
// credentials (the next requests would overwrite them only as far as they
// reach).
TEST(ConnectionLogin, TheSendBufferKeepsNoCredentials) {
    Peer p(true);
    const Bytes body(p.login.begin() + 14, p.login.end());
    const size_t user = 7, password = user + body[user], rest = password + body[password];
    const Bytes credentials(body.begin() + user, body.begin() + rest);
    BufferWriter* wire = p.connection->getOutStream()->wire;
    const unsigned char* buffer = wire->getBuffer();
    const Bytes whole(buffer, buffer + wire->getBufferSize());
    EXPECT_EQ(std::search(whole.begin(), whole.end(), credentials.begin(), credentials.end()), whole.end());
    // The rest of the login is still there: only the credentials were cleared.
    const Bytes after(body.begin() + rest, body.end());
    EXPECT_NE(std::search(whole.begin(), whole.end(), after.begin(), after.end()), whole.end());
}

// With refusePlainLogin a connection sends nothing over a plain link to
// another machine (the scrambled credentials could be read back there); to
// this machine it goes on to the handshake, over either plain transport.
TEST(ConnectionLogin, RefusePlainLoginSendsNothingToAnotherMachine) {
    const std::string other = otherAddressOfThisMachine();
    if (other.empty()) GTEST_SKIP() << "this machine has no address but loopback";
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t n = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
    const int port = ntohs(a.sin_port);
    struct Case {
        std::string address;
        const wchar_t* sslconfig;  // "tcp": the library's own socket; null: the connection library, plain
        bool refused;
    } cases[] = {{other, L"tcp", true}, {other, nullptr, true}, {"127.0.0.1", L"tcp", false}, {"127.0.0.1", nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + (c.sslconfig ? " own socket" : " connection library"));
        size_t received = 0;
        std::thread server([&] {
            const int s = ::accept(listener, nullptr, nullptr);
            unsigned char buffer[64];
            ssize_t got;
            while ((got = ::recv(s, buffer, sizeof buffer, 0)) > 0) {
                received += static_cast<size_t>(got);
                if (received >= 16) break;  // the handshake: enough to know the check passed
            }
            ::close(s);
        });
        std::unique_ptr<Connection> connection(Connection::createConnection());
        connection->refusePlainLogin(true);
        const std::wstring host(c.address.begin(), c.address.end());
        const CoreException e = failureOf([&] {
            connection->connect(host, port, L"PANTU", L"LedgerAdmin", L"Ledger7", 5, false, L"", c.sslconfig, true, 0, L"");
        });
        server.join();
        EXPECT_EQ(e.code(), ERROR_FAILED_TO_CONNECT);
        const bool refusal = e.wwhat().find(L"the login is not sent over an unencrypted link to " + host +
                                            L": connect with TLS, or to a server on this machine") != std::wstring::npos;
        EXPECT_EQ(refusal, c.refused) << std::string(e.what());
        EXPECT_EQ(received, c.refused ? 0u : 16u);
    }
    ::close(listener);
}

// The host may change the release threshold while connections read it
// (a data race, and so undefined, unless the value is atomic; the
// ThreadSanitizer build sees it).
TEST(ConnectionOptions, TheReleaseThresholdMayChangeWhileConnectionsRun) {
    std::unique_ptr<Connection> connection(Connection::createConnection());
    connection->close_unused_OREF(uint64_t{4711});
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) connection->release_closed_OREFs(false);  // below the threshold: nothing is sent
    });
    for (int64_t n = 1000; n < 3000; ++n) {
        std::unique_ptr<Variable> value(Variable::new_integer(n));
        pantucore_setCoreOption(CLOSED_PROXY_UPDATE_THRESHOLD, value.get());
    }
    stop = true;
    reader.join();
    EXPECT_EQ(connection->pendingReleaseCount(), 1u);
    std::unique_ptr<Variable> usual(Variable::new_integer(100));
    pantucore_setCoreOption(CLOSED_PROXY_UPDATE_THRESHOLD, usual.get());
    EXPECT_EQ(Connection::closed_proxy_update_threshold.load(), 100u);
}

// ---- registries ----------------------------------------------------------------

class Registry : public ::testing::Test {
protected:
    fakehost::Installed host;
    Peer peer{true};
    Connection& c = *peer.connection;
    int objectA = 0;
    int objectB = 0;
};

TEST_F(Registry, ServerObjectsGetOneProxyAndEveryLaterSightingIsQueued) {
    void* proxy = c.registry_map_oref_to_object(42);
    ASSERT_EQ(fakehost::proxies().size(), 1u);
    EXPECT_EQ(proxy, &fakehost::proxies().back());
    EXPECT_EQ(fakehost::proxies().back(), L"42");  // the reference in decimal
    // Made, held, and the callback's own result released.
    EXPECT_EQ(fakehost::events(), (std::vector<Event>{{CREATE_VARNOBJECT, nullptr}, {INCREF, proxy}, {DECREF, proxy}}));
    EXPECT_EQ(c.pendingReleaseCount(), 0u);

    fakehost::events().clear();
    EXPECT_EQ(c.registry_map_oref_to_object(42), proxy);
    EXPECT_EQ(fakehost::events(), (std::vector<Event>{{INCREF, proxy}}));
    EXPECT_EQ(c.registry_VARNObject_get_oref_from_object(proxy), 42u);
    EXPECT_EQ(c.registry_VARNObject_get_oref_from_object(&objectA), 0u);
    Owned asArgument = ext(proxy);
    EXPECT_EQ(c.registry_NetRemoteObject_VARNObject_get_oref_from_object(asArgument.get(), nullptr), 42u);

    c.registry_VARNObject_remove_by_oref(42);  // the host dropped its proxy
    EXPECT_EQ(c.registry_VARNObject_get_oref_from_object(proxy), 0u);
    EXPECT_EQ(c.dump_proxy_maps(), L"NetRemoteObjectMap:\nVARNObjectMap:\nPendingReleaseList:42,42");
}

TEST_F(Registry, ExportedObjectsAreHeldPerTypeAndReleasedOnClose) {
    Owned a = ext(&objectA);
    Owned typeText(Variable::new_string(L"Demo.Sailor"));
    Owned sameType(Variable::new_string(L"Demo.Sailor"));
    c.registry_NetRemoteObject_insert(10, a.get(), nullptr);
    c.registry_NetRemoteObject_insert(11, a.get(), typeText.get());
    Owned b = ext(&objectB);
    c.registry_NetRemoteObject_insert(10, b.get(), nullptr);  // a known reference keeps its entry
    EXPECT_EQ(fakehost::events(), (std::vector<Event>{{INCREF, &objectA},
                                                      {ADDED_TO_OBJECT_REGISTRY, &objectA},
                                                      {INCREF, &objectA},
                                                      {ADDED_TO_OBJECT_REGISTRY, &objectA}}));

    EXPECT_EQ(c.registry_NetRemoteObject_VARNObject_get_oref_from_object(a.get(), nullptr), 10u);
    EXPECT_EQ(c.registry_NetRemoteObject_VARNObject_get_oref_from_object(a.get(), sameType.get()), 11u);
    EXPECT_EQ(c.registry_NetRemoteObject_get_object_from_oref(10), &objectA);
    EXPECT_EQ(c.registry_NetRemoteObject_get_object_from_oref(12), nullptr);
    Owned stored(c.registry_NetRemoteObject_get_type_from_oref(11));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->get_wstring(), L"Demo.Sailor");
    EXPECT_EQ(Owned(c.registry_NetRemoteObject_get_type_from_oref(12)), nullptr);

    // The host's own object coming back from the server is held again and queued.
    fakehost::events().clear();
    EXPECT_EQ(c.registry_map_oref_to_object(10), &objectA);
    EXPECT_EQ(fakehost::events(), (std::vector<Event>{{INCREF, &objectA}}));
    c.close_unused_OREF(0);
    c.close_unused_OREF(L"7");
    EXPECT_EQ(failureOf([&] { c.close_unused_OREF(L"7x"); }).code(), ERROR_NUM);
    void* proxy = c.registry_map_oref_to_object(42);

    EXPECT_EQ(c.dump_proxy_maps(), L"NetRemoteObjectMap:10 = " + address(&objectA) + L" as ,11 = " +
                                       address(&objectA) + L" as Demo.Sailor\nVARNObjectMap:42 = " +
                                       address(proxy) + L"\nPendingReleaseList:10,7");

    fakehost::events().clear();
    c.close();
    // One DECREF and REMOVED per exported entry, nothing for the proxy.
    EXPECT_EQ(fakehost::events(), (std::vector<Event>{{DECREF, &objectA},
                                                      {REMOVED_FROM_OBJECT_REGISTRY, &objectA},
                                                      {DECREF, &objectA},
                                                      {REMOVED_FROM_OBJECT_REGISTRY, &objectA}}));
    EXPECT_EQ(c.dump_proxy_maps(), L"NetRemoteObjectMap:\nVARNObjectMap:\nPendingReleaseList:");
}

TEST_F(Registry, UnexportingIsOneDecrefAndRemoved) {
    Owned a = ext(&objectA);
    c.registry_NetRemoteObject_insert(10, a.get(), nullptr);
    fakehost::events().clear();
    c.registry_NetRemoteObject_remove_by_oref(99);
    EXPECT_TRUE(fakehost::events().empty());
    c.registry_NetRemoteObject_remove_by_oref(10);
    EXPECT_EQ(fakehost::events(), (std::vector<Event>{{DECREF, &objectA}, {REMOVED_FROM_OBJECT_REGISTRY, &objectA}}));
    EXPECT_EQ(c.registry_NetRemoteObject_get_object_from_oref(10), nullptr);
}

// A host object the server has never seen gets a server-side proxy: "Y9" with
// the integer 1 and the class name; the reply is its reference.
TEST_F(Registry, ExportingANewObjectAsksTheServerForAProxy) {
    const Bytes reply = {0x04, 0x01, '1', '7'};  // "17"
    peer.write({header(static_cast<uint32_t>(reply.size()), 5, 0, 0, 0), reply});
    Owned a = ext(&objectA);
    EXPECT_EQ(c.registry_NetRemoteObject_VARNObject_get_oref_from_object(a.get(), nullptr), 17u);

    Bytes request = header(23, 5, 0, 'Y', '9');
    const Bytes requestBody = {0x03, 0x04, 0x01, 0x14, 0x01, '%', 'R', 'u', 'v', '.', 'U', 'z', 'o',
                               'r', 'o', 'r', '.', 'O', 'b', 'j', 'e', 'c', 't'};
    request.insert(request.end(), requestBody.begin(), requestBody.end());
    EXPECT_EQ(peer.read(request.size()), request);
    EXPECT_EQ(fakehost::events(), (std::vector<Event>{{INCREF, &objectA}, {ADDED_TO_OBJECT_REGISTRY, &objectA}}));
    EXPECT_EQ(c.dump_proxy_maps(), L"NetRemoteObjectMap:17 = " + address(&objectA) +
                                       L" as \nVARNObjectMap:\nPendingReleaseList:17");

    // The server refusing: its text, nothing registered.
    const Bytes refusal = {0x07, 0x01, 'e', 'r', 'r', 'o', 'r', 0x08, 0x01, 'n', 'o', ' ', 'w', 'a', 'y'};
    peer.write({header(static_cast<uint32_t>(refusal.size()), 7, 0, 0, 0), refusal});
    fakehost::events().clear();
    Owned b = ext(&objectB);
    CoreException e = failureOf([&] { c.registry_NetRemoteObject_VARNObject_get_oref_from_object(b.get(), nullptr); });
    EXPECT_EQ(e.code(), ERROR_GENERAL);
    EXPECT_EQ(e.wwhat(), L"no way");
    EXPECT_TRUE(fakehost::events().empty());
    EXPECT_EQ(c.registry_NetRemoteObject_get_object_from_oref(17), &objectA);
    EXPECT_EQ(c.pendingReleaseCount(), 1u);
}

TEST(RegistryClosed, ExportingOnAConnectionThatIsNotOpenRegistersNothing) {
    fakehost::Installed host;
    std::unique_ptr<Connection> connection(Connection::createConnection());
    int object = 0;
    Owned a = ext(&object);
    EXPECT_THROW(connection->registry_NetRemoteObject_VARNObject_get_oref_from_object(a.get(), nullptr),
                 CoreException);
    EXPECT_TRUE(fakehost::events().empty());
    EXPECT_EQ(connection->dump_proxy_maps(), L"NetRemoteObjectMap:\nVARNObjectMap:\nPendingReleaseList:");
}
