// ResultSet — the rows of a cursor's current result: the replies they came
// in, fetching more from the server when the rows read so far run out,
// and handing rows out one by one, several at a time or by scrolling.
//
// Rows are never copied out of the replies: the result set keeps the reply
// messages and a row is the offsets of its values in one of them. So that
// fetching a long result does not grow without bound, it keeps the replies
// of the last s_KEPT_REPLY_BYTES bytes of rows (and always the one being
// read): fetching and scrolling reach every row of those; a row further
// back reads as a clear error. Rows handed to the host share their reply,
// and refuse to read once their result set is released. A result none of
// whose rows is still alive lends its row description and last reply buffer
// to the next one, so that a statement run again allocates neither.
//
// A fetch of all the rows reads the replies still to come ahead of making
// the rows, up to s_READ_AHEAD_BYTES (s_READ_AHEAD_REPLIES replies) at a
// time, so that waiting for the server does not break up the making of the
// rows: a process that sleeps between every few hundred rows makes them
// markedly slower (its caches and the allocator's per-processor lists go
// cold while it waits).
//
// The server keeps one open result per statement id: the result holds its
// id busy in the connection's statement cache until its rows have been
// read to the end.
#ifndef PANTU_DBAPI_RESULTSET_H
#define PANTU_DBAPI_RESULTSET_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "convert/TypeConversions.h"
#include "dbapi/Column.h"
#include "dbapi/ResultSetRow.h"
#include "list/ListItem.h"
#include "pantucore.h"

namespace pantu {

class DataRow;
class RequestChannel;
class RowArena;

class ResultSet {
public:
    // Bytes of rows' replies kept behind the one being read.
    static constexpr size_t s_KEPT_REPLY_BYTES = size_t(8) << 20;
    // Bytes and replies a fetch of all the rows reads ahead at most: the
    // replies are only looked at once their rows are made, so a server that
    // sends broken or empty replies while announcing more rows is found out
    // after a few hundred round trips at most.
    static constexpr size_t s_READ_AHEAD_BYTES = size_t(8) << 20;
    static constexpr size_t s_READ_AHEAD_REPLIES = 256;
    // The largest reply buffer and row-start list kept for the next result.
    static constexpr size_t s_SPARE_REPLY_BYTES = size_t(64) << 10;
    static constexpr size_t s_SPARE_ROW_STARTS = 4096;

    // `streamReader` reads the long values of every result's rows (the
    // owning cursor's stream requests).
    ResultSet(RequestChannel& channel, ResultSetRow::StreamReader streamReader)
        : m_channel(channel), m_streamReader(std::move(streamReader)) {}
    ResultSet(const ResultSet&) = delete;
    ResultSet& operator=(const ResultSet&) = delete;

    // The reply just read (in the channel's in stream) holds the first rows,
    // from the reader's position on. More are asked for with `fetchType`
    // (null: the plain fetch).
    void start(const SharedColumns& columns, bool compactRows, size_t maxRowItemCount, int statementID, int sqlcode,
               const unsigned char* fetchType);
    // Releases the rows (those handed out refuse to read) and frees the id.
    void clear();
    bool isOpen() const { return rsRow != nullptr; }
    // Rows of it remain on the server.
    bool rowsPending() const { return rsRow && !fetchDone; }
    int statementID() const { return m_resultStatementID; }
    // Results started on this cursor so far.
    int64_t startedCount() const { return resultSetsCount; }

    // The server keeps one open result per statement id: `id` is marked
    // busy from before the statement can be found in the cache until its
    // result has been read to the end, so that no other cursor runs it
    // under the same id meanwhile and takes its rows.
    void claim(int id);
    // The cache found the statement and marked `id` busy for this cursor.
    void takeBusy(int id);
    // The server holds no more rows for the result: its id is free again.
    void finishResult();

