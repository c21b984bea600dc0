// Message header wire format, the send and receive buffers, and the record
// of what was negotiated with the server. Expected bytes are written out from
// the wire-format tables, never produced by the library's own encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/CoreException.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/ConnectionInformation.h"
#include "protocol/MessageHeader.h"

using namespace pantu;
using ::testing::ElementsAreArray;

namespace {

std::vector<unsigned char> bytes(const unsigned char* p, size_t n) { return std::vector<unsigned char>(p, p + n); }

}  // namespace

TEST(MessageHeader, ReadsTheWireFields) {
    // Little-endian layout: bytes 0-3 are the length (5), 4-7 the count (3), 8-11 the statement ID
    // (7) with the 0x80 high bit in byte 11, and 12-13 the type, read low byte first so 0x48,0x53
    // give 0x5348.
    unsigned char h[14] = {0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x80, 0x48, 0x53};
    const MessageHeader header(h);
    EXPECT_EQ(header.getLength(), 5);
    EXPECT_EQ(header.getCount(), 3);
    // The ID reads as 7 although byte 11 holds 0x80, so the getter masks off the bit that
    // getHighBit reports separately.
    EXPECT_EQ(header.getStatementID(), 7);
    EXPECT_NE(header.getHighBit(), 0);
    EXPECT_EQ(header.getMessageType(), 0x5348);
    EXPECT_EQ(header.getMessageType(), messageTypeValue(MESSAGE_HANDSHAKE));
    // The second character becomes the high byte: 'Y' is 0x59 and '0' is 0x30, so 0x30 * 256 +
    // 0x59 = 12377.
    EXPECT_EQ(messageTypeValue(GW_MESSAGE_CONNECT), 12377);  // "Y0"
    // The header reads through the caller's array rather than a copy, so clearing byte 11 after
    // construction changes what getHighBit returns.
    h[11] = 0x00;
    EXPECT_EQ(header.getHighBit(), 0);
}

TEST(MessageHeader, WritesLittleEndianFieldsInPlace) {
    unsigned char h[14] = {};
    MessageHeader header(h);
    // Each setter writes in place into h: 0x01020304 lands as 04 03 02 01, and the count -1
    // becomes four 0xFF bytes.
    header.setLength(0x01020304);
    header.setCount(-1);
    header.setStatementID(static_cast<int>(0x80000009u));
    header.setOppCode(1);
    EXPECT_THAT(bytes(h, 14), ElementsAreArray({0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0x00, 0x00,
                                                0x80, 0x41, 0xC2}));
    // 0x80000009 is stored with its top bit in byte 11 yet reads back as 9, because the high bit
    // is not part of the ID.
    EXPECT_EQ(header.getStatementID(), 9);
    header.setMessageType(SQL_FETCH_DATA);
    EXPECT_EQ(h[12], 'F');
    EXPECT_EQ(h[13], 'D');
    // A sysio reply carries its status as the type's offset from s_SYSIO_REPLY_BASE, and these two
    // bytes make that offset zero.
    h[12] = 0x00;
    h[13] = 0xCA;
    EXPECT_EQ(header.getMessageType() - MessageHeader::s_SYSIO_REPLY_BASE, 0);  // sysio status 0
}

TEST(MessageHeader, PassphraseIsBytesFourToEleven) {
    unsigned char h[14] = {9, 9, 9, 9, 'p', 'a', 's', 's', 'w', 'o', 'r', 'd', 'X', 'Y'};
    const MessageHeader header(h);
    // Only the eight bytes 4-11 are compared, so the candidate's trailing "ZZ" is ignored; the
    // match is byte-exact, so any case change fails.
    EXPECT_TRUE(header.checkPassphrase(reinterpret_cast<const unsigned char*>("passwordZZ")));
    h[12] = 'Q';  // outside the compared range
    EXPECT_TRUE(header.checkPassphrase(reinterpret_cast<const unsigned char*>("password")));
    EXPECT_FALSE(header.checkPassphrase(reinterpret_cast<const unsigned char*>("passworD")));
    EXPECT_FALSE(header.checkPassphrase(reinterpret_cast<const unsigned char*>("Password")));
}

TEST(MessageHeader, WithoutABufferEveryAccessFails) {
    // Without a buffer every getter, setter and checkPassphrase throws ERROR_GENERAL until
    // resetBuffer supplies one.
    MessageHeader header;
    try {
        header.getLength();
        FAIL() << "no exception";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), ERROR_GENERAL);
        EXPECT_EQ(e.wwhat(), L"Message header not configured");
    }
    EXPECT_THROW(header.setMessageType(MESSAGE_CONNECT), CoreException);
    EXPECT_THROW(header.checkPassphrase(reinterpret_cast<const unsigned char*>("12345678")), CoreException);
    unsigned char h[14] = {};
    header.resetBuffer(h);
    EXPECT_THROW(header.getRaw4ByteInt(12), CoreException);  // would leave the header
    EXPECT_THROW(header.setRaw2ByteInt(-1, 0), CoreException);
}

