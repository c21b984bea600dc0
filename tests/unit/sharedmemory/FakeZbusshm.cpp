// A scripted stand-in for libzbusshm: it records how it is called and
// delivers reads in pieces of a chosen size, so the socket's loops and
// checks can be watched call by call. Built twice: complete, and without
// SharedMemory_Close (a library the core must refuse).
#include <cstring>
#include <string>
#include <vector>

#include "zbusshm.h"

namespace {

struct Script {
    std::string initializedWith = "none";  // "plain" or "name:<name>"
    uint32_t job = 0;
    uint32_t connectTimeout = 0;
    int16_t connectStatus = 0;
    int32_t connectResult = 0;
    uint32_t piece = 30;       // bytes delivered per read, once `pieces` are used up
    std::vector<uint32_t> pieces;  // sizes of the first reads' deliveries
    uint32_t extraCount = 0;   // added to the delivered count (a lying library)
    std::vector<uint32_t> asked;
    std::vector<unsigned char> written;
    int closes = 0;
    unsigned char next = 0;
} s;

ZBUSshm* const kHandle = reinterpret_cast<ZBUSshm*>(&s);

}  // namespace

extern "C" {


__attribute__((visibility("default"))) void fake_set(uint32_t piece, uint32_t extraCount, int16_t connectStatus,
                                                     int32_t connectResult) {
    s.piece = piece;
    s.extraCount = extraCount;
    s.connectStatus = connectStatus;
    s.connectResult = connectResult;
}

__attribute__((visibility("default"))) void fake_setPieces(const uint32_t* sizes, size_t n) {
    s.pieces.assign(sizes, sizes + n);
}

__attribute__((visibility("default"))) const char* fake_initializedWith() { return s.initializedWith.c_str(); }
__attribute__((visibility("default"))) uint32_t fake_job() { return s.job; }
__attribute__((visibility("default"))) uint32_t fake_connectTimeout() { return s.connectTimeout; }
__attribute__((visibility("default"))) size_t fake_readCalls() { return s.asked.size(); }
__attribute__((visibility("default"))) uint32_t fake_asked(size_t i) { return s.asked.at(i); }
__attribute__((visibility("default"))) size_t fake_written() { return s.written.size(); }
__attribute__((visibility("default"))) int fake_closes() { return s.closes; }
__attribute__((visibility("default"))) void fake_reset() {
    s.asked.clear();
    s.written.clear();
    s.pieces.clear();
    s.next = 0;
}

int16_t SharedMemory_Initialize(ZBUSshm** handle, uint32_t jobNumber) {
    s.initializedWith = "plain";
    s.job = jobNumber;
    *handle = kHandle;
    return 0;
}

int16_t SharedMemory_InitializeWithName(ZBUSshm** handle, uint32_t jobNumber, const char* name) {
    s.initializedWith = std::string("name:") + name;
    s.job = jobNumber;
    *handle = kHandle;
    return 0;
}

int16_t SharedMemory_Connect(ZBUSshm*, uint32_t, uint32_t timeout, int32_t* result) {
    s.connectTimeout = timeout;
    *result = s.connectResult;
    return s.connectStatus;
}

// Delivers the bytes 0, 1, 2, ... in pieces of at most `piece`.
int16_t SharedMemory_Read(ZBUSshm*, void* buffer, uint32_t* count, int32_t*) {
    s.asked.push_back(*count);
    const size_t call = s.asked.size() - 1;
    const uint32_t piece = call < s.pieces.size() ? s.pieces[call] : s.piece;
    const uint32_t n = *count < piece ? *count : piece;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (uint32_t i = 0; i < n; ++i) out[i] = s.next++;
    *count = n + s.extraCount;
    return 0;
}

int16_t SharedMemory_Write(ZBUSshm*, const void* buffer, uint64_t count, int32_t*) {
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    s.written.insert(s.written.end(), in, in + count);
    return 0;
}

#ifndef FAKE_WITHOUT_CLOSE
int16_t SharedMemory_Close(ZBUSshm*) {
    ++s.closes;
    return 0;
}
#endif

}  // extern "C"
