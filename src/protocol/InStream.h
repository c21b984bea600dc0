// InStream — receives the next message into its BufferReader: joins chunks,
// checks the sequence number, recognises requests the server initiates and
// hands them to the thread's RequestHandler, and reports server errors.
#ifndef PANTU_PROTOCOL_INSTREAM_H
#define PANTU_PROTOCOL_INSTREAM_H

#include <cstddef>
#include <memory>

namespace pantu {

class BufferReader;
class Connection;
class LogFileStream;

class InStream {
public:
    // Kinds of read; only s_BYTE_STREAM and s_GATEWAY change how a message is read.
    static constexpr int s_SEND_DATA = 0;
    static constexpr int s_BYTE_STREAM = 1;
    static constexpr int s_FETCH_DATA = 2;
    static constexpr int s_OOB_FETCH = 3;
    static constexpr int s_GATEWAY = 4;
    static constexpr int s_VARNNATIVE = 5;

    explicit InStream(Connection* connection);
    ~InStream();
    InStream(const InStream&) = delete;
    InStream& operator=(const InStream&) = delete;

    // One complete message (all chunks) into `wire`. False: the expected
    // reply; true: a request the server initiated.
    bool readMessageInternal(int expected_sequence_number, int expected_statement_id, int call_type,
                             size_t* data_size);
    // Reply to a sysio request: its status (0 or `allowed_error`).
    int readMessageSysio(int expected_sequence_number, int allowed_error);
    // Reply to an SQL request: the raw message type (0 for a stream reply).
    int readMessageSql(int expected_sequence_number, int expected_statement_id, int type, int allowed_error,
                       size_t* data_size);
    // Reply (expected ≥ 0) or next server request (−1): its message type.
    int readMessageGateway(int expected_sequence_number);

    // Body size of the last message read.
    size_t lastDataSize() const { return m_lastDataSize; }

    // Exchanges this stream's reader with `other`'s: a handler serves a
    // server request from the buffer it arrived in, and swaps back when done.
    void swapReaders(InStream& other);

    // The reader of the current message: a view of the reader this stream
    // owns (m_reader), never to be deleted or reassigned by users.
    BufferReader* wire;

private:
    bool isHeaderInitializedFromVarn(int call_type) const;
    void failOnSequence(int expected_sequence_number);
    void serveServerRequest();
    bool receiveMessage(int expected_sequence_number, int expected_statement_id, int call_type, size_t* data_size);
    // Appends `length` body bytes at body offset `received`, growing the
    // reader's buffer geometrically as they arrive; returns the new total.
    size_t receiveAppended(size_t received, size_t length, LogFileStream* log);
    // Reads and, while the server sends requests of its own, serves them.
    void readReply(int expected_sequence_number, int call_type, size_t* data_size);

    std::unique_ptr<BufferReader> m_reader;
    Connection* m_connection;
    size_t m_lastDataSize = 0;
};

}  // namespace pantu

#endif
