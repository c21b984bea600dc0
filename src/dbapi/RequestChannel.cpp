/*
 * Wraps one connection for a cursor. A request is built in the out stream and sent under a fresh
 * sequence number, and its reply is read into the in stream, whose header and body the accessors
 * then expose. The last sequence number is kept so that a second reply to the same request can be
 * read, and a failure's text is fetched by a separate request.
 */
#include "dbapi/RequestChannel.h"

#include <algorithm>
#include <cstdint>

#include "core/CoreException.h"
#include "dbapi/ReplyStatus.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/MessageHeader.h"
#include "protocol/OutStream.h"

namespace pantu {

using reply::Lock;

RequestChannel::RequestChannel(Connection* connection)
    : m_connection(connection),
      m_instream(std::make_unique<InStream>(connection)),
      m_outstream(std::make_unique<OutStream>(connection)) {
    // Balanced by close, which the destructor calls.
    connection->increment_reference_count();
}

RequestChannel::~RequestChannel() { close(); }

void RequestChannel::close() {
    m_instream.reset();
    m_outstream.reset();
    if (m_connection != nullptr) {
        Connection* connection = m_connection;
        // Cleared before the decrement, so a second close, such as the destructor's after an
        // explicit one, does nothing.
        m_connection = nullptr;
        connection->decrement_reference_count();
    }
}

bool RequestChannel::connectionOpen() const { return m_connection != nullptr && !m_connection->isClosed(); }

BufferWriter& RequestChannel::open(const unsigned char* type) {
    BufferWriter& writer = out();
    writer.writeMessageType(type);
    return writer;
}

BufferWriter& RequestChannel::out() { return *m_outstream->wire; }
BufferReader& RequestChannel::in() { return *m_instream->wire; }
InStream& RequestChannel::instream() { return *m_instream; }

int RequestChannel::exchange(int statement, int callType) {
    BufferWriter* out = m_outstream->wire;
    out->writeStatementID(statement);
    const int seq = m_connection->getNewSequenceNumber();
    m_outstream->send(seq);
    m_instream->readMessageSql(seq, statement, callType, 0, nullptr);
    // Recorded only once the reply has been read; readFollowingReply reads under it.
    m_lastSequence = seq;
    return status();
}

void RequestChannel::readFollowingReply(int statement) {
    m_instream->readMessageSql(m_lastSequence, statement, InStream::s_FETCH_DATA, 0, nullptr);
}

// The 16-bit field is read as signed: a field of 65535 gives -1, while 100 stays 100.
int RequestChannel::status() { return static_cast<int16_t>(m_instream->wire->readMessageType()); }

int RequestChannel::readerOffset() {
    // Before any read the offset lies below the header, so the body start is given instead.
    return std::max(m_instream->wire->getOffset(), static_cast<int>(MessageHeader::s_HEADER_SIZE));
}

int RequestChannel::bodyEnd() const {
    return static_cast<int>(MessageHeader::s_HEADER_SIZE + m_instream->lastDataSize());
}

std::wstring RequestChannel::getErrorInfo(int code) {
    // The lock is recursive, so a caller already holding it around an exchange does not block
    // here.
    Lock hold(m_connection->getLock());
    BufferWriter& out = open(SQL_GET_SERVER_ERROR);
    // The status as the failed reply's header carried it (16 bits, read
    // unsigned). The header keeps the statement id of the request that
    // failed, the last one this writer sent, so the server knows whose
    // error is asked for.
    out.set(static_cast<long>(static_cast<uint16_t>(code)));
    // m_lastSequence is left alone, so readFollowingReply still refers to the failed request, not
    // to this one.
    const int seq = m_connection->getNewSequenceNumber();
    m_outstream->send(seq);
    m_instream->readMessageSql(seq, -1, InStream::s_SEND_DATA, 0, nullptr);
    return m_instream->wire->getWideString();
}

[[noreturn]] void RequestChannel::failWithServerError(int code) {
    throw CoreException::fromServer(code, getErrorInfo(code));
}

}  // namespace pantu
