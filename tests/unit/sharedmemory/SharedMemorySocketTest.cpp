// SharedMemorySocket and Device::establishSHMSocket against scripted
// stand-ins of the shared-memory library. The core loads that library once
// per process, so the tests that need it absent or refused come first.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Peer.h"
#include "ServerProcess.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"
#include "transport/Device.h"
#include "transport/SharedMemorySocket.h"
#include "transport/TcpSocket.h"

using namespace pantu;

namespace {

const std::wstring kChunks = L"" FAKE_DIR "/fake-chunks";
const std::wstring kNoClose = L"" FAKE_DIR "/fake-noclose";
const char* const kChunksLibrary = FAKE_DIR "/fake-chunks/bin/libzbusshm.so";

// A call into the loaded stand-in's own controls.
template <typename F>
F control(const char* name) {
    void* lib = ::dlopen(kChunksLibrary, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    F f = reinterpret_cast<F>(::dlsym(lib, name));
    ::dlclose(lib);
    EXPECT_NE(f, nullptr) << name;
    return f;
}

void script(uint32_t piece, uint32_t extraCount = 0, int16_t connectStatus = 0, int32_t connectResult = 0) {
    control<void (*)(uint32_t, uint32_t, int16_t, int32_t)>("fake_set")(piece, extraCount, connectStatus,
                                                                        connectResult);
    control<void (*)()>("fake_reset")();
}

// A library built with ThreadSanitizer cannot be loaded into the server's
// Python (its runtime must be there from the start): tests that need the
// server to offer channels do not run in such a build.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_SERVER_CHANNELS() GTEST_SKIP() << "the server cannot load a ThreadSanitizer library"
#else
#define SKIP_WITHOUT_SERVER_CHANNELS() (void)0
#endif

// A Device connected over TCP to a plain peer, as a connection's is after login.
struct OpenDevice {
    peer::Bound listener{true};
    std::unique_ptr<Device> device;
    int peerFd = -1;
    OpenDevice() {
        device = std::make_unique<Device>(L"127.0.0.1", -listener.port(), nullptr);
        device->connect();
        peerFd = listener.accept();
    }
    ~OpenDevice() { ::close(peerFd); }
};

}  // namespace

TEST(SharedMemorySocketUnloaded, EveryOperationSaysNotInitialized) {
    SharedMemorySocket s(7, L"", 0);
    unsigned char b[4] = {};
    EXPECT_EQ(s.send(b, sizeof b, nullptr), -1);
    EXPECT_EQ(s.getErrorMessage(), L"Shared memory not initialized");
    EXPECT_EQ(s.receive(b, sizeof b, nullptr), -1);
    EXPECT_EQ(s.connect(nullptr), -1);
    EXPECT_EQ(s.getErrorMessage(), L"Shared memory not initialized");
    EXPECT_EQ(s.getHost(), L"localhost");
    EXPECT_EQ(s.getPort(), 0);
    EXPECT_EQ(s.listen(5), 0);
    s.close();  // nothing to release
}

TEST(SharedMemorySocketUnloaded, MissingOrIncompleteLibraryIsRefusedAndTheDeviceStaysOnTcp) {
    EXPECT_EQ(SharedMemorySocket::loadZBUSshm(L"/nonexistent/pantu"), nullptr);
    EXPECT_EQ(SharedMemorySocket::loadZBUSshm(kNoClose), nullptr);
    // The incomplete library was unloaded again.
    const std::string noClose = FAKE_DIR "/fake-noclose/bin/libzbusshm.so";
    EXPECT_EQ(::dlopen(noClose.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);

    for (const std::wstring& dir : {std::wstring(L"/nonexistent/pantu"), kNoClose}) {
        OpenDevice d;
        EXPECT_FALSE(d.device->establishSHMSocket(dir, 1001, L"CHAN"));
        EXPECT_NE(dynamic_cast<TcpSocket*>(d.device->getSocket()), nullptr);
        const unsigned char hello[3] = {'a', 'b', 'c'};
        d.device->send(hello, sizeof hello);  // still the network link
        char got[3];
        ASSERT_EQ(::recv(d.peerFd, got, sizeof got, MSG_WAITALL), 3);
        EXPECT_EQ(std::memcmp(got, hello, 3), 0);
    }
}

// The server names the directory; a library there that someone other than
// this user (or root) could have written is not loaded, and the connection
// stays on its network link. The gateway applies the same rule.
TEST(SharedMemorySocketUnloaded, ALibraryOthersCouldHaveWrittenIsRefused) {
    struct Case {
        const char* what;
        mode_t dirMode, fileMode;
        uid_t owner;  // 0: this process's user
    } cases[] = {
        {"writable by everyone", 0755, 0666, 0},
        {"writable by the group", 0755, 0775, 0},
        {"in a directory everyone may write", 0777, 0755, 0},
        {"owned by another user", 0755, 0755, 65534},
    };
    const std::string build = std::string(FAKE_DIR) + "/untrusted";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != 0 && ::geteuid() != 0) continue;  // only root can give a file away
        std::filesystem::remove_all(build);
        std::filesystem::create_directories(build + "/bin");
        const std::string lib = build + "/bin/libzbusshm.so";
        std::filesystem::copy_file(kChunksLibrary, lib);
        ASSERT_EQ(::chmod((build + "/bin").c_str(), c.dirMode), 0);
        ASSERT_EQ(::chmod(lib.c_str(), c.fileMode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(lib.c_str(), c.owner, c.owner), 0);
        }
        const std::wstring dir(build.begin(), build.end());
        EXPECT_EQ(SharedMemorySocket::loadZBUSshm(dir), nullptr);
        OpenDevice d;
        EXPECT_FALSE(d.device->establishSHMSocket(dir, 1001, L"CHAN"));
        EXPECT_NE(dynamic_cast<TcpSocket*>(d.device->getSocket()), nullptr);
    }
    std::filesystem::remove_all(build);
}

