// The C interface: argument checks and handle ownership around Channel.
#include <new>
#include <string>

#include "Channel.h"
#include "zbusshm.h"

using zbusshm::Channel;

namespace {

// The opaque handle is the Channel pointer itself; each entry point casts it back.
Channel* channelOf(ZBUSshm* handle) { return reinterpret_cast<Channel*>(handle); }

int16_t create(ZBUSshm** handle, uint32_t job, const char* name) {
    // *handle is nulled before any other check, so every failure leaves it null.
    if (!handle) return ZBUSSHM_EARGUMENT;
    *handle = nullptr;
    // A null name becomes the empty string, which means no name.
    const std::string text = name ? name : "";
    if (!Channel::validName(text)) return ZBUSSHM_EARGUMENT;
    // nothrow new, so running out of memory becomes ESYSTEM instead of an exception crossing the C
    // interface.
    Channel* channel = new (std::nothrow) Channel(job, text);
    if (!channel) return ZBUSSHM_ESYSTEM;
    *handle = reinterpret_cast<ZBUSshm*>(channel);
    return ZBUSSHM_OK;
}

}  // namespace

extern "C" {

int16_t SharedMemory_Initialize(ZBUSshm** handle, uint32_t jobNumber) { return create(handle, jobNumber, nullptr); }

int16_t SharedMemory_InitializeWithName(ZBUSshm** handle, uint32_t jobNumber, const char* name) {
    // Unlike create, this entry point refuses a null or empty name.
    if (!name || !*name) {
        if (handle) *handle = nullptr;
        return ZBUSSHM_EARGUMENT;
    }
    return create(handle, jobNumber, name);
}

int16_t SharedMemory_Connect(ZBUSshm* handle, uint32_t flags, uint32_t timeoutSeconds, int32_t* result) {
    int16_t status = ZBUSSHM_EARGUMENT;
    // Only flags 0 is accepted; the status also goes to *result when given.
    if (handle && flags == 0) status = channelOf(handle)->connect(timeoutSeconds);
    if (result) *result = status;
    return status;
}

int16_t SharedMemory_Read(ZBUSshm* handle, void* buffer, uint32_t* count, int32_t* extra) {
    if (!handle || !count) return ZBUSSHM_EARGUMENT;
    // A null buffer is accepted only with a zero count.
    if (!buffer && *count != 0) {
        *count = 0;
        return ZBUSSHM_EARGUMENT;
    }
    return channelOf(handle)->read(static_cast<unsigned char*>(buffer), count, extra);
}

int16_t SharedMemory_Write(ZBUSshm* handle, const void* buffer, uint64_t count, int32_t* extra) {
    if (!handle || (!buffer && count != 0)) return ZBUSSHM_EARGUMENT;
    return channelOf(handle)->write(static_cast<const unsigned char*>(buffer), count, extra);
}

int16_t SharedMemory_Close(ZBUSshm* handle) {
    if (!handle) return ZBUSSHM_EARGUMENT;
    Channel* channel = channelOf(handle);
    // shutdown before delete marks this side closed and wakes the peer's waiters; the destructor
    // then unmaps and closes.
    channel->shutdown();
    delete channel;
    return ZBUSSHM_OK;
}

int16_t ZBUSshm_Offer(ZBUSshm** handle, uint32_t jobNumber, const char* name, uint32_t ringBytes) {
    const int16_t status = create(handle, jobNumber, name);
    if (status != ZBUSSHM_OK) return status;
    // When the offer fails the handle stays allocated in *handle, so the caller still closes it.
    return channelOf(*handle)->offer(ringBytes);
}

int16_t ZBUSshm_Accept(ZBUSshm* handle, int32_t watchFd, int32_t timeoutMs) {
    if (!handle) return ZBUSSHM_EARGUMENT;
    return channelOf(handle)->accept(watchFd, timeoutMs);
}

int16_t ZBUSshm_SetTimeout(ZBUSshm* handle, int32_t timeoutMs) {
    // -1 means no limit; any other negative is refused.
    if (!handle || timeoutMs < -1) return ZBUSSHM_EARGUMENT;
    channelOf(handle)->setTimeout(timeoutMs);
    return ZBUSSHM_OK;
}

int16_t ZBUSshm_Shutdown(ZBUSshm* handle) {
    if (!handle) return ZBUSSHM_EARGUMENT;
    channelOf(handle)->shutdown();
    return ZBUSSHM_OK;
}

const char* ZBUSshm_ErrorText(const ZBUSshm* handle) {
    return handle ? reinterpret_cast<const Channel*>(handle)->errorText() : "no handle";
}

}  // extern "C"
