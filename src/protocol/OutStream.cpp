/*
 * Sends one request from the BufferWriter the stream owns and traces it when the connection's log
 * is open. send completes the header, hands header and body to the connection in one call, logs
 * both, then resets the writer. withoutSecrets builds the body copy that the trace shows, with
 * each secret range replaced by a fixed 5-byte element.
 */
#include "protocol/OutStream.h"

#include <iterator>

#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/LogFileStream.h"

namespace pantu {

// The writer is built from the connection's locale and compact-double settings.
OutStream::OutStream(Connection* connection)
    : wire(new BufferWriter(connection->information().locale, connection->information().compactDouble)),
      m_connection(connection) {}

OutStream::~OutStream() { delete wire; }

void OutStream::send(int sequenceNumber, const Secrets& secrets) {
    wire->writeDataLength();
    wire->writeSequenceNumber(sequenceNumber);
    m_connection->send(wire->getMessageBuffer(), wire->messageSize());
    LogFileStream* log = m_connection->getLogger();
    if (log != nullptr && log->isOpen()) {
        const std::wstring& job = m_connection->information().serverJobNum;
        log->logHeader(wire->getMessageBuffer(), SENT, job.c_str(), m_connection->getDeviceID());
        // With secrets the masked copy is logged; without them an empty body is not logged at all.
        if (!secrets.empty()) {
            const std::vector<unsigned char> shown = withoutSecrets(wire->getDataBuffer(), wire->dataSize(), secrets);
            log->logMessage(shown.data(), shown.size());
        } else if (wire->dataSize() > 0) {
            log->logMessage(wire->getDataBuffer(), wire->dataSize());
        }
    }
    // Reached only when the send and trace did not throw.
    wire->reset();
}

std::vector<unsigned char> OutStream::withoutSecrets(const unsigned char* body, int length, const Secrets& secrets) {
    // An element of three 8-bit characters: its length (5), its type (1), "***".
    static const unsigned char kMasked[] = {5, 1, '*', '*', '*'};
    std::vector<unsigned char> shown;
    int at = 0;
    for (const auto& [start, end] : secrets) {
        // Ranges must come in ascending, non-overlapping order: one that starts before the
        // previous end, is reversed or runs past the body is skipped, and its bytes stay visible.
        if (start < at || end < start || end > length) continue;  // not a range of this body
        shown.insert(shown.end(), body + at, body + start);
        shown.insert(shown.end(), std::begin(kMasked), std::end(kMasked));
        at = end;
    }
    // Example: a 10-byte body with secret [2, 6) gives bytes 0-1, the 5 masked bytes, then bytes
    // 6-9: 11 bytes in all.
    shown.insert(shown.end(), body + at, body + length);
    return shown;
}

}  // namespace pantu
