// The secure transport over libvarnconnect against real loopback peers:
// plain links at level none, TLS with a certificate chain generated at test
// time, verification failures, a TLS listener, and the fall-back to level ssl.
#include "transport/SecureSocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Peer.h"
#include "TlsWorld.h"
#include "transport/Device.h"
#include "transport/VarnconnectLibrary.h"

using namespace pantu;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using tlsworld::wide;

namespace {

// Runs body and returns the CoreException it throws. When nothing is thrown it records a non-fatal
// failure and returns a default-constructed exception, so the caller's later checks on code and
// text fail against it instead of the test crashing.
CoreException thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const CoreException& e) {
        return e;
    }
    ADD_FAILURE() << "no CoreException thrown";
    return CoreException();
}

// The configuration files are written once for the whole suite and shared through the static
// paths. Each test builds its own listener with tlsListener, which also stores the port that
// test's client must dial.
class Tls : public ::testing::Test {
protected:
    // googletest calls this once before the suite's first test. The server and mutual-server files
    // differ only in fullTags' last argument. The client files pass false where the servers pass
    // true and leave the chain and key empty.
    static void SetUpTestSuite() {
        using tlsworld::file;
        s_server = wide(tlsworld::writeConfig(
            "server.xml", tlsworld::fullTags(file("root.pem"), file("server-chain.pem"), file("server.key"), true, "no")));
        s_mutualServer = wide(tlsworld::writeConfig(
            "mutual-server.xml",
            tlsworld::fullTags(file("root.pem"), file("server-chain.pem"), file("server.key"), true, "yes")));
        // The client trusts root.pem and carries no certificate of its own. The appended
        // VerifyHost tag asks for the host check.
        auto client = tlsworld::fullTags(file("root.pem"), "", "", false, "yes");
        client.push_back({"VerifyHost", "1"});
        s_client = wide(tlsworld::writeConfig("client.xml", client));
        // This file trusts other-root.pem instead of root.pem, so the server's chain does not
        // verify; WrongCaIsAClearConnectError relies on that.
        s_wrongCa = wide(tlsworld::writeConfig(
            "wrong-ca.xml", tlsworld::fullTags(file("other-root.pem"), "", "", false, "yes")));
        // Encrypted key; its password "s3cret" comes Base64-encoded after ':'.
        s_clientWithCert = wide(tlsworld::writeConfig(
            "client-cert.xml",
            tlsworld::fullTags(file("root.pem"), file("client-chain.pem"), file("client-enc.key"), false, "yes")));
    }

    // A TLS listener on a port the system chooses, wrapped in a Device.
    std::unique_ptr<Device> tlsListener(const std::wstring& config) {
        // Port 0 lets the system choose, so the real port is read back with getLocalPort only
        // after listen succeeds.
        auto socket = std::make_unique<SecureSocket>(ssl_immediate, L"127.0.0.1", 0, config.c_str());
        const int status = socket->listen(5);
        // listen reports failure as a non-zero status rather than an exception; the socket's own
        // message is printed and the test goes on.
        EXPECT_EQ(status, 0) << std::string(socket->getErrorMessage().begin(), socket->getErrorMessage().end());
        m_port = socket->getLocalPort();
        // release() makes the unique_ptr give the socket up to the Device, which from here on is
        // the only holder of the pointer.
        auto device = std::make_unique<Device>(socket.release());
        // Bounds accept: with a time-out, an accept that gets no link returns null instead of
        // waiting for ever, so a server thread whose client never arrives still ends.
        device->setTimeout(10);
        return device;
    }

    static std::wstring s_server, s_mutualServer, s_client, s_wrongCa, s_clientWithCert;
    int m_port = 0;
};

// Non-inline static data members need these definitions outside the class.
std::wstring Tls::s_server, Tls::s_mutualServer, Tls::s_client, Tls::s_wrongCa, Tls::s_clientWithCert;

// Echoes one message of `length` bytes on the next accepted link.
std::thread echoOnce(Device& listener, size_t length) {
    // The thread holds the listener by reference, so the caller must keep it alive until it joins
    // the thread.
    return std::thread([&listener, length] {
        // Null comes back when the accept time-out runs out or the handshake fails; the thread
        // then ends without echoing anything.
        std::unique_ptr<Socket> accepted(listener.accept());
        if (!accepted) return;
        Device session(accepted.release());
        session.setTimeout(30);
        std::vector<unsigned char> buffer(length);
        // Failures are swallowed inside the thread because an exception escaping it would end the
        // process; the client side's own checks report them.
        try {
            session.receive(buffer.data(), length);
            session.send(buffer.data(), length);
        } catch (const CoreException&) {
        }
    });
}