    DataRow* fetchone();
    Variable* fetchmany(const Variable* size);
    Variable* fetchall();
    DataRow* scroll(const Variable* arguments);
    // Up to `wanted` rows from the current one on, handed to `sink` value by
    // value; the number handed over (0: none left).
    int64_t fetchInto(RowSink& sink, int64_t wanted);

private:
    // One reply of the result set and the rows found in it so far.
    struct KeptReply {
        std::shared_ptr<const std::vector<unsigned char>> bytes;
        int end;
        int64_t firstRow;
        std::vector<int> rowStarts;
    };

    // A reply read ahead of its rows, with its status.
    struct AheadReply {
        std::shared_ptr<const std::vector<unsigned char>> bytes;
        int code;
    };
    // Marks the fetch of all the rows for the length of one call.
    class ReadingAll;

    void checkResultSet() const;
    // A copy of the reply just read, to its body's end (into the spare
    // buffer when there is one).
    std::shared_ptr<const std::vector<unsigned char>> channelReply();
    void dropResult();
    void keepReply(std::shared_ptr<const std::vector<unsigned char>> bytes, int firstOffset);
    void fetchMore();
    int askForMore();
    void acceptReply(int code, std::shared_ptr<const std::vector<unsigned char>> bytes);
    void readAhead();
    void dropReadAhead();
    bool waitsForServer() const;
    bool readNextRow();
    int* offsetsForNextRow();
    void bookRowRead(KeptReply& reply, int start, int next);
    bool locateRow(int64_t number, const KeptReply*& reply, int& start);
    DataRow* rowObject(int64_t number);
    // Row `number` as an ARRAY of its values made by RowBlock on a page of
    // `arena`: to be stored in a row list or freed with RowBlock::discard();
    // null past the end.
    Variable* rowValues(int64_t number, RowArena& arena);
    // The next row not read yet, when the reply being read holds it: its
    // elements read once, indexing the row and filling its values in one
    // pass (rowValues reads a row's headers twice). Null otherwise.
    Variable* nextUnreadRowValues(RowArena& arena);
    Variable* nextRowsValues(int64_t wanted);

    RequestChannel& m_channel;
    const ResultSetRow::StreamReader m_streamReader;
    // The result's own statement id and status, so that a later statement
    // that is not a query leaves it readable as it was.
    std::shared_ptr<ResultSetRow> rsRow;
    std::deque<KeptReply> m_replies;
    size_t m_keptBytes = 0;
    // Replies read ahead and not yet reached; a failure met reading them,
    // raised where the reply after the last one read ahead would be read.
    std::deque<AheadReply> m_ahead;
    size_t m_aheadBytes = 0;
    std::exception_ptr m_aheadFailure;
    bool m_readingAll = false;
    // Some column's values are streams read from the server as rows are made.
    bool m_streamedColumns = false;
    int m_resultStatementID = 0;
    int m_resultSqlcode = 0;
    // The request that fetches more rows of the result (null: the plain one).
    const unsigned char* m_resultFetch = nullptr;
    bool fetchDone = false;
    int m_readOffset = 0;
    int64_t m_rowsRead = 0;
    int64_t cursorPtr = 0;
    int64_t resultSetsCount = 0;
    int m_busyStatementID = -1;
    // What the last result left that nothing else held (see dropResult).
    std::shared_ptr<ResultSetRow> m_spareRow;
    std::shared_ptr<std::vector<unsigned char>> m_spareReply;
    std::vector<int> m_spareRowStarts;
    // Offsets of the row read last, so it is not indexed twice.
    std::vector<int> m_lastOffsets;
    int m_lastRowEnd = 0;
    int64_t m_lastRow = -1;
    // What DataRow::rowTextBound adds to a row's bytes for the result's columns.
    size_t m_datedTextRoom = 0;
    // The month of the date read last, so that dates of one month are
    // written without the calendar arithmetic.
    TypeConversions::DateMonth m_dateMonth;
};

}  // namespace pantu

#endif