TEST(BufferWriter, NewWriterAndOneElement) {
    BufferWriter writer(Unicode, false);
    // A fresh writer already holds the 14-byte header, so messageSize starts at 14 with an empty
    // body.
    EXPECT_EQ(writer.messageSize(), 14);
    EXPECT_EQ(writer.dataSize(), 0);
    EXPECT_EQ(BufferWriter::headerSize(), 14);
    writer.writeMessageType(MESSAGE_CONNECT);
    // set(5L) appends one element of three bytes: a length byte 0x03 that counts itself, a byte
    // 0x04, then the value 5.
    writer.set(5L);
    writer.writeSequenceNumber(3);
    writer.writeStatementID(7);
    // writeDataLength stores the body size, 3, in bytes 0-3; the sequence number went into the
    // count bytes 4-7 and the statement ID into 8-11.
    writer.writeDataLength();
    EXPECT_EQ(writer.dataSize(), 3);
    EXPECT_EQ(writer.getDataBuffer(), writer.getMessageBuffer() + 14);
    EXPECT_THAT(bytes(writer.getMessageBuffer(), 17),
                ElementsAreArray({0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x43, 0x4E,  // "CN"
                                  0x03, 0x04, 0x05}));
}

TEST(BufferWriter, NewTypeRestartsTheBodyButKeepsTheStatementId) {
    BufferWriter writer(Unicode, false);
    writer.writeHeaderGateway(SQL_DIRECT_QUERY);
    writer.writeStatementID(42);
    writer.set(5L);
    writer.reset();
    EXPECT_EQ(writer.messageSize(), 14);
    // writeHeaderSysio(1) writes the same two type bytes, 0x41 and 0xC2, that setOppCode(1)
    // produced in the header test.
    writer.writeHeaderSysio(1);
    EXPECT_EQ(writer.getHeader().getStatementID(), 42);  // only changed when written again
    EXPECT_EQ(writer.getMessageBuffer()[12], 0x41);
    EXPECT_EQ(writer.getMessageBuffer()[13], 0xC2);
    writer.set(5L);
    // Writing a new message type discards the body written so far.
    writer.writeMessageType(MESSAGE_DISCONNECT);
    EXPECT_EQ(writer.dataSize(), 0);
}

TEST(BufferWriter, RawBytesGrowTheBufferAndKeepTheHeader) {
    BufferWriter writer(Unicode, true);
    writer.writeMessageType(MESSAGE_HANDSHAKE);
    writer.writeSequenceNumber(11);
    std::vector<unsigned char> raw(3000);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(i * 7);
    writer.setRawBytes(raw.data(), static_cast<int>(raw.size()));
    // A null source or a negative length appends nothing, as the dataSize of 3000 below confirms.
    writer.setRawBytes(nullptr, 10);
    writer.setRawBytes(raw.data(), -1);
    // Header plus body need 3014 bytes, so the buffer grows to 4096 while the header written
    // before stays intact.
    EXPECT_EQ(writer.getBufferSize(), 4096u);
    EXPECT_EQ(writer.dataSize(), 3000);
    EXPECT_EQ(writer.getDataBuffer(), writer.getMessageBuffer() + 14);
    EXPECT_EQ(std::memcmp(writer.getDataBuffer(), raw.data(), raw.size()), 0);
    EXPECT_EQ(writer.getHeader().getMessageType(), messageTypeValue(MESSAGE_HANDSHAKE));
    EXPECT_EQ(writer.getHeader().getCount(), 11);
    writer.writeDataLength();
    EXPECT_EQ(writer.getMessageBuffer()[0], 0xB8);  // 3000 = 0x0BB8
    EXPECT_EQ(writer.getMessageBuffer()[1], 0x0B);
}

TEST(BufferWriter, ConnectionInfoGivesOnlyTheCharacterSet) {
    BufferWriter writer(Unicode, false);
    ConnectionInformation info;
    info.locale = Latin1;
    info.compactDouble = true;
    // setConnectionInfo takes the locale but not compactDouble, so the writer's own false setting
    // survives.
    writer.setConnectionInfo(info);
    EXPECT_EQ(writer.getLocale(), Latin1);
    EXPECT_FALSE(writer.isCompactDoubleEnabled());
}