// Each wide character is cut to a char; this is enough for the ASCII texts printed by the
// assertions.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// A TLS listener that sends each link's one byte back, until destroyed.
// Links whose handshake fails are dropped inside the library's accept.
class EchoServer {
public:
    // m_listener is set before the thread starts because serve() reads it at once. The 100 ms
    // accept time-out makes the serve loop look at m_stop about ten times a second.
    explicit EchoServer(const std::wstring& config) : m_config(config) {
        auto socket = std::make_unique<SecureSocket>(ssl_immediate, L"127.0.0.1", 0, m_config.c_str());
        const int status = socket->listen(5);
        EXPECT_EQ(status, 0) << narrow(socket->getErrorMessage());
        m_port = socket->getLocalPort();
        m_listener = std::make_unique<Device>(socket.release());
        m_listener->setTimeoutMillisecs(100);
        m_thread = std::thread([this] { serve(); });
    }
    // The flag is seen once the current accept returns, and after any session already under way
    // has run out its 10-second time-out. Only then does the join return.
    ~EchoServer() {
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    // Each accepted link gets one byte echoed, and session closes it at the end of the iteration.
    // A null from accept, whether from a time-out or a dropped handshake, just starts the next
    // wait.
    void serve() {
        while (!m_stop) {
            std::unique_ptr<Socket> accepted(m_listener->accept());
            if (!accepted) continue;
            Device session(accepted.release());
            session.setTimeout(10);
            unsigned char byte = 0;
            try {
                session.receive(&byte, 1);
                session.send(&byte, 1);
            } catch (const CoreException&) {
            }
        }
    }

    // Kept as a member so the string whose c_str() was handed to the SecureSocket lives as long as
    // the server.
    std::wstring m_config;
    std::unique_ptr<Device> m_listener;
    int m_port = 0;
    // Atomic because the destructor writes it from one thread while serve() reads it on m_thread.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One byte to the echo server and back as `host` with `config`: "" when it
// came back, else the failure's text.
std::wstring exchange(const std::wstring& host, int port, const std::wstring& config) {
    // A positive port with a configuration path makes the Device pick the secure transport, as
    // HandshakeWithAChainAndHostCheckCarriesData checks.
    Device client(host, port, config.c_str());
    client.setTimeout(10);
    try {
        client.connect();
        unsigned char byte = 7;
        client.send(&byte, 1);
        client.receive(&byte, 1);
        // Seeing 7 again shows the echo went through.
        return byte == 7 ? L"" : L"another byte came back";
    } catch (const CoreException& e) {
        // The full text is returned so the cases can match the part they care about.
        return e.wwhat();
    }
}

// `tags` with each of `extra` replacing the tag of its name, or added.
tlsworld::Tags withTags(tlsworld::Tags tags, const tlsworld::Tags& extra) {
    // Each extra tag either overwrites the first tag of the same name or is appended. For example,
    // {{"CAFile","a"}} with extra {{"CAFile","b"},{"VerifyHost","0"}} becomes
    // {{"CAFile","b"},{"VerifyHost","0"}}.
    for (const auto& [tag, value] : extra) {
        auto same = std::find_if(tags.begin(), tags.end(), [&](const auto& t) { return t.first == tag; });
        if (same != tags.end()) same->second = value;
        else tags.push_back({tag, value});
    }
    return tags;
}

// A server configuration for one of the generated certificates.
std::wstring serverConfig(const std::string& name, const std::string& chain, const std::string& key,
                          const tlsworld::Tags& extra = {}) {
    using tlsworld::file;
    // Server settings: root.pem as CA, the given chain and key, true for a server and "no" as the
    // last switch, then the extras merged over them.
    return wide(tlsworld::writeConfig(name, withTags(tlsworld::fullTags(file("root.pem"), chain, key, true, "no"), extra)));
}

// A client configuration: the full set (read by the core) plus `extra`, or,
// when `lean`, only a CA file plus `extra`, which the core passes to the
// library by name.
std::wstring clientConfig(const std::string& name, bool lean, const tlsworld::Tags& extra,
                          const std::string& caFile = tlsworld::file("root.pem")) {
    // The lean form holds only CAFile; the full form is fullTags with the client's flags. In both,
    // extra is merged in afterwards.
    const tlsworld::Tags base = lean ? tlsworld::Tags{{"CAFile", caFile}} : tlsworld::fullTags(caFile, "", "", false, "yes");
    // The suffix keeps the lean and full files of one name from overwriting each other.
    return wide(tlsworld::writeConfig(name + (lean ? "-lean.xml" : "-full.xml"), withTags(base, extra)));
}

}  // namespace

TEST_F(Tls, HandshakeWithAChainAndHostCheckCarriesData) {
    auto listener = tlsListener(s_server);
    const std::vector<unsigned char> sent = peer::pattern(3 << 20);
    std::thread server = echoOnce(*listener, sent.size());

    Device client(L"localhost", m_port, s_client.c_str());
    client.setTimeout(30);
    client.connect();
    // The cast checks that the Device chose a SecureSocket, at level ssl_immediate because the
    // core accepted the full client configuration.
    auto* secure = dynamic_cast<SecureSocket*>(client.getSocket());
    ASSERT_NE(secure, nullptr);
    EXPECT_EQ(secure->getSecurityLevel(), ssl_immediate);
    std::vector<unsigned char> echoed(sent.size());
    client.send(sent.data(), sent.size());
    client.receive(echoed.data(), echoed.size());
    // Joining first makes sure the echo thread has finished before the buffers are compared.
    server.join();
    EXPECT_TRUE(sent == echoed);
}

TEST_F(Tls, RecordsSharedOrSplitBetweenReadsArriveWholeAndInOrder) {
    auto listener = tlsListener(s_server);
    const std::vector<unsigned char> a = peer::pattern(40, 1), b = peer::pattern(14, 2);
    const std::vector<unsigned char> large = peer::pattern(200 * 1024, 3);  // many records, beyond the buffer
    // The promise holds the client back until both records are sent, so the two records are
    // waiting together when reading starts.
    std::promise<void> sent;
    std::future<void> sentFuture = sent.get_future();
    std::thread server([&] {
        std::unique_ptr<Socket> accepted(listener->accept());
        if (!accepted) return;
        Device session(accepted.release());
        session.setTimeout(30);
        std::vector<unsigned char> both = a;
        both.insert(both.end(), b.begin(), b.end());
        try {
            // Two records waiting together, then nothing until the client has
            // both: the second is inside OpenSSL, not on the socket.
            session.send(a.data(), a.size());
            session.send(b.data(), b.size());
            sent.set_value();
            unsigned char go;
            // The server waits for the client's byte, so the next burst starts only after a and b
            // have been read.
            session.receive(&go, 1);
            session.send(both.data(), both.size());  // two pieces in one record
            // Forty one-byte sends, so the client's single 40-byte receive must gather them across
            // many records.
            for (unsigned char byte : a) session.send(&byte, 1);  // one piece in 40 records
            session.send(large.data(), large.size());
            session.send(b.data(), b.size());
        } catch (const CoreException&) {
        }
    });  // the session closes with a close_notify

    Device client(L"localhost", m_port, s_client.c_str());
    client.setTimeout(5);
    client.connect();
    const auto receive = [&](size_t length) {
        std::vector<unsigned char> got(length);
        client.receive(got.data(), length);
        return got;
    };
    sentFuture.wait();
    EXPECT_EQ(receive(a.size()), a);
    EXPECT_EQ(receive(b.size()), b);
    const unsigned char go = 1;
    client.send(&go, 1);
    EXPECT_EQ(receive(a.size()), a);
    EXPECT_EQ(receive(b.size()), b);
    EXPECT_EQ(receive(a.size()), a);
    // Reading 10 bytes and then the rest ends the first read inside a record; the second must
    // continue exactly where it stopped.
    EXPECT_EQ(receive(10), std::vector<unsigned char>(large.begin(), large.begin() + 10));
    EXPECT_EQ(receive(large.size() - 10), std::vector<unsigned char>(large.begin() + 10, large.end()));
    EXPECT_EQ(receive(b.size()), b);
    server.join();
    unsigned char byte;
    // Once the server's session has closed, the next receive fails with code 12104 and the
    // library's prefix.
    EXPECT_THAT(thrownBy([&] { client.receive(&byte, 1); }).wwhat(),
                HasSubstr(L"Details: Error code: 12104 Error message: <SSL Error> "));
}

TEST_F(Tls, WrongCaIsAClearConnectError) {
    auto listener = tlsListener(s_server);
    // 1.5 seconds lets the server thread's accept give up after the failed handshake is dropped,
    // so the thread ends and can be joined.
    listener->setTimeoutMillisecs(1500);
    std::thread server([&] { EXPECT_EQ(listener->accept(), nullptr); });  // the failed peer is dropped

    Device client(L"localhost", m_port, s_wrongCa.c_str());
    client.setTimeout(10);
    const CoreException e = thrownBy([&] { client.connect(); });
    server.join();
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_CONNECT);
    EXPECT_THAT(e.wwhat(), HasSubstr(L"Details: Error code: 13001 Error message: <SSL Error> TLS handshake failed: "
                                     L"certificate verify failed: unable to get local issuer certificate"));
    // A failed connect leaves the device closed, as with the plain transport.
    EXPECT_TRUE(client.isClosed());
}

