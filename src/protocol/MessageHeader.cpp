#include "protocol/MessageHeader.h"

#include "core/CoreException.h"

namespace pantu {

void MessageHeader::checkBuffer(int offset, int width) const {
    if (!m_buffer) throw CoreException("Message header not configured");
    if (offset < 0 || offset + width > s_HEADER_SIZE)
        throw CoreException("Message header offset " + std::to_string(offset) + " is outside the header");
}

int MessageHeader::getHighBit() const {
    checkBuffer(8, 4);
    return m_buffer[11] & 0x80;
}

void MessageHeader::setMessageType(const unsigned char* code) {
    checkBuffer(12, 2);
    m_buffer[12] = code[0];
    m_buffer[13] = code[1];
}

bool MessageHeader::checkPassphrase(const unsigned char* passphrase) const {
    checkBuffer(4, 8);
    for (int i = 0; i < 8; ++i)
        if (m_buffer[4 + i] != passphrase[i]) return false;
    return true;
}

void MessageHeader::setRaw2ByteInt(int offset, int value) {
    checkBuffer(offset, 2);
    const auto v = static_cast<uint32_t>(value);
    m_buffer[offset] = static_cast<unsigned char>(v);
    m_buffer[offset + 1] = static_cast<unsigned char>(v >> 8);
}

void MessageHeader::setRaw4ByteInt(int offset, int value) {
    checkBuffer(offset, 4);
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) m_buffer[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}

int MessageHeader::getRaw2ByteInt(int offset) const {
    checkBuffer(offset, 2);
    return m_buffer[offset] | (m_buffer[offset + 1] << 8);
}

int MessageHeader::getRaw4ByteInt(int offset) const {
    checkBuffer(offset, 4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | m_buffer[offset + i];
    return static_cast<int>(v);
}

}  // namespace pantu
