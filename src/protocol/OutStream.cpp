#include "protocol/OutStream.h"

#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/LogFileStream.h"

namespace pantu {

OutStream::OutStream(Connection* connection)
    : wire(new BufferWriter(connection->information().locale, connection->information().compactDouble)),
      m_connection(connection) {}

OutStream::~OutStream() { delete wire; }

void OutStream::send(int sequenceNumber) {
    wire->writeDataLength();
    wire->writeSequenceNumber(sequenceNumber);
    m_connection->send(wire->getMessageBuffer(), wire->messageSize());
    LogFileStream* log = m_connection->getLogger();
    if (log != nullptr && log->isOpen()) {
        const std::wstring& job = m_connection->information().serverJobNum;
        log->logHeader(wire->getMessageBuffer(), SENT, job.c_str(), m_connection->getDeviceID());
        if (wire->dataSize() > 0) log->logMessage(wire->getDataBuffer(), wire->dataSize());
    }
    wire->reset();
}

}  // namespace pantu