// Without any VerifyHost tag the client finds the host it asked for (a name
// among the certificate's DNS names, an address among its IP entries), and
// an expired or self-signed certificate fails as before, whichever side
// reads the configuration.
TEST(TlsVerification, TheHostIsCheckedByDefault) {
    using tlsworld::file;
    // Each EchoServer has its own port and serving thread. All four stop and join when the test
    // leaves scope.
    EchoServer right(serverConfig("right.xml", file("server-chain.pem"), file("server.key")));
    EchoServer wrongName(serverConfig("wrong-name.xml", file("wrong-name-chain.pem"), file("wrong-name.key")));
    EchoServer expired(serverConfig("expired.xml", file("expired-chain.pem"), file("expired.key")));
    EchoServer selfSigned(serverConfig("self-signed.xml", file("self-signed.pem"), file("self-signed.key")));
    struct Case {
        EchoServer& server;
        const wchar_t* host;
        const wchar_t* failure;  // "" = the byte comes back
    } cases[] = {
        {right, L"localhost", L""},
        {right, L"127.0.0.1", L""},
        {wrongName, L"localhost", L"certificate verify failed: hostname mismatch"},
        {wrongName, L"127.0.0.1", L"certificate verify failed: IP address mismatch"},
        {expired, L"localhost", L"certificate verify failed: certificate has expired"},
        {selfSigned, L"localhost", L"certificate verify failed: self-signed certificate"},
    };
    // Each case runs twice: once with the full file the core reads, once with the lean file passed
    // to the library by name.
    for (bool lean : {false, true}) {
        const std::wstring config = clientConfig("default-host-check", lean, {});
        for (const Case& c : cases) {
            const std::wstring got = exchange(c.host, c.server.port(), config);
            // An empty failure text means the byte must come back.
            if (*c.failure == L'\0') EXPECT_EQ(got, L"") << narrow(c.host) << " lean=" << lean;
            else EXPECT_THAT(got, HasSubstr(c.failure)) << narrow(c.host) << " lean=" << lean;
        }
    }
}