TEST(SharedMemorySocket, TheFirstLoadedLibraryStaysWhateverDirectoryIsNamedLater) {
    void* lib = SharedMemorySocket::loadZBUSshm(kChunks);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(SharedMemorySocket::loadZBUSshm(L"/nonexistent/pantu"), lib);
}

TEST(SharedMemorySocket, AnEmptyNameUsesThePlainInitializeAndOthersAreNarrowed) {
    ASSERT_NE(SharedMemorySocket::loadZBUSshm(kChunks), nullptr);
    const std::pair<std::wstring, std::string> cases[] = {
        {L"", "plain"}, {L"C", "name:C"}, {L"\u03A9X", "name:#X"}};
    for (const auto& [name, expected] : cases) {
        SharedMemorySocket s(123456, name, 0);
        EXPECT_EQ(control<const char* (*)()>("fake_initializedWith")(), expected);
        EXPECT_EQ(control<uint32_t (*)()>("fake_job")(), 123456u);
    }
}

TEST(SharedMemorySocket, ConnectPassesTheTimeOutAndReportsFailures) {
    ASSERT_NE(SharedMemorySocket::loadZBUSshm(kChunks), nullptr);
    const timeval whole{5, 0}, micro{0, 7};
    const std::pair<const timeval*, uint32_t> timeouts[] = {{nullptr, 12}, {&whole, 12}, {&micro, 7}};
    for (const auto& [timeout, expected] : timeouts) {
        script(30);
        SharedMemorySocket s(1, L"", 0);
        EXPECT_EQ(s.connect(timeout), 0);
        EXPECT_EQ(control<uint32_t (*)()>("fake_connectTimeout")(), expected);
    }
    script(30, 0, 3, 42);
    SharedMemorySocket refused(1, L"", 0);
    EXPECT_EQ(refused.connect(nullptr), 42);
    EXPECT_EQ(refused.getErrorMessage(), L"Connection to shared memory failed");
    // A failure that comes with a result of 0 must not pass for success.
    script(30, 0, 3, 0);
    SharedMemorySocket silent(1, L"", 0);
    EXPECT_EQ(silent.connect(nullptr), -1);
}

TEST(SharedMemorySocket, ReceiveAsksForWhatIsMissingUntilComplete) {
    ASSERT_NE(SharedMemorySocket::loadZBUSshm(kChunks), nullptr);
    script(30);
    const uint32_t pieces[] = {30, 30, 40};
    control<void (*)(const uint32_t*, size_t)>("fake_setPieces")(pieces, 3);
    SharedMemorySocket s(1, L"", 0);
    unsigned char buffer[100];
    EXPECT_EQ(s.receive(buffer, sizeof buffer, nullptr), 0);
    ASSERT_EQ(control<size_t (*)()>("fake_readCalls")(), 3u);
    const uint32_t asked[] = {100, 70, 40};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(control<uint32_t (*)(size_t)>("fake_asked")(i), asked[i]);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(buffer[i], i);
}

