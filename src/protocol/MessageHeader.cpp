/*
 * Reads and writes the fields of a 14-byte little-endian message header that lives in a buffer the
 * caller owns. Every accessor first calls checkBuffer, which throws a CoreException through the
 * out-of-line badAccess when no buffer is attached or the field would run past byte 14.
 * checkPassphrase and withoutPassphrase both treat bytes 4 to 11 as the passphrase.
 */
#include "protocol/MessageHeader.h"

#include <algorithm>

#include "core/CoreException.h"

namespace pantu {

namespace {

// With no buffer attached the offset is not reported, since the missing buffer is the fault
// whatever the offset.
[[noreturn]] __attribute__((noinline, cold)) void badAccess(bool attached, int offset) {
    if (!attached) throw CoreException("Message header not configured");
    throw CoreException("Message header offset " + std::to_string(offset) + " is outside the header");
}

}  // namespace

// Every request and reply passes here several times: the check is a compare
// or two, its failure kept out of line.
void MessageHeader::checkBuffer(int offset, int width) const {
    // The field must end by byte 14: a 4-byte field at offset 10 passes (10 + 4 = 14), one at
    // offset 11 fails (15).
    if (m_buffer && offset >= 0 && offset + width <= s_HEADER_SIZE) [[likely]]
        return;
    badAccess(m_buffer != nullptr, offset);
}

int MessageHeader::getHighBit() const {
    checkBuffer(8, 4);
    // Byte 11 is the most significant byte of the little-endian field at offset 8, so 0x80 there
    // is bit 31; the result is 0x80 or 0, never 1.
    return m_buffer[11] & 0x80;
}

void MessageHeader::setMessageType(const unsigned char* code) {
    checkBuffer(12, 2);
    m_buffer[12] = code[0];
    m_buffer[13] = code[1];
}

bool MessageHeader::checkPassphrase(const unsigned char* passphrase) const {
    checkBuffer(4, 8);
    // Every byte is compared whatever the earlier ones gave: how long the
    // check takes must not tell a guesser how many leading bytes are right.
    unsigned difference = 0;
    for (int i = 0; i < 8; ++i) difference |= static_cast<unsigned>(m_buffer[4 + i] ^ passphrase[i]);
    return difference == 0;
}

void MessageHeader::setRaw2ByteInt(int offset, int value) {
    checkBuffer(offset, 2);
    // Shifting the unsigned value keeps the shifts well defined for negative input: -1 writes FF
    // FF, and 0x1234 writes 34 12.
    const auto v = static_cast<uint32_t>(value);
    m_buffer[offset] = static_cast<unsigned char>(v);
    m_buffer[offset + 1] = static_cast<unsigned char>(v >> 8);
}

void MessageHeader::setRaw4ByteInt(int offset, int value) {
    checkBuffer(offset, 4);
    const auto v = static_cast<uint32_t>(value);
    unsigned char* at = m_buffer + offset;
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
    at[2] = static_cast<unsigned char>(v >> 16);
    at[3] = static_cast<unsigned char>(v >> 24);
}

int MessageHeader::getRaw2ByteInt(int offset) const {
    checkBuffer(offset, 2);
    // The bytes are read as unsigned, so 34 12 gives 0x1234 and the result is always in 0 to
    // 65535.
    return m_buffer[offset] | (m_buffer[offset + 1] << 8);
}

int MessageHeader::getRaw4ByteInt(int offset) const {
    checkBuffer(offset, 4);
    const unsigned char* at = m_buffer + offset;
    // Assembled in unsigned and converted back, so a set top bit gives a negative int.
    return static_cast<int>(static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                            static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24);
}

std::array<unsigned char, MessageHeader::s_HEADER_SIZE> MessageHeader::withoutPassphrase(const unsigned char* header) {
    std::array<unsigned char, s_HEADER_SIZE> copy{};
    std::copy(header, header + s_HEADER_SIZE, copy.begin());
    // Bytes 4 to 11 inclusive become '*'; the length and the message type stay readable. `header`
    // must point at 14 readable bytes.
    std::fill(copy.begin() + 4, copy.begin() + 12, static_cast<unsigned char>('*'));
    return copy;
}

}  // namespace pantu