// Loosening is spelled out: VerifyHost off accepts another name but still
// checks the chain; VerifyPeer off accepts anything. Switch values are
// yes/no, true/false, on/off in any case or numbers; anything else refuses
// the configuration with the tag named, and nothing is attempted.
TEST(TlsVerification, SwitchValuesAndExplicitLoosening) {
    using tlsworld::file;
    EchoServer wrongName(serverConfig("wrong-name.xml", file("wrong-name-chain.pem"), file("wrong-name.key")));
    EchoServer selfSigned(serverConfig("self-signed.xml", file("self-signed.pem"), file("self-signed.key")));
    struct Case {
        const char* tag;
        const char* value;
        EchoServer& server;
        const wchar_t* failure;
    } cases[] = {
        {"VerifyHost", "0", wrongName, L""},
        {"VerifyHost", "no", wrongName, L""},
        {"VerifyHost", "OFF", wrongName, L""},
        {"VerifyHost", "False", wrongName, L""},
        {"VerifyHost", "0", selfSigned, L"self-signed certificate"},
        {"VerifyHost", "yes", wrongName, L"hostname mismatch"},
        {"VerifyHost", "TRUE", wrongName, L"hostname mismatch"},
        {"VerifyHost", "On", wrongName, L"hostname mismatch"},
        {"VerifyHost", "1", wrongName, L"hostname mismatch"},
        {"VerifyHost", "", wrongName, L"hostname mismatch"},
        {"VerifyPeer", "YES", selfSigned, L"self-signed certificate"},
        {"VerifyPeer", "true", selfSigned, L"self-signed certificate"},
        {"VerifyPeer", "True", selfSigned, L"self-signed certificate"},
        {"VerifyPeer", "on", selfSigned, L"self-signed certificate"},
        {"VerifyPeer", "3", selfSigned, L"self-signed certificate"},
        {"VerifyPeer", "no", selfSigned, L""},
        {"VerifyPeer", "Off", selfSigned, L""},
        {"VerifyPeer", "0", wrongName, L""},
        {"VerifyPeer", "maybe", selfSigned, L"VerifyPeer 'maybe' is not yes/no, true/false, on/off or a number"},
        {"VerifyHost", "y", wrongName, L"VerifyHost 'y' is not yes/no, true/false, on/off or a number"},
        {"VerifyHost", "1 or 2", wrongName, L"VerifyHost '1 or 2' is not yes/no, true/false, on/off or a number"},
    };
    for (bool lean : {false, true}) {
        for (const Case& c : cases) {
            // Every case rewrites the same "switch" file just before its exchange, so each
            // exchange reads that case's value.
            const std::wstring config = clientConfig("switch", lean, {{c.tag, c.value}});
            const std::wstring got = exchange(L"localhost", c.server.port(), config);
            const std::string what = std::string(c.tag) + "=" + c.value + " lean=" + (lean ? "1" : "0");
            if (*c.failure == L'\0') {
                EXPECT_EQ(got, L"") << what;
            } else {
                EXPECT_THAT(got, HasSubstr(c.failure)) << what;
                // A refused value names the file, never what follows its path.
                if (std::wstring(c.failure).find(L"is not") != std::wstring::npos) {
                    EXPECT_THAT(got, HasSubstr(L"Error code: 13002 Error message: <SSL Error> SSL configuration '" +
                                               config + L"': ")) << what;
                }
            }
        }
    }
}