TEST(BufferReader, GrowsByDoublingOrToTheNeed) {
    BufferReader reader(Unicode);
    EXPECT_EQ(reader.getDataBufferSize(), 1010u);
    EXPECT_EQ(reader.getBufferSize(), 1024u);
    reader.resizeBuffer(1011);
    // The body starts at 1010 (1024 less the 14 header bytes); a need of 1011 doubles it to 2020,
    // and the whole buffer becomes 2020 + 14 = 2034.
    EXPECT_EQ(reader.getDataBufferSize(), 2020u);
    EXPECT_EQ(reader.getBufferSize(), 2034u);
    BufferReader other(Unicode);
    // When doubling 1010 is still short of the need, the body grows to exactly the need.
    other.resizeBuffer(5000);
    EXPECT_EQ(other.getDataBufferSize(), 5000u);
}

TEST(BufferReader, ShrinksToAQuarterAfterTenSmallBodiesInARow) {
    BufferReader reader(Unicode);
    reader.resizeBuffer(4000);
    ASSERT_EQ(reader.getDataBufferSize(), 4000u);
    // A quarter of 4000 is 1000; nine requests of 999 in a row are counted but do not shrink the
    // body.
    for (int i = 0; i < 9; ++i) reader.resizeBuffer(999);
    EXPECT_EQ(reader.getDataBufferSize(), 4000u);
    reader.resizeBuffer(1000);  // exactly a quarter: the run is broken
    EXPECT_EQ(reader.getSmallerThanQuarterCount(), 0u);
    for (int i = 0; i < 9; ++i) reader.resizeBuffer(999);
    EXPECT_EQ(reader.getDataBufferSize(), 4000u);
    reader.resizeBuffer(999);
    // The tenth consecutive small request shrinks the body to 4000 / 4 = 1000 and restarts the
    // count.
    EXPECT_EQ(reader.getDataBufferSize(), 1000u);
    EXPECT_EQ(reader.getSmallerThanQuarterCount(), 0u);
}

TEST(BufferReader, ReplacingKeepsTheHeaderBytes) {
    BufferReader reader(Unicode);
    const unsigned char h[14] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 'F', 'D'};
    std::memcpy(reader.getMessageBuffer(), h, 14);
    // A new body of 100000 bytes is allocated and the 14 header bytes are carried across, so
    // header reads still see the old fields.
    reader.replaceBuffer(100000);
    EXPECT_EQ(reader.getDataBuffer(), reader.getMessageBuffer() + 14);
    EXPECT_THAT(bytes(reader.getMessageBuffer(), 14), ElementsAreArray(h));
    EXPECT_EQ(reader.readSequenceNumber(), 2);
    EXPECT_EQ(reader.readMessageType(), messageTypeValue(SQL_FETCH_DATA));
}

TEST(BufferReader, ReceivedBodyIsReadElementByElement) {
    BufferReader reader(Unicode);
    const unsigned char message[] = {5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // header: 5 body bytes
                                     0x03, 0x04, 0x05, 0x02, 0x01};
    std::memcpy(reader.getMessageBuffer(), message, 14);
    // The header's length field, 5, sizes the body before the body bytes are copied in at offset
    // 0.
    reader.resizeBuffer(static_cast<size_t>(reader.readDataLength()));
    reader.transferBuffer(message + 14, 5, 0);
    // resetListItem(5) limits element parsing to the five transferred bytes and puts the cursor on
    // the first element.
    reader.resetListItem(5);
    EXPECT_EQ(reader.getInt(), 5);
    EXPECT_FALSE(reader.isEnd());
    reader.next();
    // The bytes 02 01 form a second element that reads as null, after which the cursor is at the
    // end of the five bytes.
    EXPECT_TRUE(reader.getListItem()->isNull());
    EXPECT_TRUE(reader.isEnd());
    // Two bytes at the last body offset would write one past the body, so transferBuffer throws
    // instead.
    EXPECT_THROW(reader.transferBuffer(message, 2, reader.getDataBufferSize() - 1), CoreException);
}

TEST(BufferReader, RawBytesStayInsideTheBody) {
    BufferReader reader(Unicode);
    const unsigned char body[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    reader.transferBuffer(body, 6, 0);
    reader.resetListItem(6);
    EXPECT_EQ(std::memcmp(reader.getRawBytes(4), "abcd", 4), 0);
    // getRawBytes consumes what it returns, so this call continues at 'e'.
    EXPECT_EQ(std::memcmp(reader.getRawBytes(2), "ef", 2), 0);
    try {
        reader.getRawBytes(1);  // a lying length must not read past the body
        FAIL() << "no exception";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), ERROR_MESSAGE_INVALID);
    }
    EXPECT_THROW(reader.getRawBytes(-1), CoreException);
}

TEST(BufferReader, HugeBodiesAreRefusedAndTheBufferKept) {
    BufferReader reader(Unicode);
    try {
        // 2^40 bytes is refused with ERROR_MESSAGE_TOO_LARGE, and the reader keeps its 1010-byte
        // body.
        reader.resizeBuffer(size_t{1} << 40);
        FAIL() << "no exception";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), ERROR_MESSAGE_TOO_LARGE);
    }
    EXPECT_EQ(reader.getDataBufferSize(), 1010u);
}

