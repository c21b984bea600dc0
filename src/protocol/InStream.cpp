#include "protocol/InStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/CoreException.h"
#include "protocol/BufferReader.h"
#include "protocol/Connection.h"
#include "protocol/LogFileStream.h"
#include "protocol/MessageHeader.h"
#include "protocol/ReplyDeadline.h"
#include "protocol/RequestHandler.h"

namespace pantu {

namespace {

// Single-chunk bodies up to this size are received straight into the
// reader's buffer. Larger ones, and chunked ones, are received as the buffer
// grows with the bytes that arrive, so a header that announces more than the
// peer sends cannot make us reserve it.
constexpr size_t DIRECT_RECEIVE_LIMIT = size_t(1) << 20;
// No length beyond this is taken at all. Up to it a body is received until it
// no longer fits a reader (BufferReader::s_MAX_DATA_SIZE), so a peer that
// lies about a length fails by closing on us, as a short read.
constexpr uint64_t MAX_MESSAGE_SIZE = uint64_t(1) << 32;

}  // namespace

InStream::InStream(Connection* connection)
    : wire(nullptr), m_reader(std::make_unique<BufferReader>(connection->information().locale)),
      m_connection(connection) {
    wire = m_reader.get();
}

InStream::~InStream() = default;

void InStream::swapReaders(InStream& other) {
    std::swap(m_reader, other.m_reader);
    wire = m_reader.get();
    other.wire = other.m_reader.get();
}

bool InStream::isHeaderInitializedFromVarn(int call_type) const {
    int64_t dataLen = wire->readDataLength();
    int seqNum = wire->readSequenceNumber();
    int fcode = wire->readMessageType();
    int stmntID = wire->readStatementID();
    if (call_type == s_GATEWAY || seqNum > 0) {
        if (seqNum % 2 != 0) return call_type == s_GATEWAY && dataLen == 0 && fcode == 0;
        return dataLen < 10000000;
    }
    return dataLen == 0 && seqNum == 0 && stmntID == 0 && (fcode == messageTypeValue(GW_MESSAGE_PING) || fcode == messageTypeValue(GW_MESSAGE_DISCONNECT));
}

void InStream::failOnSequence(int expected_sequence_number) {
    std::wstring text = L"Invalid Message Sequence Number: expected: " + std::to_wstring(expected_sequence_number) +
                        L" got: " + std::to_wstring(wire->readSequenceNumber());
    m_connection->close();
    if (LogFileStream* log = m_connection->getLogger()) {
        log->logError(text.c_str());
        log->log(L"\nFatal Error! connection closed.", L"");
    }
    throw CoreException(ERROR_MESSAGE_SEQ, text);
}

bool InStream::readMessageInternal(int expected_sequence_number, int expected_statement_id, int call_type,
                                   size_t* data_size) {
    if (m_connection->isClosed()) throw CoreException(ERROR_SERVER_DISCONNECT);
    try {
        return receiveMessage(expected_sequence_number, expected_statement_id, call_type, data_size);
    } catch (const CoreException& e) {
        // A message left half-read (the link failed, or its length could not
        // be taken) puts every later reply out of step: the session cannot go
        // on, so it is closed before the failure is reported.
        if (e.code() == ERROR_FAILED_TO_RECEIVE || e.code() == ERROR_MESSAGE_TOO_LARGE) m_connection->close();
        throw;
    } catch (const std::exception&) {
        m_connection->close();  // out of memory for a body: it stays unread
        throw;
    }
}

bool InStream::receiveMessage(int expected_sequence_number, int expected_statement_id, int call_type,
                              size_t* data_size) {
    size_t total = 0;
    bool isForGateway = false;
    LogFileStream* log = m_connection->getLogger();
    if (log != nullptr && !log->isOpen()) log = nullptr;
    const std::wstring& job = m_connection->information().serverJobNum;
    for (bool first = true;; first = false) {
        unsigned char* header = wire->getBuffer();
        m_connection->receive(header, MessageHeader::s_HEADER_SIZE);
        if (log) log->logHeader(header, RECEIVED, job.c_str(), m_connection->getDeviceID());

        bool matches = wire->readSequenceNumber() == expected_sequence_number &&
                       (expected_statement_id == -1 || wire->readStatementID() == expected_statement_id);
        if (!matches) {
            if (!isHeaderInitializedFromVarn(call_type)) failOnSequence(expected_sequence_number);
            if (call_type == s_BYTE_STREAM) {
                throw CoreException(ERROR_MESSAGE_SEQ, "Cannot handle reentrancy in the middle of a stream");
            }
            isForGateway = true;
        }

        int64_t length = static_cast<int32_t>(wire->readDataLength());
        if (length < 0 || static_cast<uint64_t>(length) > MAX_MESSAGE_SIZE - total) {
            throw CoreException(ERROR_MESSAGE_TOO_LARGE);
        }
        size_t L = static_cast<size_t>(length);
        const bool more = wire->getHighBit() != 0;
        if (first && !more && L <= DIRECT_RECEIVE_LIMIT) {
            // The common case: one chunk, received straight into the body.
            if (L > 0) {
                wire->resizeBuffer(L);
                m_connection->receive(wire->getDataBuffer(), L);
                if (log) log->logMessage(wire->getDataBuffer(), L);
            }
            total = L;
        } else {
            total = receiveAppended(total, L, log);
        }
        if (more) continue;
        wire->resetListItem(total);
        m_lastDataSize = total;
        if (data_size) *data_size = total;
        return isForGateway;
    }
}

// Chunks are joined in the reader's own buffer. It grows only when full, to
// twice its size (or by at most DIRECT_RECEIVE_LIMIT for a small buffer), so
// memory stays within a small factor of the bytes that really arrived, however
// finely the body is chunked and whatever the headers announce.
size_t InStream::receiveAppended(size_t received, size_t length, LogFileStream* log) {
    const size_t start = received;
    while (length > 0) {
        size_t room = wire->getDataBufferSize() - received;
        if (room == 0) {
            if (received >= BufferReader::s_MAX_DATA_SIZE) throw CoreException(ERROR_MESSAGE_TOO_LARGE);
            size_t grown = std::max(received * 2, received + std::min(length, DIRECT_RECEIVE_LIMIT));
            wire->replaceBuffer(std::min(grown, BufferReader::s_MAX_DATA_SIZE), received);
            room = wire->getDataBufferSize() - received;
        }
        size_t n = std::min(room, length);
        m_connection->receive(wire->getDataBuffer() + received, n);
        received += n;
        length -= n;
    }
    // Traced once the chunk is whole (the buffer may have moved meanwhile).
    if (log && received > start) log->logMessage(wire->getDataBuffer() + start, received - start);
    return received;
}

// The connection's time-out bounds the whole wait, the server's own requests
// and notices included; only the host's time serving them is left out.
void InStream::readReply(int expected_sequence_number, int call_type, size_t* data_size) {
    ReplyDeadline deadline(m_connection->getDevice());
    while (readMessageInternal(expected_sequence_number, -1, call_type, data_size)) {
        deadline.pause();
        serveServerRequest();
        deadline.resume();
    }
}

void InStream::serveServerRequest() {
    try {
        m_connection->requestHandler().serveRequest(*this);
    } catch (...) {
        // An unanswered server request leaves the server waiting and the
        // reply we wait for behind it: the session is out of step.
        m_connection->close();
        throw;
    }
}

int InStream::readMessageSysio(int expected_sequence_number, int allowed_error) {
    readReply(expected_sequence_number, s_VARNNATIVE, nullptr);
    int status = wire->readSysio() - MessageHeader::s_SYSIO_REPLY_BASE;
    if (status == 0 || status == allowed_error) return status;
    throw CoreException(wire->getWideString());
}

int InStream::readMessageSql(int expected_sequence_number, int /*expected_statement_id*/, int type,
                             int /*allowed_error*/, size_t* data_size) {
    readReply(expected_sequence_number, type, data_size);
    return type == s_BYTE_STREAM ? 0 : wire->readMessageType();
}

int InStream::readMessageGateway(int expected_sequence_number) {
    // Waiting for the next request is idling, which no time-out bounds; a
    // reply is bounded whole.
    std::optional<ReplyDeadline> deadline;
    if (expected_sequence_number >= 0) deadline.emplace(m_connection->getDevice());
    bool isRequest = readMessageInternal(expected_sequence_number, -1, s_GATEWAY, nullptr);
    if (isRequest != (expected_sequence_number == -1)) throw CoreException(ERROR_MESSAGE_INVALID);
    return wire->readMessageType();
}

}  // namespace pantu
