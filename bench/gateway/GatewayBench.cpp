// Round trips through the gateway server against a bare ping-pong of 14-byte
// messages over the same loopback:
//   BM_BarePingPong   a thread that echoes each 14-byte header (the baseline)
//   BM_GatewayEcho    BENCHMARK_ECHO through a gateway session
//   BM_GatewayAdd3    a host method with three integer arguments, metadata cached
//   BM_GatewayEchoShm BENCHMARK_ECHO through a session that CONNECT moved onto
//                     a shared-memory channel (this process offers it, as a
//                     server on the same machine does)
// The requests are written here byte by byte; the gateway runs in this process
// with the test host behind it, so the process CPU per round trip is what the
// library spends on a request plus the same client work in every case.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestHost.h"
#include "zbusshm.h"
#include "common/RunFigures.h"
#include "pantucore.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Binds a TCP listener to loopback with port 0, so the kernel picks a free port, and reads that
// port back through getsockname into the out parameter in host byte order. Throws if bind, listen
// or getsockname fails.
int listenOn(int& port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        throw std::runtime_error("listen failed");
    }
    port = ntohs(a.sin_port);
    return s;
}

// Returns -1 when the connect is refused, so callers can retry. The Gateway constructor does this
// while its server thread is still starting. TCP_NODELAY stops each 14-byte message from being
// held back by Nagle's algorithm, which would add delay to every round trip.
int connectTo(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// A stream socket may return fewer bytes than asked, so recv runs until all n bytes have arrived.
// Returns false when the peer closes (0) or recv fails (negative).
bool readExact(int s, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(s, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Reads one whole message; false when the link closed.
bool readMessage(int s, Bytes& body, std::string& type) {
    // In the header, bytes 0-3 hold the body length in little-endian order and bytes 12-13 hold
    // the two-character type. For example, 05 00 00 00 is a 5-byte body.
    unsigned char h[14];
    if (!readExact(s, h, 14)) return false;
    // Byte 3 is widened before its 24-bit shift so the shift cannot reach the sign bit of an int.
    size_t length = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<size_t>(h[3]) << 24);
    body.resize(length);
    type.assign({static_cast<char>(h[12]), static_cast<char>(h[13])});
    // Short-circuits on an empty body, so no recv is made for it.
    return length == 0 || readExact(s, body.data(), length);
}

// ---- list elements, written by hand ----------------------------------------------
void text(Bytes& b, const std::string& t) {
    // A text element starts with a single length byte that counts itself, the kind byte (1) and
    // the characters. For example, "Ada" becomes 5, 1, 'A', 'd', 'a'.
    b.push_back(static_cast<unsigned char>(t.size() + 2));
    b.push_back(1);
    b.insert(b.end(), t.begin(), t.end());
}

// An integer element has kind 4 and stores its value in little-endian order with no high zero
// bytes. So 0 becomes 2,4 with no data, 36 becomes 3,4,0x24, and 300 becomes 4,4,0x2C,0x01.
void integer(Bytes& b, unsigned v) {
    Bytes data;
    for (; v != 0; v >>= 8) data.push_back(static_cast<unsigned char>(v & 0xFF));
    b.push_back(static_cast<unsigned char>(data.size() + 2));
    b.push_back(4);
    b.insert(b.end(), data.begin(), data.end());
}

// Builds a 14-byte header: body length at offset 0, count at offset 4, zeros at 8-11 and the type
// at 12-13, followed by the body.
Bytes message(const char* type, int count, const Bytes& body) {
    Bytes m(14 + body.size(), 0);
    uint32_t n = static_cast<uint32_t>(body.size());
    std::memcpy(m.data(), &n, 4);
    std::memcpy(m.data() + 4, &count, 4);
    m[12] = static_cast<unsigned char>(type[0]);
    m[13] = static_cast<unsigned char>(type[1]);
    if (!body.empty()) std::memcpy(m.data() + 14, body.data(), body.size());
    return m;
}

// Counts CPU time across all threads of the process. That includes the in-process gateway server
// and echo threads, so the counters cover the work on both ends of the loopback.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// A second session of the same gateway, asked onto shared memory in CONNECT.
class ShmSession {
public:
    // Offers a shared-memory channel tagged with the process id. It then opens a fresh TCP session
    // and sends CONNECT ("Y0") carrying that id as text. After the Y0 reply it waits, with a 10000
    // timeout, for the gateway to attach. The TCP socket is then closed, and all further traffic
    // goes through m_channel.
    explicit ShmSession(int port) {
        const uint32_t job = static_cast<uint32_t>(::getpid());
        if (ZBUSshm_Offer(&m_channel, job, nullptr, 0) != ZBUSSHM_OK) throw std::runtime_error("no channel to offer");
        int s = connectTo(port);
        if (s < 0) throw std::runtime_error("no gateway session");
        Bytes body;
        integer(body, 0);
        integer(body, 1);  // Unicode
        text(body, "UTF-16");
        // This is the same job number that was passed to ZBUSshm_Offer.
        text(body, std::to_string(job));
        text(body, "LEDGER");
        integer(body, 0);  // no modules
        integer(body, 1);  // no output redirection
        integer(body, 0);
        integer(body, 67);
        text(body, PANTU_BINARY_DIR);
        text(body, "");
        integer(body, 0);
        Bytes request = message("Y0", 2, body);
        ::send(s, request.data(), request.size(), 0);
        std::string type;
        Bytes reply;
        if (!readMessage(s, reply, type) || type != "Y0") throw std::runtime_error("CONNECT failed");
        if (ZBUSshm_Accept(m_channel, s, 10000) != ZBUSSHM_OK) throw std::runtime_error("the gateway did not attach");
        ::close(s);
    }
    // Sends "Y4" over the channel and waits for the reply before closing the channel. The reply's
    // type is not checked.
    ~ShmSession() {
        Bytes bye = message("Y4", 4, {});
        exchange(bye);
        SharedMemory_Close(m_channel);
    }
    // Mirrors readMessage over the channel: the whole request goes out, then the header is read,
    // then the body into m_reply. On any channel failure it returns an empty string, which the
    // benchmark loop reports as a wrong reply.
    std::string exchange(const Bytes& request) {
        if (SharedMemory_Write(m_channel, request.data(), request.size(), nullptr) != ZBUSSHM_OK) return "";
        unsigned char h[14];
        if (!read(h, 14)) return "";
        size_t length = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<size_t>(h[3]) << 24);
        m_reply.resize(length);
        if (length > 0 && !read(m_reply.data(), length)) return "";
        return std::string{static_cast<char>(h[12]), static_cast<char>(h[13])};
    }

private:
    // After each SharedMemory_Read, count holds the bytes delivered. The loop advances p by that
    // amount until all n bytes are read.
    bool read(unsigned char* p, size_t n) {
        while (n > 0) {
            uint32_t count = static_cast<uint32_t>(n);
            if (SharedMemory_Read(m_channel, p, &count, nullptr) != ZBUSSHM_OK) return false;
            p += count;
            n -= count;
        }
        return true;
    }
    ZBUSshm* m_channel = nullptr;
    Bytes m_reply;
};

// The gateway server on a thread of this process, with one session open.
class Gateway {
public:
    // Closes a probe listener to obtain a free port, then runs the server on that port in a
    // thread. The environment is set before the thread starts, so the server sees it. Finally it
    // creates the object that BM_GatewayAdd3 calls.
    Gateway() {
        int probe = listenOn(m_port);
        ::close(probe);
        // Loopback only, no passphrase; the measured session sends no CONNECT.
        setenv("VARN_GATEWAY_NO_PASSPHRASE", "1", 1);
        setenv("VARN_GATEWAY_LOGIN_TIMEOUT", "0", 1);
        m_server = std::thread([this] {
            pantucore_startGatewayServer(reinterpret_cast<void*>(&pantu_test::TestHost::callback), m_port, nullptr,
                                         L"LedgerBench", L"127.0.0.1", nullptr);
        });
        // The loop tries up to 500 connects 10 ms apart, roughly five seconds in total, before
        // giving up.
        for (int i = 0; i < 500 && m_session < 0; ++i) {
            m_session = connectTo(m_port);
            if (m_session < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_session < 0) throw std::runtime_error("the gateway did not start");
        Bytes person;
        integer(person, 0);  // release list
        integer(person, 5);  // the new object's reference
        text(person, "Demo.Sailor");
        integer(person, 2);
        text(person, "Ada");
        integer(person, 36);
        if (exchange(message("YA", 2, person)) != "YA") throw std::runtime_error("the constructor failed");
    }
    // The shared-memory session ends first, while the server is still running. Then "Y6" with flag
    // 1 goes over the TCP session, the socket is closed, and join waits for
    // pantucore_startGatewayServer to return.
    ~Gateway() {
        m_shm.reset();
        Bytes flag;
        integer(flag, 1);
        exchange(message("Y6", 0, flag));
        ::close(m_session);
        m_server.join();
    }
    // Handles exactly one reply per request, leaving its body in m_reply. Throws if the gateway
    // closed the session.
    std::string exchange(const Bytes& request) {
        ::send(m_session, request.data(), request.size(), 0);
        std::string type;
        if (!readMessage(m_session, m_reply, type)) throw std::runtime_error("the gateway closed the session");
        return type;
    }
    // Created lazily on the first call, so the second session exists only once BM_GatewayEchoShm
    // runs.
    ShmSession& shm() {
        if (!m_shm) m_shm = std::make_unique<ShmSession>(m_port);
        return *m_shm;
    }
    Bytes m_reply;

private:
    std::unique_ptr<ShmSession> m_shm;
    int m_port = 0;
    int m_session = -1;
    std::thread m_server;
};

// A function-local static: the gateway starts on first use and is shared by all gateway
// benchmarks. It is torn down at program exit.
Gateway& gateway() {
    static Gateway g;
    return g;
}

void BM_BarePingPong(benchmark::State& state) {
    int port = 0;
    int listener = listenOn(port);
    // Accepts a single connection and echoes headers until the client closes it. The close(s)
    // before join is what ends this loop.
    std::thread echo([listener] {
        int s = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char h[14];
        while (readExact(s, h, 14)) ::send(s, h, 14, 0);
        ::close(s);
    });
    int s = connectTo(port);
    // The request is an empty-body header, so both sides move exactly 14 bytes per round trip.
    Bytes request = message("YY", 2, {});
    unsigned char reply[14];
    double cpu = processCpuSeconds();
    for (auto _ : state) {
        ::send(s, request.data(), request.size(), 0);
        readExact(s, reply, 14);
    }
    // CPU microseconds of the whole process per iteration. For example, 2 s of CPU over 100000
    // iterations gives 20 us.
    state.counters["process_cpu_us"] = (processCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
    ::close(s);
    echo.join();
    ::close(listener);
}

void BM_GatewayEcho(benchmark::State& state) {
    Gateway& g = gateway();
    Bytes request = message("YY", 2, {});
    double cpu = processCpuSeconds();
    for (auto _ : state) {
        if (g.exchange(request) != "YY") state.SkipWithError("wrong reply");
    }
    state.counters["process_cpu_us"] = (processCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}

void BM_GatewayEchoShm(benchmark::State& state) {
    ShmSession& g = gateway().shm();
    Bytes request = message("YY", 2, {});
    double cpu = processCpuSeconds();
    for (auto _ : state) {
        if (g.exchange(request) != "YY") state.SkipWithError("wrong reply");
    }
    state.counters["process_cpu_us"] = (processCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}

void BM_GatewayAdd3(benchmark::State& state) {
    Gateway& g = gateway();
    Bytes body;
    integer(body, 0);
    text(body, "5@Demo.Sailor");
    text(body, "Add3");
    integer(body, 3);
    integer(body, 1);
    integer(body, 2);
    integer(body, 3);
    Bytes request = message("YU", 2, body);
    double cpu = processCpuSeconds();
    for (auto _ : state) {
        if (g.exchange(request) != "YU") state.SkipWithError("wrong reply");
    }
    state.counters["process_cpu_us"] = (processCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}

// Real time is reported because most of the work happens on other threads; each benchmark runs for
// at least one second.
BENCHMARK(BM_BarePingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GatewayEcho)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GatewayAdd3)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GatewayEchoShm)->UseRealTime()->MinTime(1.0);

}  // namespace

// The program's ratios, from the figures of every run.
void printFigures(const pantu_bench::RunFigures& figures) {
    double bare = figures.realTime("BM_BarePingPong");
    double echo = figures.realTime("BM_GatewayEcho");
    double echoCpu = figures.counter("BM_GatewayEcho", "process_cpu_us");
    double addCpu = figures.counter("BM_GatewayAdd3", "process_cpu_us");
    // Time per round trip is inverted into a rate ratio. With bare at 20 us and echo at 40 us,
    // 20/40 prints 0.50x. Each line is printed only when both of its figures are positive.
    if (bare > 0 && echo > 0) {
        std::printf("BENCHMARK_ECHO round trips per second vs bare ping-pong: %.2fx (target >= 0.5x)\n", bare / echo);
    }
    double echoShm = figures.realTime("BM_GatewayEchoShm");
    // A value above 1 means shared memory is faster. For example, 40 us over TCP against 10 us
    // over shared memory prints 4.00x.
    if (echo > 0 && echoShm > 0) {
        std::printf("BENCHMARK_ECHO round trips per second, shared memory vs loopback TCP: %.2fx\n", echo / echoShm);
    }
    if (echoCpu > 0 && addCpu > 0) {
        std::printf("three-argument host method, cached metadata: process CPU %.2fx the echo (target <= 3x)\n",
                    addCpu / echoCpu);
    }
}

// runAndReport runs the registered benchmarks and hands their figures to printFigures.
int main(int argc, char** argv) { return pantu_bench::runAndReport(argc, argv, printFigures); }