// The library refuses the same values in a record handed to it directly.
TEST(TlsVerification, TheLibraryRefusesAnUnclearSwitchInARecord) {
    // get() returns null when the library could not be loaded; loadError() then explains why.
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    ASSERT_NE(lib, nullptr);
    char caFile[4096];
    // The record's fields are non-const char pointers, so the path is copied into a writable
    // array; longer paths would be cut at 4095 characters.
    std::snprintf(caFile, sizeof caFile, "%s", tlsworld::file("root.pem").c_str());
    char maybe[] = "maybe", empty[] = "";
    // Only the third field, which the expected error names VerifyPeer, holds "maybe", and the
    // ninth holds the CA file; every other field is empty.
    VARNCONNECTSSLCONFIG record{empty, empty, maybe, empty, empty, empty, empty, empty, caFile,
                                empty, empty, empty, empty, empty, empty};
    // There is no link to ask, so the error is read with a null link. The expected text shows the
    // refusal comes from the record, not from the port.
    EXPECT_EQ(lib->connectToHostPort("127.0.0.1", "1", nullptr, ssl_immediate, &record), nullptr);
    EXPECT_EQ(lib->getErrorCode(nullptr), VARNCONNECT_ERROR_CONFIG);
    EXPECT_STREQ(lib->getErrorString(nullptr),
                 "SSL configuration record: VerifyPeer 'maybe' is not yes/no, true/false, on/off or a number");
}