TEST(BufferReader, BorrowedBufferIsNeverReplaced) {
    BufferReader reader(Unicode);
    // After setOwnsBuffer(false) the reader treats its buffer as borrowed and refuses to replace
    // it.
    reader.setOwnsBuffer(false);
    try {
        reader.replaceBuffer(2000);
        FAIL() << "no exception";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), ERROR_GENERAL);
        EXPECT_EQ(e.wwhat(), L"Message buffer cannot be replaced");
    }
    reader.setOwnsBuffer(true);  // so the test does not leak it
}

TEST(BufferReader, CopyOwnsItsBytesAndStartsAtTheBody) {
    BufferReader source(Latin1);
    source.resizeBuffer(3000);
    const unsigned char h[14] = {6, 0, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0, 'O', 'E'};
    std::memcpy(source.getMessageBuffer(), h, 14);
    const unsigned char body[6] = {0x03, 0x04, 0x07, 0x03, 0x04, 0x08};
    source.transferBuffer(body, 6, 0);
    source.resetListItem(6);
    EXPECT_EQ(source.getInt(), 7);  // the source has moved on

    // The copy gets its own buffer with the same locale, body size and header bytes, and its
    // cursor starts at the first element whatever the source's position.
    BufferReader copy(source);
    EXPECT_NE(copy.getMessageBuffer(), source.getMessageBuffer());
    EXPECT_EQ(copy.getLocale(), Latin1);
    EXPECT_EQ(copy.getDataBufferSize(), 3000u);
    EXPECT_EQ(copy.readSequenceNumber(), 9);
    // 7 is read again here, so the copy did not inherit the source's cursor.
    EXPECT_EQ(copy.getInt(), 7);
    EXPECT_EQ(copy.getInt(), 8);
    EXPECT_TRUE(copy.isEnd());
    source.replaceBuffer(10);  // the copy does not share the source's bytes
    EXPECT_EQ(copy.getDataBuffer()[2], 0x07);
}

TEST(ConnectionInformation, DefaultsBeforeAnyHandshake) {
    const ConnectionInformation info;
    // Before a handshake the record holds protocol 67, feature options 32 and the job number "-1".
    EXPECT_EQ(info.protocolVersion, 67);
    EXPECT_FALSE(info.compactDouble);
    EXPECT_EQ(info.locale, Unicode);
    EXPECT_EQ(info.delimitedIDs, 0);
    EXPECT_EQ(info.serverVersion, L"");
    EXPECT_EQ(info.serverMajor, 0);
    EXPECT_EQ(info.serverMinor, 0);
    EXPECT_EQ(info.varnInstallDir, L"");
    EXPECT_EQ(info.serverJobNum, L"-1");
    EXPECT_FALSE(info.isUsingSHM);
    EXPECT_EQ(info.featureOptionsNegotiated, 32);
    EXPECT_EQ(ConnectionInformation::toVARNLocale.at("Latin9"), Latin9);
}

TEST(ConnectionInformation, ParseServerVersion) {
    struct Case {
        const wchar_t* text;
        const wchar_t* version;
        const wchar_t* dir;
        int64_t major, minor;
    } cases[] = {
        {L"Ledger Version 1031.4.2 (Build 220)|/opt/ledger", L"Ledger Version 1031.4.2 (Build 220)", L"/opt/ledger", 1031, 4},
        {L"Server Version 12.34|", L"Server Version 12.34", L"", 12, 34},
        {L"Version 7", L"Version 7", L"Version 7", 7, 0},              // no '|': both the whole text
        {L"no numbers here|/d", L"no numbers here", L"/d", 0, 0},     // no "Version": numbers kept
        {L"Version", L"Version", L"Version", 0, 0},                    // nothing after the word
        {L"Version 99999999999999999999999.5|x", L"Version 99999999999999999999999.5", L"x", INT64_MAX, 5},
    };
    for (const Case& c : cases) {
        ConnectionInformation info;
        // The text before '|' becomes serverVersion and the rest the install directory; major and
        // minor are the numbers after "Version", and a major beyond int64 is clamped to INT64_MAX.
        info.parseServerVersion(c.text);
        EXPECT_EQ(info.serverVersion, c.version);
        EXPECT_EQ(info.varnInstallDir, c.dir);
        EXPECT_EQ(info.serverMajor, c.major) << info.serverVersion;
        EXPECT_EQ(info.serverMinor, c.minor) << info.serverVersion;
    }
    ConnectionInformation info;
    info.varnInstallDir = L"/kept";
    // An empty text changes nothing, so the directory set before is kept.
    info.parseServerVersion(L"");
    EXPECT_EQ(info.varnInstallDir, L"/kept");
}
