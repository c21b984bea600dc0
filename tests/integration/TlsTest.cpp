// A session over TLS with the server's certificate verified, through the
// public header only. The SSL configuration is an export file written here,
// pointing at the reference server's test certificates; a second CA made with
// the openssl command at test time plays the wrong authority.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ServerProcess.h"
#include "TemporaryFolder.h"
#include "TestCalls.h"
#include "pantucore.h"

using namespace pantu;
using pantu_test::ServerProcess;
using pantu_test::makeTemporaryFolder;

namespace {

const std::string kData = std::string(PANTU_SOURCE_DIR) + "/server/tests/data/";

using pantu_test::lastMessage;
using pantu_test::lastShown;
using pantu_test::Owned;

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = makeTemporaryFolder("pantu-tls");
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OtherCA -keyout '" +
                                    s_dir + "/other.key' -out '" + s_dir + "/other.pem' > /dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a CA");
        // The server demands a client certificate from the test CA as well.
        s_server = new ServerProcess({"--tls", kData + "server.pem", kData + "server.key", "--tls-ca", kData + "ca.pem"});
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
        std::system(("rm -rf '" + s_dir + "'").c_str());
    }

    // A client configuration export trusting `caFile`, verifying the peer.
    static std::wstring configuration(const std::string& name, const std::string& caFile) {
        const std::string path = s_dir + "/" + name + ".xml";
        const std::vector<std::pair<std::string, std::string>> tags = {
            {"Name", name},
            {"CAFile", caFile},
            {"CertificateFile", kData + "client.pem"},
            {"CipherList", ""},
            {"PrivateKeyFile", kData + "client.key"},
            {"PrivateKeyType", "RSA"},
            {"VerifyDepth", "9"},
            {"VerifyPeer", "1"},
            {"VerifyHost", "1"},
            {"Ciphersuites", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"},
            {"TLSMaxVersion", "TLSv1.3"},
            {"TLSMinVersion", "TLSv1.2"},
            {"Type", "false"},
        };
        std::ofstream out(path, std::ios::trunc);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SSLConfigsExport>\n  <SSLConfigs>\n";
        for (const auto& [tag, value] : tags) out << "    <" << tag << ">" << value << "</" << tag << ">\n";
        out << "  </SSLConfigs>\n</SSLConfigsExport>\n";
        return wide(path);
    }

    static CoreObject* connect(const wchar_t* sslconfig, bool refusePlainLogin = false,
                               const wchar_t* host = L"127.0.0.1") {
        return pantucore_createConnection(nullptr, host, s_server->port(), L"PANTU", L"LedgerAdmin", L"Ledger7", 10,
                                          false, nullptr, sslconfig, true, 0, nullptr, refusePlainLogin);
    }

    static ServerProcess* s_server;
    static std::string s_dir;
};
ServerProcess* Tls::s_server = nullptr;
std::string Tls::s_dir;

}  // namespace

TEST_F(Tls, SessionWithTheServerVerified) {
    const std::wstring config = configuration("trusting", kData + "ca.pem");
    CoreObject* c = connect(config.c_str());
    ASSERT_NE(c, nullptr) << lastShown();
    Owned version(pantucore_executeVARNConnection(c, VARNConnectionCode::GET_SERVER_VERSION, nullptr));
    ASSERT_NE(version, nullptr);
    EXPECT_NE(version->get_wstring().find(L"Version"), std::wstring::npos);
    Owned commit(pantucore_executeVARNConnection(c, VARNConnectionCode::COMMIT, nullptr));
    EXPECT_NE(commit, nullptr) << lastShown();
    Owned done(pantucore_executeVARNConnection(c, VARNConnectionCode::DISCONNECT, nullptr));
    EXPECT_NE(done, nullptr);
    pantucore_decrementReferenceCount(c);
}

// Without a VerifyHost tag the host is checked all the same (the test
// certificate names localhost and 127.0.0.1), and a program that refuses a
// plain login logs in over TLS as usual.
TEST_F(Tls, TheHostCheckNeedsNoTagAndTlsSatisfiesARefusedPlainLogin) {
    std::wstring config = configuration("no-host-tag", kData + "ca.pem");
    {
        // Drop the VerifyHost line written by configuration().
        const std::string path(config.begin(), config.end());
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find("    <VerifyHost>1</VerifyHost>\n");
        ASSERT_NE(at, std::string::npos);
        text.erase(at, std::string("    <VerifyHost>1</VerifyHost>\n").size());
        std::ofstream(path, std::ios::trunc) << text;
    }
    for (const wchar_t* host : {L"127.0.0.1", L"localhost"}) {
        CoreObject* c = connect(config.c_str(), true, host);
        ASSERT_NE(c, nullptr) << lastShown();
        Owned done(pantucore_executeVARNConnection(c, VARNConnectionCode::DISCONNECT, nullptr));
        pantucore_decrementReferenceCount(c);
    }
}

TEST_F(Tls, AServerSignedByAnotherAuthorityIsRefused) {
    const std::wstring config = configuration("distrusting", s_dir + "/other.pem");
    EXPECT_EQ(connect(config.c_str()), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_FAILED_TO_CONNECT);
    // The refusal says it was the certificate, not merely that the link failed.
    EXPECT_NE(lastMessage().find(L"certificate"), std::wstring::npos) << lastShown();
}

// Without TLS settings the plain link cannot talk to a TLS listener: the
// handshake fails, it does not hang or pass.
TEST_F(Tls, APlainClientCannotTalkToATlsServer) {
    EXPECT_EQ(connect(L"tcp"), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_FAILED_TO_CONNECT);
}

TEST_F(Tls, AConfigurationFileThatDoesNotExistIsRefused) {
    const std::wstring missing = wide(s_dir + "/missing.xml");
    EXPECT_EQ(connect(missing.c_str()), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_FAILED_TO_CONNECT);
}
