// Runs the gateway server of the library on a thread of the test process
// (with TestHost behind it) and drives it with the reference server's
// gateway client, a separate Python process.
#ifndef PANTU_TESTS_GATEWAYHARNESS_H
#define PANTU_TESTS_GATEWAYHARNESS_H

#include <string>
#include <thread>
#include <vector>

namespace pantu_test {

class GatewayHarness {
public:
    // Starts pantucore_startGatewayServer on a free port and waits until it accepts.
    // With `sslArgument` ("ssl:<configuration>") the gateway speaks TLS and
    // `clientOptions` must tell the client how to reach it.
    explicit GatewayHarness(const wchar_t* serverName = L"LedgerGate", const std::wstring& sslArgument = L"",
                            const std::string& clientOptions = "");
    // Stops the listener (SHUTDOWN with the flag) unless a test did, and waits
    // for the server call to return.
    ~GatewayHarness();
    GatewayHarness(const GatewayHarness&) = delete;
    GatewayHarness& operator=(const GatewayHarness&) = delete;

    int port() const { return m_port; }
    // Runs the client with a JSON array of steps; its output lines.
    std::vector<std::string> run(const std::string& steps, const std::string& options = "") const;
    // Sends SHUTDOWN with the flag and waits for the server call to return.
    void stop();
    bool result() const { return m_result; }

    // Runs the client against a gateway started elsewhere (a forked child),
    // again while its connection is refused because it is not listening yet;
    // its output lines.
    static std::vector<std::string> runOnceListening(int port, const std::string& steps,
                                                     const std::string& options = "");

    static int freePort();
    // A plain socket to the port, or -1.
    static int connectTo(int port);

private:
    int m_port = 0;
    bool m_result = false;
    bool m_stopped = false;
    std::string m_passphrase;
    std::wstring m_ssl;
    std::string m_clientOptions;  // the one the server was started with, for stop()
    std::thread m_server;
};

}  // namespace pantu_test

#endif
