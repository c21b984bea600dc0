// BufferReader - the receive buffer of one message: the 14-byte header then
// the body, read element by element through the inherited list cursor.
//
// The cursor works on offsets from byte 0 of the message (as every list
// reader does), so the body starts at offset 14 and a body of n bytes ends at
// offset 14 + n. resetListItem(n) puts the cursor at the start of such a body.
#ifndef PANTU_PROTOCOL_BUFFERREADER_H
#define PANTU_PROTOCOL_BUFFERREADER_H

#include <cstdint>

#include "list/ListReader.h"
#include "protocol/ConnectionInformation.h"
#include "protocol/MessageHeader.h"

namespace pantu {

class BufferReader : public ListReader {
public:
    static constexpr uint32_t s_COUNT_THRESHOLD_FOR_REDUCING_BUFFER_SIZE = 10;
    // Largest body a reader takes: list offsets are ints counted from the
    // start of the message.
    static constexpr size_t s_MAX_DATA_SIZE = 0x7FFFFFFF - MessageHeader::s_HEADER_SIZE;

    explicit BufferReader(VARNLocale locale);
    // A copy owning its own buffer: all bytes (header included), the same
    // capacity and small-message count, the cursor at the start of the body
    // with the source's end.
    BufferReader(const BufferReader& other);
    BufferReader& operator=(const BufferReader&) = delete;
    ~BufferReader() override;

    int readDataLength() const { return m_header.getLength(); }
    int readSequenceNumber() const { return m_header.getCount(); }
    int readStatementID() const { return m_header.getStatementID(); }
    int getHighBit() const { return m_header.getHighBit(); }
    uint16_t readMessageType() const { return m_header.getMessageType(); }
    uint16_t readSysio() const { return m_header.getMessageType(); }

    // The current read position in the body; moves it on by `n` bytes
    // without decoding. Fails when fewer than `n` body bytes remain.
    const unsigned char* getRawBytes(int n);

    // Sizes the body for an arriving message of `bytesNeeded` body bytes
    // (before the body is read): grows by at least doubling, shrinks to a
    // quarter after ten consecutive bodies under a quarter of the capacity.
    void resizeBuffer(size_t bytesNeeded);
    // A new body of `newDataSize` bytes; the header bytes and the first
    // `keepBody` body bytes are kept, the rest is not. Fails for a buffer the
    // reader does not own.
    void replaceBuffer(size_t newDataSize, size_t keepBody = 0);
    // Copies `size` bytes into the body at `offset`; fails when they do not fit.
    void transferBuffer(const unsigned char* source, size_t size, size_t offset);
    // Cursor at the start of a body of `bodyLength` bytes (at most the capacity).
    void resetListItem(size_t bodyLength);

    void setConnectionInfo(const ConnectionInformation& info) { m_locale = info.locale; }
    unsigned char* getDataBuffer() const { return m_data; }
    unsigned char* getMessageBuffer() const { return m_buffer; }
    size_t getDataBufferSize() const { return m_dataBufferSize; }
    uint32_t getSmallerThanQuarterCount() const { return m_smaller_than_quarter_count; }
    MessageHeader& getHeader() { return m_header; }

private:
    MessageHeader m_header;
    uint32_t m_smaller_than_quarter_count = 0;
    unsigned char* m_data;
    size_t m_dataBufferSize;
};

}  // namespace pantu

#endif
