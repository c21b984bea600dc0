// BufferWriter - the send buffer of one message: the 14-byte header followed
// by a body of list elements, in one growable buffer so header and body go
// out in a single send. The write offset counts from byte 0 of the message.
#ifndef PANTU_PROTOCOL_BUFFERWRITER_H
#define PANTU_PROTOCOL_BUFFERWRITER_H

#include "list/ListWriter.h"
#include "protocol/ConnectionInformation.h"
#include "protocol/MessageHeader.h"

namespace pantu {

class BufferWriter : public ListWriter {
public:
    BufferWriter(VARNLocale locale, bool compactDouble);
    ~BufferWriter() override;

    // Start a new body and store the two-letter type (two names, one operation).
    void writeMessageType(const unsigned char* code);
    void writeHeaderGateway(const unsigned char* code) { writeMessageType(code); }
    // Start a new body and store 0xC240 + sysio_code as the type.
    void writeHeaderSysio(int sysio_code);
    void writeSequenceNumber(int count) { m_header.setCount(count); }
    void writeStatementID(int id) { m_header.setStatementID(id); }
    // Length field := dataSize().
    void writeDataLength() { m_header.setLength(dataSize()); }

    int dataSize() const { return m_offset - MessageHeader::s_HEADER_SIZE; }
    int messageSize() const { return m_offset; }
    static int headerSize() { return MessageHeader::s_HEADER_SIZE; }

    // Appends `len` bytes as they are (not list-encoded); null or a
    // non-positive length appends nothing.
    void setRawBytes(const unsigned char* data, int len);
    // Empties the body; header fields keep their values.
    void reset();
    // Takes the server's character set; nothing else.
    void setConnectionInfo(const ConnectionInformation& info) { m_locale = info.locale; }

    unsigned char* getDataBuffer() const { return m_data; }
    unsigned char* getMessageBuffer() const { return m_buffer; }
    MessageHeader& getHeader() { return m_header; }

    // Grows as a list writer does, then re-attaches header and body pointer.
    void growBuffer(size_t needed) override;

private:
    MessageHeader m_header;
    unsigned char* m_data;
};

}  // namespace pantu

#endif