// TLS 1.2 and forward-secret suites unless the configuration asks for less
// itself: a server offering only RSA key exchange, or only TLS 1.0 and 1.1,
// is refused by default and reached only by a client that names that choice.
TEST(TlsVerification, TlsTwelveAndForwardSecrecyUnlessLoweredExplicitly) {
    using tlsworld::file;
    // PANTU_SOURCE_DIR is a path given at build time; the RSA-only server uses the certificate and
    // key kept under server/tests/data.
    const std::string data = std::string(PANTU_SOURCE_DIR) + "/server/tests/data/";
    const std::wstring rsaOnlyConfig = wide(tlsworld::writeConfig(
        "rsa-kx.xml", {{"Name", "rsa key exchange"}, {"CertificateFile", data + "server.pem"},
                       {"PrivateKeyFile", data + "server.key"}, {"CipherList", "AES128-SHA"},
                       {"TLSMaxVersion", "TLSv1.2"}, {"Type", "true"}}));
    EchoServer rsaOnly(rsaOnlyConfig);
    EchoServer oldOnly(serverConfig("old.xml", file("server-chain.pem"), file("server.key"),
                                    {{"TLSMinVersion", "TLSv1.0"}, {"TLSMaxVersion", "TLSv1.1"},
                                     {"CipherList", "DEFAULT:@SECLEVEL=0"}}));
    // The RSA-only server's certificate comes from that data directory, so the clients dialling it
    // trust data/ca.pem rather than root.pem.
    const std::string dataCa = data + "ca.pem";
    struct Case {
        const char* what;
        EchoServer& server;
        std::wstring config;
        const wchar_t* failure;
    } cases[] = {
        {"default client, RSA key exchange", rsaOnly, clientConfig("fs-default", false, {}, dataCa), L"handshake failure"},
        {"library default, RSA key exchange", rsaOnly, clientConfig("fs-default", true, {}, dataCa), L"handshake failure"},
        {"named RSA key exchange", rsaOnly, clientConfig("fs-named", false, {{"CipherList", "AES128-SHA"}}, dataCa), L""},
        {"default client, TLS 1.1", oldOnly, clientConfig("old-default", false, {}), L"alert protocol version"},
        {"library default, TLS 1.1", oldOnly, clientConfig("old-default", true, {}), L"alert protocol version"},
        // A protocol list with old versions does not lower the floor by
        // itself (the server then finds no suite of its version either).
        {"protocol list, TLS 1.1", oldOnly, clientConfig("old-list", true, {{"Protocols", "TLSv1"}}),
         L"Error code: 13001 Error message: <SSL Error> TLS handshake failed: "},
        {"only old versions listed", oldOnly, clientConfig("old-only", true, {{"Protocols", "TLSv1.0 TLSv1.1"}}),
         L"allows only TLS versions below 1.2; name the lowest version wanted in TLSMinVersion"},
        {"named TLS 1.0 floor", oldOnly,
         clientConfig("old-named", false, {{"TLSMinVersion", "TLSv1.0"}, {"CipherList", "DEFAULT:@SECLEVEL=0"}}), L""},
    };
    // Each case makes a new client against an already serving EchoServer.
    for (const Case& c : cases) {
        const std::wstring got = exchange(L"localhost", c.server.port(), c.config);
        if (*c.failure == L'\0') EXPECT_EQ(got, L"") << c.what;
        else EXPECT_THAT(got, HasSubstr(c.failure)) << c.what;
    }
}

TEST_F(Tls, MutualTlsWithAnEncryptedKeyAndItsPasswordAfterTheColon) {
    auto listener = tlsListener(s_mutualServer);
    std::thread server = echoOnce(*listener, 5);
    const std::wstring argument = s_clientWithCert + L":czNjcmV0";  // Base64 of "s3cret"
    Device client(L"localhost", m_port, argument.c_str());
    client.setTimeout(10);
    client.connect();
    const unsigned char hello[5] = {'h', 'e', 'l', 'l', 'o'};
    unsigned char back[5];
    client.send(hello, 5);
    client.receive(back, 5);
    server.join();
    EXPECT_EQ(std::memcmp(hello, back, 5), 0);
}

