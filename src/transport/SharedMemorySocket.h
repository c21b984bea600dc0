// SharedMemorySocket - the transport over a shared-memory channel of the
// server's installation (libzbusshm.so), for a client on the server's own
// machine. A connection opens over TCP and moves here after login; whatever
// fails on the way leaves it on TCP, so nothing here throws.
#ifndef PANTU_TRANSPORT_SHAREDMEMORYSOCKET_H
#define PANTU_TRANSPORT_SHAREDMEMORYSOCKET_H

#include <string>

#include "transport/Socket.h"
#include "zbusshm.h"

namespace pantu {

class SharedMemorySocket : public Socket {
public:
    // The six entry points every usable library has.
    struct EntryPoints {
        decltype(&::SharedMemory_Initialize) initialize = nullptr;
        decltype(&::SharedMemory_InitializeWithName) initializeWithName = nullptr;
        decltype(&::SharedMemory_Connect) connect = nullptr;
        decltype(&::SharedMemory_Read) read = nullptr;
        decltype(&::SharedMemory_Write) write = nullptr;
        decltype(&::SharedMemory_Close) close = nullptr;
        // Optional: a library without them can neither bound a wait by the
        // connection's time-out nor be cut off while a thread waits on it.
        decltype(&::ZBUSshm_SetTimeout) setTimeout = nullptr;
        decltype(&::ZBUSshm_Shutdown) shutdown = nullptr;
    };

    // Narrows `name` to 8 bits and asks the library for a handle (by name when
    // there is one). Without a loaded library, or when the library refuses,
    // the handle stays null and every operation reports it.
    SharedMemorySocket(int iJobNumber, const std::wstring& name, unsigned int optionFlags);
    ~SharedMemorySocket() override;

    int connect(const timeval* timeout) override;
    int receive(unsigned char* buffer, size_t length, const timeval* timeout) override;
    int send(const unsigned char* buffer, size_t length, const timeval* timeout) override;
    void close() override;
    void cutOff() override;
    int listen(int max_conn) override;
    int accept(Socket** returned_socket, const timeval* timeout) override;
    std::wstring getErrorMessage() const override { return m_errorMsg; }
    std::wstring getHost() const override { return L"localhost"; }
    int getPort() const override { return 0; }

    // Loads <sDir>/bin/libzbusshm.so once per process and returns its handle,
    // or null when the file cannot be read, fails the trust rule of
    // TrustedLibrary or lacks an entry point (it is then unloaded again and
    // a later call may try another directory). Once
    // loaded it stays loaded until the process ends, whatever directory later
    // calls name. Thread-safe.
    static void* loadZBUSshm(const std::wstring& sDir);
    // <sDir>/bin/libzbusshm.so as a file name (UTF-8).
    static std::string libraryPath(const std::wstring& sDir);

    static constexpr int s_NOT_INITIALIZED = -1;
    // Connect time-out handed to the library when none is given.
    static constexpr unsigned int s_DEFAULT_CONNECT_TIMEOUT = 12;

private:
    int notInitialized();
    // Hands the time-out of this wait to the library when it changed.
    void applyTimeout(const timeval* timeout);
    int timedOut();

    ZBUSshm* m_pSharedMemory = nullptr;
    unsigned int m_iFlag;
    std::string m_name;
    std::wstring m_errorMsg;
    const EntryPoints* m_library;
    // The time-out the library was last given, in milliseconds (-1: none).
    int m_timeoutMs = -1;
};

}  // namespace pantu

#endif
