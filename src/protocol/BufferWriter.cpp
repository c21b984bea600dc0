/*
 * Builds an outgoing message in one buffer: header fields go through m_header, and body elements
 * go from offset kHeader on. Starting a message type, writing a sysio header and reset each put
 * the offset back at the start of the body. growBuffer re-attaches the header and the body pointer
 * after the base class reallocates.
 */
#include "protocol/BufferWriter.h"

#include <cstring>

namespace pantu {

BufferWriter::BufferWriter(VARNLocale locale, bool compactDouble)
    : ListWriter(locale, compactDouble),
      m_header(m_buffer),
      m_data(m_buffer + MessageHeader::s_HEADER_SIZE) {
    m_offset = MessageHeader::s_HEADER_SIZE;
}

BufferWriter::~BufferWriter() = default;

void BufferWriter::growBuffer(size_t needed) {
    ListWriter::growBuffer(needed);
    m_header.resetBuffer(m_buffer);
    m_data = m_buffer + MessageHeader::s_HEADER_SIZE;
}

void BufferWriter::writeMessageType(const unsigned char* code) {
    m_offset = MessageHeader::s_HEADER_SIZE;
    m_header.setMessageType(code);
}

void BufferWriter::writeHeaderSysio(int sysio_code) {
    m_offset = MessageHeader::s_HEADER_SIZE;
    m_header.setOppCode(sysio_code);
}

void BufferWriter::setRawBytes(const unsigned char* data, int len) {
    if (!data || len <= 0) return;
    // The buffer grows before the copy, and the destination is read after growth, since growth may
    // move m_buffer.
    checkBufferSize(static_cast<size_t>(len));
    std::memcpy(m_buffer + m_offset, data, static_cast<size_t>(len));
    m_offset += len;
}

void BufferWriter::reset() {
    clear();
    m_offset = MessageHeader::s_HEADER_SIZE;
}

}  // namespace pantu