TEST_F(Tls, WrongKeyPasswordIsAClearConnectError) {
    // Port 1 has no listener; the expected text concerns the private key file, so the test needs
    // no server.
    const std::wstring argument = s_clientWithCert + L":d3Jvbmc=";  // "wrong"
    Device client(L"localhost", 1, argument.c_str());
    const CoreException e = thrownBy([&] { client.connect(); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_CONNECT);
    EXPECT_THAT(e.wwhat(), HasSubstr(L"Error code: 13002 Error message: <SSL Error> private key file"));
}

TEST_F(Tls, ConfigurationBelowTheBitSumFallsBackToLevelSslByName) {
    // CAFile and VerifyHost only: the core does not accept it, so the
    // library is asked to resolve the file by name, which it can.
    const std::wstring lean = wide(tlsworld::writeConfig(
        "lean.xml", {{"CAFile", tlsworld::file("root.pem")}, {"VerifyHost", "1"}}));
    auto listener = tlsListener(s_server);
    std::thread server = echoOnce(*listener, 1);
    Device client(L"localhost", m_port, lean.c_str());
    client.setTimeout(10);
    client.connect();
    // ssl rather than ssl_immediate shows the core handed the lean file to the library by name.
    EXPECT_EQ(dynamic_cast<SecureSocket*>(client.getSocket())->getSecurityLevel(), ssl);
    unsigned char byte = 42;
    client.send(&byte, 1);
    client.receive(&byte, 1);
    server.join();
    EXPECT_EQ(byte, 42);
}

TEST_F(Tls, FileThatIsNotAnExportFailsClearlyAtLevelSsl) {
    // The file is a valid XML document whose root is not an SSL configuration export, so only the
    // content check can refuse it.
    const std::string path = tlsworld::file("not-an-export.xml");
    { std::ofstream(path) << "<?xml version=\"1.0\"?>\n<Other><SSLConfigs/></Other>\n"; }
    const std::wstring argument = wide(path);
    Device client(L"localhost", 1, argument.c_str());
    const CoreException e = thrownBy([&] { client.connect(); });
    EXPECT_THAT(e.wwhat(), HasSubstr(L"Error code: 13002 Error message: <SSL Error> SSL configuration '" +
                                     argument + L"' is not an SSL configuration export"));
}

TEST_F(Tls, ClientConfigurationCannotListen) {
    SecureSocket socket(ssl_immediate, L"127.0.0.1", 0, s_client.c_str());
    // SecureSocket reports the refusal as status 13002 and a message; only Device turns statuses
    // into exceptions.
    EXPECT_EQ(socket.listen(5), 13002);
    EXPECT_THAT(socket.getErrorMessage(), HasSubstr(L"client configuration and cannot be used to listen"));
}

TEST(SecureSocketPlain, LevelNoneCarriesBytesAndReportsTheLibraryStatuses) {
    peer::Bound server(true);
    int accepted = -1;
    std::thread acceptor([&] { accepted = server.accept(); });
    // A positive port without a configuration selects libvarnconnect at level none.
    Device device(L"127.0.0.1", server.port(), nullptr);  // libvarnconnect, level none
    device.setTimeout(10);
    device.connect();
    acceptor.join();
    EXPECT_EQ(dynamic_cast<SecureSocket*>(device.getSocket())->getSecurityLevel(), none);

    const std::vector<unsigned char> data = peer::pattern(1 << 20);
    std::vector<unsigned char> got(data.size());
    // The peer reads the whole mebibyte before replying, so device.send has to deliver all of it
    // before receive starts.
    std::thread echo([&] {
        peer::recvAll(accepted, got.data(), got.size());
        peer::sendAll(accepted, got.data(), got.size());
    });
    device.send(data.data(), data.size());
    std::vector<unsigned char> back(data.size());
    device.receive(back.data(), back.size());
    echo.join();
    EXPECT_TRUE(back == data);

    // Nothing arrives: the library's "ask for the code" with code 0 is a time-out.
    device.setTimeoutMillisecs(200);
    unsigned char byte;
    CoreException e = thrownBy([&] { device.receive(&byte, 1); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_RECEIVE);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Error code: 110 Error message: <SSL Error> Communication timed out"));

    ::close(accepted);
    // With the peer gone, the same receive that just timed out now fails with code 12104.
    e = thrownBy([&] { device.receive(&byte, 1); });
    EXPECT_THAT(e.wwhat(), HasSubstr(L"Details: Error code: 12104 Error message: <SSL Error> "));
}

TEST(SecureSocketPlain, ConnectionRefused) {
    peer::Bound notListening(false);
    Device device(L"127.0.0.1", notListening.port(), nullptr);
    const CoreException e = thrownBy([&] { device.connect(); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_CONNECT);
    EXPECT_THAT(e.wwhat(), EndsWith(L"; Details: Error code: 12111 Error message: <SSL Error> Connection refused"));
}

TEST(SecureSocketPlain, AuthenticationLevelsAreRefusedClearlyByTheLibrary) {
    // The socket itself only asks for none, ssl or ssl_immediate; the library
    // must still refuse the levels it cannot provide with a clear text.
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    ASSERT_NE(lib, nullptr) << std::string(VarnconnectLibrary::loadError().begin(), VarnconnectLibrary::loadError().end());
    // The levels auth, auth_encap and auth_encrypt are each refused before any connection, with
    // the error read from the null link.
    for (SecurityLevel level : {auth, auth_encap, auth_encrypt}) {
        EXPECT_EQ(lib->connectToHostPort("127.0.0.1", "1", nullptr, level, nullptr), nullptr);
        EXPECT_EQ(lib->getErrorCode(nullptr), VARNCONNECT_ERROR_LEVEL);
        EXPECT_THAT(lib->getErrorString(nullptr), HasSubstr("needs an authentication service"));
    }
}

TEST(SecureSocketPlain, WithoutALinkSendAndReceiveFail) {
    // This constructor takes no configuration, and nothing is connected, so there is no link.
    SecureSocket socket(none, L"127.0.0.1", 1);
    unsigned char byte = 0;
    // Without a link the socket returns -1 instead of throwing.
    EXPECT_EQ(socket.send(&byte, 1, nullptr), -1);
    EXPECT_EQ(socket.receive(&byte, 1, nullptr), -1);
    // The level can be changed without a link and reads back at once.
    socket.setSecurityLevel(ssl);
    EXPECT_EQ(socket.getSecurityLevel(), ssl);
}

// A link's failure record follows its last call, through failures and the
// successes after them; a device's time-out comes back after it was removed.
TEST(SecureSocketPlain, FailureRecordAndTimeOutFollowTheLastCall) {
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    ASSERT_NE(lib, nullptr);
    peer::Bound server(true);
    int accepted = -1;
    std::thread acceptor([&] { accepted = server.accept(); });
    const std::string port = std::to_string(server.port());
    // Ten seconds for the connect; the braces give seconds, then microseconds.
    const timeval wait{10, 0};
    VARNconnection* link = lib->connectToHostPort("127.0.0.1", port.c_str(), &wait, none, nullptr);
    acceptor.join();
    ASSERT_NE(link, nullptr);
    unsigned char byte = 5;
    // 100 ms, written as 0 seconds and 100000 microseconds.
    const timeval brief{0, 100000};
    // Two rounds show that the record goes back from a time-out to clear after a success, and that
    // the next time-out sets it again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A time-out comes back as ASK_CODE while the code stays OK; only the string tells it
        // apart.
        EXPECT_EQ(lib->recv(link, &byte, 1, &brief), VARNCONNECT_RECV_ASK_CODE);
        EXPECT_EQ(lib->getErrorCode(link), VARNCONNECT_OK);
        ASSERT_NE(lib->getErrorString(link), nullptr);
        EXPECT_STREQ(lib->getErrorString(link), "Communication timed out");
        EXPECT_EQ(lib->send(link, &byte, 1, nullptr), 1);
        EXPECT_EQ(lib->getErrorCode(link), VARNCONNECT_OK);
        // After the successful send the string is null: the time-out text from the previous call
        // is gone.
        EXPECT_EQ(lib->getErrorString(link), nullptr);
        unsigned char got = 0;
        // Reading the byte on the peer confirms the send really carried it.
        ASSERT_TRUE(peer::recvAll(accepted, &got, 1));
        EXPECT_EQ(got, byte);
    }
    lib->close(link);
    ::close(accepted);

    peer::Bound second(true);
    std::thread acceptor2([&] { accepted = second.accept(); });
    Device device(L"127.0.0.1", second.port(), nullptr);
    device.setTimeout(10);
    device.connect();
    acceptor2.join();
    // -1 removes the time-out; setTimeoutMillisecs then brings one back for the receive below.
    device.setTimeout(-1);
    EXPECT_EQ(device.getTimeout(), -1);
    device.setTimeoutMillisecs(100);
    const CoreException e = thrownBy([&] { device.receive(&byte, 1); });
    EXPECT_EQ(e.code(), ERROR_FAILED_TO_RECEIVE);
    // The 100 ms time-out applies again, so the receive ends with the library's time-out text
    // instead of waiting.
    EXPECT_THAT(e.wwhat(), EndsWith(L"Communication timed out"));
    ::close(accepted);
}
