#include "dbapi/ResultSet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "core/CoreException.h"
#include "core/RowArena.h"
#include "core/RowBlock.h"
#include "dbapi/DataRow.h"
#include "dbapi/ParameterWriter.h"
#include "dbapi/ReplyStatus.h"
#include "dbapi/RequestChannel.h"
#include "dbapi/RowVisitor.h"
#include "dbapi/SqlTypeCodes.h"
#include "dbapi/StatementCache.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/MessageHeader.h"

namespace pantu {

using namespace reply;

namespace {
constexpr int BODY_OFFSET = MessageHeader::s_HEADER_SIZE;

// The rows of one fetch, gathered in one block grown by std::realloc: a
// large block grows by moving its pages, not by copying them, and becomes
// the row list's entries as it is, so a million rows never hold their
// pointers twice. Rows not handed over in a list are freed with it.
class GatheredRows {
public:
    explicit GatheredRows(int64_t wanted)
        : m_first(wanted < 1 ? 1 : wanted < 256 ? static_cast<size_t>(wanted) : 256) {}
    ~GatheredRows() {
        for (size_t i = 0; i < m_count; ++i) RowBlock::discard(m_rows[i]);
        std::free(m_rows);
    }
    GatheredRows(const GatheredRows&) = delete;
    GatheredRows& operator=(const GatheredRows&) = delete;

    size_t size() const { return m_count; }
    // Takes `row` (freed here when it cannot be stored).
    void push(Variable* row) {
        if (m_count == m_capacity) {
            try {
                grow();
            } catch (...) {
                RowBlock::discard(row);
                throw;
            }
        }
        m_rows[m_count++] = row;
    }
    // The rows in a row list, now the caller's.
    Variable* list() {
        if (m_count < m_capacity) {
            // Giving back the room not used (a failure keeps the larger block).
            if (void* fitted = std::realloc(m_rows, m_count * sizeof(Variable*))) {
                m_rows = static_cast<Variable**>(fitted);
                m_capacity = m_count;
            }
        }
        Variable* made = RowBlock::newRowList(m_rows, m_count);
        m_rows = nullptr;
        m_count = m_capacity = 0;
        return made;
    }

private:
    void grow() {
        const size_t capacity = m_capacity == 0 ? m_first : 2 * m_capacity;
        if (capacity > SIZE_MAX / 2 / sizeof(Variable*)) throw std::bad_alloc();
        void* grown = std::realloc(m_rows, capacity * sizeof(Variable*));
        if (grown == nullptr) throw std::bad_alloc();
        m_rows = static_cast<Variable**>(grown);
        m_capacity = capacity;
    }

