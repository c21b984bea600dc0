/*
 * Manages one receive buffer whose first kHeader bytes are the message header and the rest the
 * body. The header view, the body pointer and the list cursor all point into that buffer.
 * resizeBuffer chooses a capacity before a body arrives, and replaceBuffer reallocates and
 * re-attaches all three views. transferBuffer fills the body, and getRawBytes reads undecoded
 * bytes at the cursor.
 */
#include "protocol/BufferReader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/CoreException.h"

namespace pantu {

namespace {
constexpr size_t kHeader = MessageHeader::s_HEADER_SIZE;
}

BufferReader::BufferReader(VARNLocale locale)
    : ListReader(locale),
      m_header(m_buffer),
      m_data(m_buffer + kHeader),
      m_dataBufferSize(m_bufferSize - kHeader) {
    // The cursor's end is the full capacity until a received length narrows it.
    resetListItem(m_dataBufferSize);
}

BufferReader::BufferReader(const BufferReader& other)
    : ListReader(nullptr, other.m_bufferSize, other.m_locale),
      m_header(m_buffer),
      m_smaller_than_quarter_count(other.m_smaller_than_quarter_count),
      m_data(m_buffer + kHeader),
      m_dataBufferSize(other.m_dataBufferSize) {
    std::memcpy(m_buffer, other.m_buffer, other.m_bufferSize);
    m_listitem->reset(other.m_listitem->getListBufferEnd());
    m_listitem->setNextOffset(static_cast<int>(kHeader));
}

BufferReader::~BufferReader() = default;

void BufferReader::resetListItem(size_t bodyLength) {
    // Clamped so the cursor cannot pass the buffer: with a capacity of 1024 and a bodyLength of
    // 5000, the end is kHeader + 1024.
    m_listitem->reset(kHeader + std::min(bodyLength, m_dataBufferSize));
    m_listitem->setNextOffset(static_cast<int>(kHeader));
}

void BufferReader::replaceBuffer(size_t newDataSize, size_t keepBody) {
    if (!m_ownsBuffer) throw CoreException("Message buffer cannot be replaced");
    if (newDataSize > s_MAX_DATA_SIZE)
        throw CoreException(ERROR_MESSAGE_TOO_LARGE, "message body of " + std::to_string(newDataSize) + " bytes");
    // Clamped to both the new and the old body, so the copy stays inside both buffers.
    keepBody = std::min({keepBody, newDataSize, m_dataBufferSize});
    // Allocate first: if that fails the old buffer stays attached.
    auto* replacement = new unsigned char[newDataSize + kHeader];
    std::memcpy(replacement, m_buffer, kHeader + keepBody);
    delete[] m_buffer;
    m_buffer = replacement;
    m_bufferSize = newDataSize + kHeader;
    m_dataBufferSize = newDataSize;
    m_smaller_than_quarter_count = 0;
    // Every view into the old buffer moves to the new one; otherwise they would point at freed
    // memory.
    m_header.resetBuffer(m_buffer);
    m_data = m_buffer + kHeader;
    m_listitem->resetBuffer(m_buffer, m_bufferSize);
    resetListItem(m_dataBufferSize);
}

void BufferReader::resizeBuffer(size_t bytesNeeded) {
    if (bytesNeeded > s_MAX_DATA_SIZE)
        throw CoreException(ERROR_MESSAGE_TOO_LARGE, "message body of " + std::to_string(bytesNeeded) + " bytes");
    const size_t capacity = m_dataBufferSize;
    if (!m_buffer) {
        m_ownsBuffer = true;
        replaceBuffer(bytesNeeded);
    } else if (capacity < bytesNeeded) {
        // The cap keeps 2 * capacity within the limit. With a capacity of 1000, a need of 1500
        // gives max(2000, 1500) = 2000, and a need of 5000 gives 5000.
        const size_t doubled = capacity > s_MAX_DATA_SIZE / 2 ? s_MAX_DATA_SIZE : 2 * capacity;
        replaceBuffer(std::max(doubled, bytesNeeded));
    } else if (bytesNeeded < capacity / 4) {
        if (++m_smaller_than_quarter_count >= s_COUNT_THRESHOLD_FOR_REDUCING_BUFFER_SIZE)
            replaceBuffer(capacity / 4);
    } else {
        // A body between a quarter and the full capacity ends the run of small ones.
        m_smaller_than_quarter_count = 0;
        return;  // the caller positions the cursor for the received length
    }
    resetListItem(bytesNeeded);
}

void BufferReader::transferBuffer(const unsigned char* source, size_t size, size_t offset) {
    // Offset is checked first so that the subtraction cannot wrap, and the sum offset + size is
    // never formed, so it cannot overflow.
    if (offset > m_dataBufferSize || size > m_dataBufferSize - offset)
        throw CoreException(ERROR_BUFFER_TOO_SMALL, std::to_string(size) + " bytes at body offset " +
                                                        std::to_string(offset) + " exceed the body of " +
                                                        std::to_string(m_dataBufferSize) + " bytes");
    if (size) std::memcpy(m_data + offset, source, size);
}

const unsigned char* BufferReader::getRawBytes(int n) {
    // A cursor still inside the header starts reading at the first byte of the body.
    const int position = std::max(m_listitem->getNextOffset(), static_cast<int>(kHeader));
    const uint64_t end = m_listitem->getListBufferEnd();
    // Widened to 64 bits so that position + n cannot overflow an int; a negative n is refused.
    if (n < 0 || static_cast<uint64_t>(position) + static_cast<uint64_t>(n) > end)
        throw CoreException(ERROR_MESSAGE_INVALID, "the message holds fewer than " + std::to_string(n) +
                                                       " more bytes");
    m_listitem->clearElement();
    m_listitem->setNextOffset(position + n);
    return m_buffer + position;
}

}  // namespace pantu
