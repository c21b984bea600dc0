// MessageHeader - a view of the 14-byte header at the start of a message
// buffer (it does not own the bytes), plus the message types and protocol
// constants of the wire format. All integers are little-endian.
#ifndef PANTU_PROTOCOL_MESSAGEHEADER_H
#define PANTU_PROTOCOL_MESSAGEHEADER_H

#include <array>
#include <cstdint>

namespace pantu {

// Protocol versions.
inline constexpr int PROTOCOL_VERSION = 67;
inline constexpr int PROTOCOL_MIN_VERSION_SUPPORTED = 61;
inline constexpr int COMPACT_DOUBLE_SUPPORT_PROTOCOL_VERSION = 65;

// Message types: two bytes, stored in order at offset 12.
inline constexpr unsigned char MESSAGE_HANDSHAKE[] = "HS";
inline constexpr unsigned char MESSAGE_CONNECT[] = "CN";
inline constexpr unsigned char MESSAGE_DISCONNECT[] = "DC";
inline constexpr unsigned char MESSAGE_GATEWAYINIT[] = "GI";
inline constexpr unsigned char SQL_COMMIT[] = "TC";
inline constexpr unsigned char SQL_ROLLBACK[] = "TR";
inline constexpr unsigned char SQL_AUTOCOMMIT_ON[] = "AN";
inline constexpr unsigned char SQL_AUTOCOMMIT_OFF[] = "AF";
inline constexpr unsigned char SQL_PREPARE[] = "PP";
inline constexpr unsigned char SQL_PREPARED_QUERY_EXECUTE[] = "PQ";
inline constexpr unsigned char SQL_PREPARED_UPDATE_EXECUTE[] = "PU";
inline constexpr unsigned char SQL_DIRECT_QUERY[] = "DQ";
inline constexpr unsigned char SQL_DIRECT_UPDATE[] = "DU";
inline constexpr unsigned char SQL_GET_SERVER_ERROR[] = "OE";
inline constexpr unsigned char SQL_PREPARE_STORED_PROCEDURE[] = "SP";
inline constexpr unsigned char SQL_STORED_PROCEDURE_QUERY_EXECUTE[] = "SQ";
inline constexpr unsigned char SQL_STORED_PROCEDURE_UPDATE_EXECUTE[] = "SU";
inline constexpr unsigned char SQL_DIRECT_STORED_PROCEDURE[] = "DS";
inline constexpr unsigned char SQL_STORED_PROCEDURE_FETCH_DATA[] = "SF";
inline constexpr unsigned char SQL_EXECUTE_MULTIPLE_RESULT_SETS[] = "MS";
inline constexpr unsigned char SQL_GET_MORE_RESULTS[] = "MR";
inline constexpr unsigned char SQL_MULTIPLE_RESULT_SETS_FETCH_DATA[] = "MD";
inline constexpr unsigned char SQL_GET_RESULT_SET_OBJECT[] = "FR";
inline constexpr unsigned char SQL_FETCH_DATA[] = "FD";
inline constexpr unsigned char SQL_GET_STREAM_SIZE[] = "SS";
inline constexpr unsigned char SQL_READ_STREAM[] = "JS";
inline constexpr unsigned char GW_MESSAGE_PASSPHRASE[] = {0, 0};
inline constexpr unsigned char GW_MESSAGE_CONNECT[] = "Y0";
inline constexpr unsigned char GW_MESSAGE_DISCONNECT[] = "Y4";
inline constexpr unsigned char GW_MESSAGE_SHUTDOWN[] = "Y6";
inline constexpr unsigned char GW_MESSAGE_EXCEPTION[] = "Y5";
inline constexpr unsigned char GW_MESSAGE_CREATE_OBJECT[] = "Y9";
inline constexpr unsigned char GW_MESSAGE_GET_LIST[] = "YG";
inline constexpr unsigned char GW_MESSAGE_GET_STREAM[] = "YH";
inline constexpr unsigned char GW_MESSAGE_PING[] = "YQ";
inline constexpr unsigned char GW_MESSAGE_BENCHMARK_ECHO[] = "YY";
inline constexpr unsigned char GW_MESSAGE_LOAD_PACKAGES[] = "YP";
inline constexpr unsigned char GW_MESSAGE_DYNAMIC_EXECUTE_CONSTRUCTOR[] = "YA";
inline constexpr unsigned char GW_MESSAGE_DYNAMIC_EXECUTE_METHOD[] = "YU";
inline constexpr unsigned char GW_MESSAGE_DYNAMIC_EXECUTE_GET[] = "YV";
inline constexpr unsigned char GW_MESSAGE_DYNAMIC_EXECUTE_SET[] = "YB";

// The 16-bit value a two-letter type reads back as (first byte + 256 x second).
constexpr uint16_t messageTypeValue(const unsigned char* code) {
    return static_cast<uint16_t>(code[0] | (code[1] << 8));
}

class MessageHeader {
public:
    static constexpr int s_HEADER_SIZE = 14;
    // Requests of the native call family carry this plus the sysio code;
    // their replies carry s_SYSIO_REPLY_BASE plus the status.
    static constexpr int s_SYSIO_REQUEST_BASE = 0xC240;
    static constexpr int s_SYSIO_REPLY_BASE = 0xCA00;

    // A copy of a gateway's first header for the trace: the passphrase it
    // carries in bytes 4-11 shows as '*'.
    static std::array<unsigned char, s_HEADER_SIZE> withoutPassphrase(const unsigned char* header);

    explicit MessageHeader(unsigned char* buffer = nullptr) : m_buffer(buffer) {}
    void resetBuffer(unsigned char* buffer) { m_buffer = buffer; }
    unsigned char* getBuffer() const { return m_buffer; }

    // Body bytes that follow the header.
    int getLength() const { return getRaw4ByteInt(0); }
    void setLength(int length) { setRaw4ByteInt(0, length); }
    // Sequence number.
    int getCount() const { return getRaw4ByteInt(4); }
    void setCount(int count) { setRaw4ByteInt(4, count); }
    // Bits 0-30 of the field at offset 8.
    int getStatementID() const { return getRaw4ByteInt(8) & 0x7FFFFFFF; }
    // Writes all 32 bits.
    void setStatementID(int id) { setRaw4ByteInt(8, id); }
    // Non-zero when bit 31 at offset 8 is set: more chunks follow.
    int getHighBit() const;
    uint16_t getMessageType() const { return static_cast<uint16_t>(getRaw2ByteInt(12)); }
    uint16_t getError() const { return getMessageType(); }
    // Copies the two bytes of `code` to offsets 12 and 13.
    void setMessageType(const unsigned char* code);
    void setOppCode(int code) { setRaw2ByteInt(12, s_SYSIO_REQUEST_BASE + code); }
    // Bytes 4-11 equal the first 8 bytes of `passphrase`.
    bool checkPassphrase(const unsigned char* passphrase) const;

    // Little-endian access within the header (offsets 0 to 12, resp. 10).
    void setRaw2ByteInt(int offset, int value);
    void setRaw4ByteInt(int offset, int value);
    int getRaw2ByteInt(int offset) const;
    int getRaw4ByteInt(int offset) const;

private:
    // Fails with "Message header not configured" when no buffer is attached,
    // and refuses offsets outside the 14 header bytes.
    void checkBuffer(int offset, int width) const;

    unsigned char* m_buffer;
};

}  // namespace pantu

#endif
