#include "transport/SharedMemorySocket.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "convert/TextUtilities.h"
#include "transport/TrustedLibrary.h"

namespace pantu {

namespace {

// Process-wide: the library and its entry points, set once under the lock
// and read without it afterwards.
std::mutex s_loadLock;
void* sm_hModZBUSshm = nullptr;
SharedMemorySocket::EntryPoints s_entryPoints;
std::atomic<const SharedMemorySocket::EntryPoints*> s_loaded{nullptr};

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

}  // namespace

std::string SharedMemorySocket::libraryPath(const std::wstring& sDir) {
    std::string path;
    UTF16wideStringtoUTF8(sDir + L"/bin/libzbusshm.so", path);
    if (!path.empty() && path.back() == '\0') path.pop_back();
    return path;
}

void* SharedMemorySocket::loadZBUSshm(const std::wstring& sDir) {
    std::lock_guard<std::mutex> hold(s_loadLock);
    if (sm_hModZBUSshm) return sm_hModZBUSshm;
    // The directory comes from the server: only a library that passes the
    // trust rule is loaded (its constructors would run in this process).
    std::string why;
    void* handle = TrustedLibrary::open(libraryPath(sDir), why);
    if (!handle) return nullptr;
    EntryPoints e;
    const bool complete = resolve(handle, "SharedMemory_Initialize", e.initialize) &&
                          resolve(handle, "SharedMemory_InitializeWithName", e.initializeWithName) &&
                          resolve(handle, "SharedMemory_Connect", e.connect) &&
                          resolve(handle, "SharedMemory_Read", e.read) &&
                          resolve(handle, "SharedMemory_Write", e.write) &&
                          resolve(handle, "SharedMemory_Close", e.close);
    if (!complete) {
        closeLibrary(handle);
        return nullptr;
    }
    resolve(handle, "ZBUSshm_SetTimeout", e.setTimeout);
    resolve(handle, "ZBUSshm_Shutdown", e.shutdown);
    s_entryPoints = e;
    sm_hModZBUSshm = handle;
    s_loaded.store(&s_entryPoints);
    return handle;
}

SharedMemorySocket::SharedMemorySocket(int iJobNumber, const std::wstring& name, unsigned int optionFlags)
    : m_iFlag(optionFlags), m_name(narrowHost(name)), m_library(s_loaded.load()) {
    if (!m_library) return;
    const uint32_t job = static_cast<uint32_t>(iJobNumber);
    // A refusing library leaves the handle null; the status adds nothing.
    if (m_name.empty())
        m_library->initialize(&m_pSharedMemory, job);
    else
        m_library->initializeWithName(&m_pSharedMemory, job, m_name.c_str());
}

SharedMemorySocket::~SharedMemorySocket() { close(); }

int SharedMemorySocket::notInitialized() {
    m_errorMsg = L"Shared memory not initialized";
    return s_NOT_INITIALIZED;
}

int SharedMemorySocket::connect(const timeval* timeout) {
    if (!m_pSharedMemory) return notInitialized();
    const unsigned int t =
        (timeout == nullptr || timeout->tv_usec == 0) ? s_DEFAULT_CONNECT_TIMEOUT : static_cast<unsigned int>(timeout->tv_usec);
    int32_t result = 0;
    if (m_library->connect(m_pSharedMemory, m_iFlag, t, &result) == 0) return 0;
    m_errorMsg = L"Connection to shared memory failed";
    // A failure reported with a result of 0 must not read as success.
    return result != 0 ? result : -1;
}

void SharedMemorySocket::applyTimeout(const timeval* timeout) {
    long long ms = -1;
    if (timeout) {
        ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        ms = std::clamp<long long>(ms, 1, INT_MAX);
    }
    if (ms == m_timeoutMs || !m_library->setTimeout) return;
    if (m_library->setTimeout(m_pSharedMemory, static_cast<int32_t>(ms)) == ZBUSSHM_OK)
        m_timeoutMs = static_cast<int>(ms);
}

int SharedMemorySocket::timedOut() {
    m_errorMsg = L"Timeout";
    return s_TIMEOUT;
}

// The connection's time-out bounds every wait of the channel as it bounds a
// socket's: a server that stops answering cannot hold the caller longer.
int SharedMemorySocket::receive(unsigned char* buffer, size_t length, const timeval* timeout) {
    if (!m_pSharedMemory) return notInitialized();
    applyTimeout(timeout);
    while (length > 0) {
        const uint32_t wanted = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
        uint32_t count = wanted;
        int32_t extra = 0;
        const int status = m_library->read(m_pSharedMemory, buffer, &count, &extra);
        if (status == ZBUSSHM_ETIMEDOUT) return timedOut();
        // A count beyond what was asked would move past the caller's buffer,
        // and a read that delivers nothing would be asked again for ever.
        if (status != 0 || count == 0 || count > wanted) {
            m_errorMsg = L"Failed to read from shared memory.";
            return status != 0 ? status : -1;
        }
        buffer += count;
        length -= count;
    }
    return 0;
}

int SharedMemorySocket::send(const unsigned char* buffer, size_t length, const timeval* timeout) {
    if (!m_pSharedMemory) return notInitialized();
    applyTimeout(timeout);
    int32_t extra = 0;
    const int status = m_library->write(m_pSharedMemory, buffer, length, &extra);
    if (status == ZBUSSHM_ETIMEDOUT) return timedOut();
    if (status != 0) m_errorMsg = L"Failed to write in shared memory failed";
    return status;
}

void SharedMemorySocket::close() {
    if (!m_pSharedMemory) return;
    m_library->close(m_pSharedMemory);
    m_pSharedMemory = nullptr;
}

void SharedMemorySocket::cutOff() {
    if (m_pSharedMemory && m_library->shutdown) m_library->shutdown(m_pSharedMemory);
}

int SharedMemorySocket::listen(int) { return 0; }

int SharedMemorySocket::accept(Socket**, const timeval*) { return 0; }

}  // namespace pantu
