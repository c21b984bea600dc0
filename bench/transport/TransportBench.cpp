// Throughput of one 64 MB message over loopback:
//   - Device (TcpSocket) send and receive against a plain blocking send/recv
//     loop on raw descriptors (the baseline);
//   - TLS through libvarnconnect against plain TCP through libvarnconnect.
// Ratios to the baselines of the same run are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/RunFigures.h"
#include "Peer.h"
#include "TlsWorld.h"
#include "transport/Device.h"
#include "transport/SecureSocket.h"

using namespace pantu;

namespace {

// Every iteration moves exactly this many bytes (64 << 20 = 67,108,864), and the byte counter
// multiplies the iteration count by it.
constexpr size_t kMessage = 64u << 20;

// Built once, on first call, and shared by every benchmark and sender thread; a function-local
// static is initialised thread-safely, so a sender thread may be the first caller.
const std::vector<unsigned char>& message() {
    static const std::vector<unsigned char> bytes = peer::pattern(kMessage);
    return bytes;
}

// A connected pair of Devices: `sender` connected out, `receiver` accepted.
struct DevicePair {
    // The listener is kept with the connected ends so it lives as long as they do; config holds
    // the wide text whose c_str() a TLS listener was given, and stays empty for plain pairs.
    std::unique_ptr<Device> listener, sender, receiver;
    std::wstring config;
};

std::unique_ptr<DevicePair> tcpPair() {
    auto pair = std::make_unique<DevicePair>();
    // Port 0 lets the system pick a free port, which getLocalPort reads back after listen.
    pair->listener = std::make_unique<Device>(L"127.0.0.1", 0, nullptr);
    pair->listener->listen(1);
    const int port = pair->listener->getLocalPort();
    pair->sender = std::make_unique<Device>(L"127.0.0.1", -port, nullptr);
    // A TCP connect can complete before accept is called, because the listening socket queues it
    // in its backlog of 1, so both steps can run on this one thread.
    pair->sender->connect();
    pair->receiver = std::make_unique<Device>(pair->listener->accept());
    return pair;
}

// Both ends through libvarnconnect: TLS with the test certificates, or plain.
std::unique_ptr<DevicePair> varnconnectPair(bool tls) {
    auto pair = std::make_unique<DevicePair>();
    if (tls) {
        using tlsworld::file;
        pair->config = tlsworld::wide(tlsworld::writeConfig(
            "bench-server.xml",
            tlsworld::fullTags(file("root.pem"), file("server-chain.pem"), file("server.key"), true, "no")));
    }
    auto listening = tls ? std::make_unique<SecureSocket>(ssl_immediate, L"127.0.0.1", 0, pair->config.c_str())
                         : std::make_unique<SecureSocket>(none, L"127.0.0.1", 0);
    // A failed listen yields nullptr, which the benchmarks turn into SkipWithError.
    if (listening->listen(1) != 0) return nullptr;
    const int port = listening->getLocalPort();
    // release hands the SecureSocket over to the Device, so the unique_ptr no longer frees it.
    pair->listener = std::make_unique<Device>(listening.release());
    // Static so the pointer given to the sender stays valid after this function returns; each TLS
    // call rewrites it.
    static std::wstring clientConfig;
    if (tls) {
        clientConfig = tlsworld::wide(tlsworld::writeConfig(
            "bench-client.xml", tlsworld::fullTags(tlsworld::file("root.pem"), "", "", false, "yes")));
    }
    // Accept runs on its own thread so that connect, which may wait for the accepting side (a TLS
    // handshake needs both ends), cannot stall; the join below keeps the captured pair valid until
    // receiver is set.
    std::thread acceptor([&] { pair->receiver = std::make_unique<Device>(pair->listener->accept()); });
    pair->sender = std::make_unique<Device>(L"localhost", port, tls ? clientConfig.c_str() : nullptr);
    pair->sender->connect();
    acceptor.join();
    return pair;
}

void transfer(benchmark::State& state, DevicePair& pair) {
    // Allocated once, before timing starts, so only the transfer is measured.
    std::vector<unsigned char> into(kMessage);
    for (auto _ : state) {
        // Each iteration starts a fresh sender thread while this thread receives, so thread start
        // and join fall in the measured time, the same way in every benchmark.
        std::thread sender([&] { pair.sender->send(message().data(), kMessage); });
        pair.receiver->receive(into.data(), kMessage);
        sender.join();
    }
    // Feeds the bytes_per_second counter that printRatios reads.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void BM_PlainSendRecvLoop(benchmark::State& state) {
    peer::Bound server(true);
    const int client = peer::connectTo(server.port());
    const int accepted = server.accept();
    std::vector<unsigned char> into(kMessage);
    for (auto _ : state) {
        std::thread sender([&] { peer::sendAll(client, message().data(), kMessage); });
        peer::recvAll(accepted, into.data(), kMessage);
        sender.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
    ::close(client);
    ::close(accepted);
}

void BM_DeviceTcp(benchmark::State& state) {
    // Setup comes before the timed loop, so connecting is never measured even when the framework
    // calls this function several times.
    auto pair = tcpPair();
    transfer(state, *pair);
}

void BM_DeviceVarnconnectPlain(benchmark::State& state) {
    auto pair = varnconnectPair(false);
    if (!pair) return state.SkipWithError("libvarnconnect listener failed");
    transfer(state, *pair);
}

void BM_DeviceVarnconnectTls(benchmark::State& state) {
    auto pair = varnconnectPair(true);
    if (!pair) return state.SkipWithError("libvarnconnect TLS listener failed");
    transfer(state, *pair);
}

// Real time is used because the sending happens in another thread, whose work the main thread's
// CPU time would not show; each benchmark runs at least 2 seconds.
BENCHMARK(BM_PlainSendRecvLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DeviceTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DeviceVarnconnectPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DeviceVarnconnectTls)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The ratios to the plain loop of the same run.
void printRatios(const pantu_bench::RunFigures& runs) {
    auto rate = [&](const char* name) { return runs.counter(name, "bytes_per_second"); };
    const double plain = rate("BM_PlainSendRecvLoop"), device = rate("BM_DeviceTcp");
    const double vcPlain = rate("BM_DeviceVarnconnectPlain"), tls = rate("BM_DeviceVarnconnectTls");
    // A baseline of zero prints 0.00 instead of dividing; e.g. 2.4e9 against 3.0e9 bytes per
    // second prints 0.80 (2400 vs 3000 MB/s, with MB as 10^6 bytes).
    std::printf("\nDevice (TCP) / plain send-recv loop: %.2f  (%.0f vs %.0f MB/s)\n",
                plain > 0 ? device / plain : 0.0, device / 1e6, plain / 1e6);
    std::printf("Device (libvarnconnect, level none) / plain loop: %.2f  (%.0f MB/s)\n",
                plain > 0 ? vcPlain / plain : 0.0, vcPlain / 1e6);
    std::printf("TLS / plain TCP through libvarnconnect: %.2f  (%.0f vs %.0f MB/s)\n",
                vcPlain > 0 ? tls / vcPlain : 0.0, tls / 1e6, vcPlain / 1e6);
}

}  // namespace

int main(int argc, char** argv) { return pantu_bench::runAndReport(argc, argv, printRatios); }
