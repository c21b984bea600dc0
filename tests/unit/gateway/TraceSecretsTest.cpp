// What a gateway's trace may show of the secrets that reach it: the
// passphrase of a session's first message and the key password after a TLS
// configuration's path are written as stars.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "gateway/Gateway.h"
#include "transport/SslConfiguration.h"
#include "transport/TcpSocket.h"

using namespace pantu;

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The session's first message carries the passphrase in its header; the
// trace dumps that header with those eight bytes as '*' (2A).
TEST(GatewayTrace, ThePassphraseIsNotTraced) {
    const std::string dir = std::string(PANTU_BINARY_DIR) + "/temp";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/gateway-passphrase.log";
    std::filesystem::remove(path);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const unsigned char expected[Gateway::s_PASSPHRASE_BYTES] = {'L', 'E', 'D', 'G', 'E', 'R', '4', '2'};
    {
        Gateway session(new TcpSocket(L"scripted", 0, ends[1]), L"+" + std::wstring(path.begin(), path.end()), expected);
        std::thread serving([&] { session.serveNewClient(); });
        // The right passphrase would start a session with the host; one byte
        // off is traced the same way and ends it.
        const unsigned char first[14] = {0, 0, 0, 0, 'L', 'E', 'D', 'G', 'E', 'R', '4', '3', 0, 0};
        ASSERT_EQ(::send(ends[0], first, sizeof first, MSG_NOSIGNAL), 14);
        serving.join();
    }
    ::close(ends[0]);
    const std::string trace = contents(path);
    EXPECT_NE(trace.find("  0000:  00  00  00  00  2A  2A  2A  2A  2A  2A  2A  2A  00  00"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("LEDGER"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("4C  45  44"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Bad Passphrase"), std::string::npos) << trace;
}

TEST(GatewayTrace, AKeyPasswordAfterTheConfigurationPathIsStars) {
    EXPECT_EQ(SslConfiguration::withoutPassword(L"/etc/ledger/gateway.cfg:czNjcmV0"), L"/etc/ledger/gateway.cfg:***");
    EXPECT_EQ(SslConfiguration::withoutPassword(L"/etc/ledger/gateway.cfg"), L"/etc/ledger/gateway.cfg");
    // A path ending in ".xml" is taken whole, colons and all.
    EXPECT_EQ(SslConfiguration::withoutPassword(L"C:/ledger/gateway.xml"), L"C:/ledger/gateway.xml");
}