    const size_t m_first;
    Variable** m_rows = nullptr;
    size_t m_count = 0;
    size_t m_capacity = 0;
};
}  // namespace

void ResultSet::start(const SharedColumns& columns, bool compactRows, size_t maxRowItemCount, int statementID,
                      int sqlcode, const unsigned char* fetchType) {
    // The statement's id was claimed when it was prepared or found cached.
    dropResult();
    m_keptBytes = 0;
    dropReadAhead();
    const VARNLocale locale = m_channel.connection()->information().locale;
    if (m_spareRow && m_spareRow->describes(columns, compactRows, maxRowItemCount, locale)) {
        // Made here, so it reads streams with m_streamReader already.
        rsRow = std::move(m_spareRow);
    } else {
        m_spareRow.reset();
        rsRow = std::shared_ptr<ResultSetRow>(new ResultSetRow(columns, compactRows, maxRowItemCount, locale),
                                              [](ResultSetRow* row) { row->decrement_reference_count(); });
        m_datedTextRoom = DataRow::rowTextBound(*rsRow, 0);
        rsRow->setStreamReader(m_streamReader);
    }
    m_lastOffsets.assign(std::max<size_t>(rsRow->columnCount(), 1), -1);
    m_streamedColumns = rsRow->readsStreams() && rsRow->hasLongColumns();
    m_resultStatementID = statementID;
    m_resultSqlcode = sqlcode;
    m_resultFetch = fetchType;
    fetchDone = sqlcode == SQLCODE_NO_MORE_ROWS;
    cursorPtr = 0;
    m_rowsRead = 0;
    m_lastRow = -1;
    ++resultSetsCount;
    keepReply(channelReply(), m_channel.readerOffset());
    if (fetchDone) finishResult();
}

void ResultSet::clear() {
    finishResult();
    dropResult();
    m_keptBytes = 0;
    dropReadAhead();
    cursorPtr = 0;
    m_rowsRead = 0;
    m_readOffset = 0;
    m_lastRow = -1;
    fetchDone = false;
}

// Drops the result's rows and replies. When no row handed out holds them,
// what the result leaves is kept for the next one instead of freed, so that
// a statement run again allocates none of it: the row description, when the
// next result has the same columns, and the last reply's buffer and row
// starts. A result a row still holds is released: that row refuses to read.
void ResultSet::dropResult() {
    // Rows are the only holders of a result outside the cursor; the count of
    // those alive orders their reads before the reuse.
    const bool unheld = rsRow && rsRow->holdsNoRow();
    if (!m_replies.empty()) {
        KeptReply& last = m_replies.back();
        if (unheld && last.bytes.use_count() == 1 && last.bytes->capacity() <= s_SPARE_REPLY_BYTES)
            m_spareReply = std::const_pointer_cast<std::vector<unsigned char>>(std::move(last.bytes));
        if (last.rowStarts.capacity() <= s_SPARE_ROW_STARTS) {
            m_spareRowStarts = std::move(last.rowStarts);
            m_spareRowStarts.clear();
        }
        m_replies.clear();
    }
    if (!rsRow) return;
    if (unheld && rsRow.use_count() == 1 && rsRow->soleReference()) {
        m_spareRow = std::move(rsRow);
    } else {
        rsRow->release();
        rsRow.reset();
    }
}

void ResultSet::claim(int id) {
    finishResult();
    StatementCache::of(*m_channel.connection()).markBusy(id);
    m_busyStatementID = id;
}

void ResultSet::takeBusy(int id) {
    finishResult();
    m_busyStatementID = id;
}

std::shared_ptr<const std::vector<unsigned char>> ResultSet::channelReply() {
    const unsigned char* wire = m_channel.in().getBuffer();
    const size_t end = static_cast<size_t>(m_channel.bodyEnd());
    if (m_spareReply) {
        std::shared_ptr<std::vector<unsigned char>> reused = std::move(m_spareReply);
        reused->assign(wire, wire + end);
        return reused;
    }
    return std::make_shared<std::vector<unsigned char>>(wire, wire + end);
}

void ResultSet::keepReply(std::shared_ptr<const std::vector<unsigned char>> bytes, int firstOffset) {
    const size_t size = bytes->size();
    m_replies.push_back(KeptReply{std::move(bytes), static_cast<int>(size), m_rowsRead, std::move(m_spareRowStarts)});
    m_spareRowStarts.clear();
    m_readOffset = firstOffset;
    m_keptBytes += size;
    // Replies further back than the kept bytes go; the one being read stays.
    while (m_replies.size() > 1 && m_keptBytes - m_replies.back().bytes->size() > s_KEPT_REPLY_BYTES) {
        m_keptBytes -= m_replies.front().bytes->size();
        m_replies.pop_front();
    }
}

// The server holds no more rows for the result: its statement id is free
// for other cursors again.
void ResultSet::finishResult() {
    if (m_busyStatementID >= 0 && m_channel.connection() != nullptr)
        StatementCache::of(*m_channel.connection()).markIdle(m_busyStatementID);
    m_busyStatementID = -1;
}

class ResultSet::ReadingAll {
public:
    ReadingAll(ResultSet& result, bool all) : m_result(result), m_was(result.m_readingAll) { result.m_readingAll = all; }
    ~ReadingAll() { m_result.m_readingAll = m_was; }
    ReadingAll(const ReadingAll&) = delete;
    ReadingAll& operator=(const ReadingAll&) = delete;

private:
    ResultSet& m_result;
    bool m_was;
};

void ResultSet::fetchMore() {
    // A stream is read from the server as its row is made: the requests for
    // it keep their place between the fetches.
    if (m_ahead.empty() && !m_aheadFailure && m_readingAll && !m_streamedColumns) readAhead();
    if (!m_ahead.empty()) {
        AheadReply next = std::move(m_ahead.front());
        m_ahead.pop_front();
        m_aheadBytes -= next.bytes->size();
        acceptReply(next.code, std::move(next.bytes));
        return;
    }
    if (m_aheadFailure) std::rethrow_exception(std::exchange(m_aheadFailure, nullptr));
    const int code = askForMore();
    acceptReply(code, channelReply());
}

// Sends the request for the result's next rows and reads its reply; the
// status, once it is not a failure.
int ResultSet::askForMore() {
    if (!m_channel.connectionOpen()) throw CoreException("Connection not open");
    Lock hold(m_channel.connection()->getLock());
    m_channel.open(m_resultFetch != nullptr ? m_resultFetch : SQL_FETCH_DATA);
    const int code = m_channel.exchange(m_resultStatementID, InStream::s_SEND_DATA);
    // A procedure's rows the server no longer holds cannot be asked for
    // again by running the call a second time (it may change data). Its id
    // holds nothing more for other cursors to wait for.
    if (code == SQLCODE_STATEMENT_FORGOTTEN && m_resultFetch != nullptr) {
        finishResult();
        throw CoreException("Unable to fetch more data");
    }
    if (isFailure(code)) m_channel.failWithServerError(code);
    return code;
}

void ResultSet::acceptReply(int code, std::shared_ptr<const std::vector<unsigned char>> bytes) {
    m_resultSqlcode = code;
    if (code == SQLCODE_NO_MORE_ROWS) {
        fetchDone = true;
        finishResult();
    }
    keepReply(std::move(bytes), BODY_OFFSET);
}

// Reads the replies still to come, up to s_READ_AHEAD_BYTES and
// s_READ_AHEAD_REPLIES, before their rows are made. They are taken in order
// as the rows run out, exactly as if each had been asked for then; a failure
// on the way is raised once the replies before it are used up.
void ResultSet::readAhead() {
    int code = m_resultSqlcode;
    try {
        while (code == SQLCODE_OK && m_aheadBytes < s_READ_AHEAD_BYTES && m_ahead.size() < s_READ_AHEAD_REPLIES) {
            code = askForMore();
            std::shared_ptr<const std::vector<unsigned char>> bytes = channelReply();
            m_aheadBytes += bytes->size();
            m_ahead.push_back(AheadReply{std::move(bytes), code});
        }
    } catch (...) {
        m_aheadFailure = std::current_exception();
    }
}

void ResultSet::dropReadAhead() {
    if (m_ahead.empty() && !m_aheadFailure) return;  // nearly always: only a fetch of every row reads ahead
    m_ahead.clear();
    m_aheadBytes = 0;
    m_aheadFailure = nullptr;
}

bool ResultSet::readNextRow() {
    for (;;) {
        KeptReply& reply = m_replies.back();
        if (m_readOffset < reply.end) {
            const int start = m_readOffset;
            unsigned char* bytes = const_cast<unsigned char*>(reply.bytes->data());
            // A row of the column layout is stepped by its elements' length
            // bytes, as the fetches step it; the rows of the other layout
            // are one list each.
            const int next = rsRow->isFastSelect()
                                 ? rsRow->indexRow(bytes, start, reply.end, offsetsForNextRow())
                                 : DataRow::stepRow(rsRow->columnCount(), bytes, start, reply.end, offsetsForNextRow());
            bookRowRead(reply, start, next);
            return true;
        }
        if (fetchDone || m_resultSqlcode != SQLCODE_OK) {
            finishResult();
            return false;
        }
        fetchMore();
    }
}

// Finds row `number` (0-based), reading forward as far as needed. False
// when the result has fewer rows.
bool ResultSet::locateRow(int64_t number, const KeptReply*& reply, int& start) {
    if (number < 0) return false;
    while (m_rowsRead <= number)
        if (!readNextRow()) return false;
    for (auto it = m_replies.rbegin(); it != m_replies.rend(); ++it) {
        if (it->firstRow <= number) {
            const int64_t at = number - it->firstRow;
            if (at >= static_cast<int64_t>(it->rowStarts.size())) break;
            reply = &*it;
            start = it->rowStarts[static_cast<size_t>(at)];
            return true;
        }
    }
    throw CoreException("Row " + std::to_string(number + 1) +
                        " is no longer kept: the cursor keeps the rows of its last " +
                        std::to_string(s_KEPT_REPLY_BYTES >> 20) + " MiB of replies");
}

DataRow* ResultSet::rowObject(int64_t number) {
    const KeptReply* reply = nullptr;
    int start = 0;
    if (!locateRow(number, reply, start)) return nullptr;
    const size_t columns = rsRow->columnCount();
    if (number == m_lastRow) return new DataRow(rsRow, reply->bytes, m_lastOffsets.data(), columns);
    std::vector<int> scratch(std::max<size_t>(columns, 1));
    rsRow->indexRow(const_cast<unsigned char*>(reply->bytes->data()), start, reply->end, scratch.data());
    return new DataRow(rsRow, reply->bytes, scratch.data(), columns);
}

Variable* ResultSet::rowValues(int64_t number, RowArena& arena) {
    const KeptReply* reply = nullptr;
    int start = 0;
    if (!locateRow(number, reply, start)) return nullptr;
    const int* offsets = m_lastOffsets.data();
    int rowEnd = m_lastRowEnd;
    std::vector<int> scratch;
    if (number != m_lastRow) {
        scratch.assign(std::max<size_t>(rsRow->columnCount(), 1), -1);
        rowEnd = rsRow->indexRow(const_cast<unsigned char*>(reply->bytes->data()), start, reply->end, scratch.data());
        offsets = scratch.data();
    }
    const int64_t* types = rsRow->types();
    const size_t n = rsRow->columnCount();
    // The row's values and their short text side by side on the fetch's page.
    const unsigned char* bytes = reply->bytes->data();
    RowBlock row(arena, n, DataRow::rowTextBound(*rsRow, rowEnd - start));
    for (size_t i = 0; i < n; ++i) DataRow::readColumnInto(row, i, *rsRow, bytes, reply->end, offsets[i], types[i]);
    return row.release();
}

// The room the next row read forward is indexed into: from here on it no
// longer describes the row read before, even when the indexing fails part way.
int* ResultSet::offsetsForNextRow() {
    m_lastRow = -1;
    return m_lastOffsets.data();
}

// The row of `reply` from `start` to `next`, just indexed into m_lastOffsets,
// becomes the last row read; its start is kept first, so that a failure to
// keep it leaves the reading where it was.
void ResultSet::bookRowRead(KeptReply& reply, int start, int next) {
    reply.rowStarts.push_back(start);
    m_readOffset = next;
    m_lastRowEnd = next;
    m_lastRow = m_rowsRead++;
}

Variable* ResultSet::nextUnreadRowValues(RowArena& arena) {
    if (cursorPtr != m_rowsRead || rsRow->isFastSelect()) return nullptr;
    KeptReply& reply = m_replies.back();
    const int start = m_readOffset;
    if (start >= reply.end) return nullptr;
    int next = start;
    Variable* row = DataRow::readRowInPlace(arena, *rsRow, reply.bytes->data(), start, reply.end,
                                            offsetsForNextRow(), m_dateMonth, m_datedTextRoom, next);
    try {
        bookRowRead(reply, start, next);
    } catch (...) {
        RowBlock::discard(row);
        throw;
    }
    return row;
}

void ResultSet::checkResultSet() const {
    if (!rsRow || m_replies.empty())
        throw CoreException(
            "Either execute has not yet been called, or the previous call of execute did not return a result set");
}

DataRow* ResultSet::fetchone() {
    checkResultSet();
    DataRow* row = rowObject(cursorPtr);
    if (row != nullptr) ++cursorPtr;
    return row;
}

Variable* ResultSet::fetchmany(const Variable* size) {
    checkResultSet();
    if (size == nullptr) throw CoreException(NULL_POINTER);
    const int64_t wanted = size->get_type() == Variable::INT64 ? size->get_int64() : size->convert_to_int64();
    return nextRowsValues(wanted);
}

Variable* ResultSet::fetchall() {
    checkResultSet();
    ReadingAll all(*this, true);
    return nextRowsValues(INT64_MAX);
}

// Up to `wanted` rows from the current one on, each as an array of its values;
// NONE when no row is left. A failure part way drops the rows already made.
Variable* ResultSet::nextRowsValues(int64_t wanted) {
    GatheredRows rows(wanted);
    RowArena arena;
    while (static_cast<int64_t>(rows.size()) < wanted) {
        Variable* values = nextUnreadRowValues(arena);
        if (values == nullptr) values = rowValues(cursorPtr, arena);
        if (values == nullptr) break;
        rows.push(values);
        ++cursorPtr;
    }
    if (rows.size() == 0) return Variable::new_none();
    return rows.list();
}

// ---- rows handed to a host's sink (FETCH_INTO) ---------------------------------------------------

// The rows are read as rowValues reads them, each handed to the sink instead
// of made into Variables; a row read forward is indexed and handed over in
// one pass over its elements. Only reading more replies waits for the
// server: the sink is told around it.
// Reading the row at the cursor would ask the server for more rows.
bool ResultSet::waitsForServer() const {
    return cursorPtr >= m_rowsRead && m_readOffset >= m_replies.back().end && m_ahead.empty() && !m_aheadFailure &&
           !fetchDone && m_resultSqlcode == SQLCODE_OK;
}

int64_t ResultSet::fetchInto(RowSink& sink, int64_t wanted) {
    checkResultSet();
    ReadingAll all(*this, wanted == INT64_MAX);
    RowVisitor visitor(sink, *rsRow);
    int64_t handed = 0;
    while (handed < wanted) {
        if (cursorPtr == m_rowsRead && !rsRow->isFastSelect() && m_readOffset < m_replies.back().end) {
            // The rows of the reply being read, one after the other.
            KeptReply& reply = m_replies.back();
            const unsigned char* bytes = reply.bytes->data();
            const int end = reply.end;
            while (handed < wanted && m_readOffset < end) {
                const int start = m_readOffset;
                bookRowRead(reply, start, visitor.index(bytes, start, end, offsetsForNextRow()));
                if (!visitor.handIndexed(m_lastOffsets.data()))
                    throw CoreException("The host's row sink stopped the fetch");
                ++cursorPtr;
                ++handed;
            }
            continue;
        }
        const KeptReply* reply = nullptr;
        int start = 0;
        const bool inHand = !waitsForServer();
        bool found;
        if (inHand) {
            found = locateRow(cursorPtr, reply, start);
        } else {
            sink.waiting();
            try {
                found = locateRow(cursorPtr, reply, start);
            } catch (...) {
                sink.resumed();
                throw;
            }
            sink.resumed();
        }
        if (!found) break;
        const int* offsets = m_lastOffsets.data();
        std::vector<int> scratch;
        if (cursorPtr != m_lastRow) {
            scratch.assign(std::max<size_t>(rsRow->columnCount(), 1), -1);
            rsRow->indexRow(const_cast<unsigned char*>(reply->bytes->data()), start, reply->end, scratch.data());
            offsets = scratch.data();
        }
        if (!visitor.visit(reply->bytes->data(), reply->end, offsets))
            throw CoreException("The host's row sink stopped the fetch");
        ++cursorPtr;
        ++handed;
    }
    return handed;
}

DataRow* ResultSet::scroll(const Variable* arguments) {
    if (arguments == nullptr || arguments->get_type() != Variable::ARRAY || arguments->get_length() < 1 ||
        arguments->get_length() > 2)
        throw CoreException("Incorrect number of arguments");
    const Variable* value = arguments->get_array_item(0);
    if (value == nullptr || value->get_type() != Variable::INT64)
        throw CoreException("Unsupported argument type for 'value', only 'int' accepted");
    bool absolute = false;
    if (arguments->get_length() == 2) {
        const Variable* mode = arguments->get_array_item(1);
        if (mode != nullptr && !mode->is_none() && !mode->is_empty_string()) {
            const std::wstring text = mode->is_string() ? ParameterWriter::widened(mode) : std::wstring();
            if (text == L"absolute") absolute = true;
            else if (text != L"relative")
                throw CoreException("This mode is not supported - use 'relative' or 'absolute'");
        }
    }
    const int64_t v = value->get_int64();
    if (absolute && v < 0) throw CoreException("Negative values with absolute scrolling are not allowed.");
    checkResultSet();
    int64_t target = absolute ? v - 1 : cursorPtr - 1 + v;
    if (!absolute && v < 0 && target < 0) {
        // Counting back past the first row wraps to the end of the result.
        while (readNextRow()) {
        }
        target += m_rowsRead;
    }
    if (target < 0) return nullptr;
    DataRow* row = rowObject(target);
    if (row != nullptr) cursorPtr = target + 1;
    else if (absolute || v >= 0) cursorPtr = m_rowsRead;
    return row;
}

}  // namespace pantu