TEST(SharedMemorySocket, ACountBeyondTheRequestIsAFailureNotAnOverrun) {
    ASSERT_NE(SharedMemorySocket::loadZBUSshm(kChunks), nullptr);
    script(30, 50);  // claims 80 bytes for every 30 it delivers
    SharedMemorySocket s(1, L"", 0);
    std::vector<unsigned char> buffer(100 + 16, 0xEE);
    EXPECT_NE(s.receive(buffer.data(), 100, nullptr), 0);
    EXPECT_EQ(s.getErrorMessage(), L"Failed to read from shared memory.");
    for (size_t i = 100; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
}

TEST(SharedMemorySocket, SendIsOneWriteAndCloseReleasesOnce) {
    ASSERT_NE(SharedMemorySocket::loadZBUSshm(kChunks), nullptr);
    script(30);
    const int closesBefore = control<int (*)()>("fake_closes")();
    {
        SharedMemorySocket s(1, L"", 0);
        std::vector<unsigned char> message(5000, 0x41);
        EXPECT_EQ(s.send(message.data(), message.size(), nullptr), 0);
        EXPECT_EQ(control<size_t (*)()>("fake_written")(), 5000u);
        s.close();
        s.close();
        EXPECT_EQ(s.send(message.data(), 1, nullptr), -1);
    }
    EXPECT_EQ(control<int (*)()>("fake_closes")(), closesBefore + 1);
}

TEST(SharedMemorySocket, TheDeviceMovesToTheChannelAndClosesItsNetworkLink) {
    ASSERT_NE(SharedMemorySocket::loadZBUSshm(kChunks), nullptr);
    script(30);
    OpenDevice d;
    ASSERT_TRUE(d.device->establishSHMSocket(kChunks, 1001, L"CHAN"));
    EXPECT_NE(dynamic_cast<SharedMemorySocket*>(d.device->getSocket()), nullptr);
    EXPECT_FALSE(d.device->isClosed());
    EXPECT_EQ(d.device->getHost(), L"localhost");
    char byte;
    EXPECT_EQ(::recv(d.peerFd, &byte, 1, 0), 0);  // the TCP link was closed
    unsigned char buffer[64];
    d.device->receive(buffer, sizeof buffer);
    EXPECT_EQ(buffer[63], 63);

    // A channel that refuses to connect leaves the device on TCP.
    script(30, 0, 6, 6);
    OpenDevice refused;
    EXPECT_FALSE(refused.device->establishSHMSocket(kChunks, 1001, L"CHAN"));
    EXPECT_NE(dynamic_cast<TcpSocket*>(refused.device->getSocket()), nullptr);
}

// The server offers a channel, but this client's library cannot attach: the
// server must notice that the client goes on over TCP and serve it there.
TEST(SharedMemorySocket, AClientThatCannotSwitchIsServedOverTcp) {
    SKIP_WITHOUT_SERVER_CHANNELS();
    ASSERT_NE(SharedMemorySocket::loadZBUSshm(kChunks), nullptr);
    script(30, 0, 6, 6);
    pantu_test::ServerProcess server({"--install-dir", PANTU_BINARY_DIR, "-v"});
    std::unique_ptr<Connection> c(Connection::createConnection());
    try {
        c->connect(L"SHM|a|b|chan|x", server.port(), L"PANTU", L"LedgerAdmin", L"Ledger7", 10, false, L"", L"tcp", true,
                   0, L"");
    } catch (const CoreException& e) {
        const std::wstring text = e.wwhat();
        FAIL() << std::string(text.begin(), text.end()) << server.errorOutput();
    }
    EXPECT_FALSE(c->isUsingSharedMemory());
    c->commit();
    std::lock_guard<std::recursive_mutex> hold(c->getLock());
    BufferWriter* out = c->getOutStream()->wire;
    out->writeHeaderSysio(11);
    out->set(std::string("Pantu.Diagnostics"));
    out->set(std::string("Transport"));
    out->set(0L);
    const int seq = c->getNewSequenceNumber();
    c->getOutStream()->send(seq);
    c->getInStream()->readMessageSysio(seq, 0);
    EXPECT_EQ(c->getInStream()->wire->getWideString(), L"tcp");
    EXPECT_NE(server.errorOutput().find("stays on TCP"), std::string::npos) << server.errorOutput();
}
