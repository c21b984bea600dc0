/*
 * Runs a gateway server in a background thread on a free loopback port and drives it through a
 * Python client started with popen. The constructor picks the port, marks a missing passphrase in
 * the environment, starts the thread and polls until a connection succeeds. stop() sends a
 * shutdown step through the client and joins the thread; the destructor calls stop() and swallows
 * its exceptions. runOnceListening retries the client against a port that may not be listening
 * yet.
 */
#include "GatewayHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "TestHost.h"
#include "pantucore.h"

namespace pantu_test {

// The zeroed address has port 0, so bind lets the kernel pick a free port, which getsockname reads
// back.
int GatewayHarness::freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(s);
        throw std::runtime_error("no free port");
    }
    ::close(s);
    // ntohs turns the port from network byte order.
    return ntohs(address.sin_port);
}

// Returns a connected descriptor the caller must close, or -1.
int GatewayHarness::connectTo(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

GatewayHarness::GatewayHarness(const wchar_t* serverName, const std::wstring& sslArgument,
                               const std::string& clientOptions)
    : m_port(freePort()), m_ssl(sslArgument), m_clientOptions(clientOptions) {
    if (const char* phrase = std::getenv("VARN_GATEWAY_PASSPHRASE")) m_passphrase = phrase;
    // The tests' gateway listens on the loopback address only; without a
    // passphrase it must say so.
    if (m_passphrase.empty()) setenv("VARN_GATEWAY_NO_PASSPHRASE", "1", 1);
    // The thread writes m_result and reads m_ssl through this, so the harness must outlive it;
    // stop() joins it.
    int port = m_port;
    m_server = std::thread([this, port, serverName] {
        // This call blocks for the server's lifetime and returns after shutdown.
        m_result = pantucore_startGatewayServer(reinterpret_cast<void*>(&TestHost::callback), port, nullptr,
                                                       serverName, L"127.0.0.1", m_ssl.empty() ? nullptr : m_ssl.c_str());
    });
    // Readiness only: the first successful connection ends the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int s = connectTo(m_port);
        if (s >= 0) {
            ::close(s);
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // A throwing constructor runs no destructor, so the thread is stopped and joined here
            // first.
            stop();
            throw std::runtime_error("the gateway server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

GatewayHarness::~GatewayHarness() {
    try {
        stop();
    } catch (...) {
    }
}

void GatewayHarness::stop() {
    // A second call, such as the destructor's after an explicit stop, does nothing.
    if (m_stopped) return;
    m_stopped = true;
    // The passphrase is passed only when set, matching what the constructor told the server.
    run(R"([{"op": "shutdown", "flag": true}])",
        m_passphrase.empty() ? "--no-connect" : "--no-connect --passphrase " + m_passphrase);
    if (m_server.joinable()) m_server.join();
}

namespace {

std::vector<std::string> runClient(int port, const std::string& steps, const std::string& options) {
    // The steps are JSON without single quotes, so one pair of them quotes the argument.
    std::string command = std::string("cd ") + PANTU_SOURCE_DIR + " && python3 -m server.gateway_client --port " +
                          std::to_string(port) + " " + options + " '" + steps + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run the gateway client");
    std::vector<std::string> lines;
    char buffer[65536];
    // A line longer than the buffer comes back as several entries.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    ::pclose(pipe);
    return lines;
}

}  // namespace

std::vector<std::string> GatewayHarness::run(const std::string& steps, const std::string& options) const {
    // Harness-wide options go before the per-call options.
    return runClient(m_port, steps, m_clientOptions + " " + options);
}

std::vector<std::string> GatewayHarness::runOnceListening(int port, const std::string& steps,
                                                          const std::string& options) {
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 100; ++attempt) {
        lines = runClient(port, steps, options);
        // Only a first line containing "refused" retries; empty or other output ends at once. Up
        // to 100 tries 50 ms apart is about 5 seconds.
        if (lines.empty() || lines[0].find("refused") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the child is not listening yet
    }
    return lines;
}

}  // namespace pantu_test
