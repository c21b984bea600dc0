// Cursor — runs SQL on the server for the host, one statement at a time:
// checks the host's arguments, pre-parses the text (or takes it from the
// connection's pre-parse cache), prepares it or runs it directly, and sends
// the parameter values. What follows is left to the classes it owns: the
// rows to its ResultSet, procedure calls to its ProcedureCall, a batch's
// answer to its Batch, the host's values to its ParameterWriter, and every
// exchange with the server to its RequestChannel.
//
// One cursor is used by one thread at a time (reading a long value of one
// of its rows uses the cursor too: the content is fetched then). The
// exchanges with the server run under the connection's lock, so the cursors
// of one connection may run in different threads.
#ifndef PANTU_DBAPI_CURSOR_H
#define PANTU_DBAPI_CURSOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbapi/Batch.h"
#include "dbapi/Column.h"
#include "dbapi/ParameterWriter.h"
#include "dbapi/ProcedureCall.h"
#include "dbapi/RequestChannel.h"
#include "dbapi/StatementCache.h"
#include "dbapi/ResultSet.h"
#include "pantucore.h"
#include "sql/PreParseResult.h"

namespace pantu {

class BufferWriter;
class CachedPrepare;
class CachedSQL;
class Connection;
class DataRow;
class ListReader;
class ListWriter;
class ParameterCollection;
class Parser;
class StatementCache;

class Cursor : public CoreObject {
public:
    enum CursorType { DEFAULT = 0, PREPARED = 1, CALLABLE = 2 };
    enum ServerReturnType { NO_RETURN_VALUE = 0, IGNORE_RETURN_VALUE = 1, HAS_RETURN_VALUE = 2, NULL_RETURN_VALUE = 3 };
    // Largest receive buffer made ahead for a stream's announced size.
    static constexpr size_t s_STREAM_RESERVE_LIMIT = size_t(256) << 20;
    // Characters of room for SQL text kept from one statement to the next.
    static constexpr size_t s_KEPT_TEXT_ROOM = size_t(64) << 10;

    // Takes one reference on the connection.
    explicit Cursor(Connection* connection);
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() override;

    // [sql] or [sql, parameters]: the row count (INT64; -1 for a query).
    Variable* execute(const Variable* arguments);
    Variable* directExecute(const Variable* arguments);
    // [sql, sets]: runs the statement once per set in one request. Per set
    // in order: INT64 1 or the set's error text (batch error format), else
    // the update counts; NONE on a fast-insert session without either.
    Variable* executemany(const Variable* arguments);
    // [call text] or [call text, parameters]: runs a stored procedure (a bare
    // procedure name is called with one marker per value given). The
    // values of its parameters after the call (inputs, outputs, return
    // value; NONE when there are none), or BOOL for one that makes several
    // result sets (true: the first is ready to fetch).
    Variable* callproc(const Variable* arguments);
    void addBatch();
    // The next row (the caller owns it), or null when none is left.
    DataRow* fetchone();
    // ARRAY of row value arrays, or NONE when no row is left.
    Variable* fetchmany(const Variable* size);
    Variable* fetchall();
    // [value] or [value, "relative" | "absolute"]: that row, or null.
    DataRow* scroll(const Variable* arguments);
    // The number of columns description() describes (0: no result set).
    size_t columnCount() const;
    // Up to `wanted` rows from the current one on, handed to `sink` value by
    // value; the number handed over (0: none left).
    int64_t fetchInto(RowSink& sink, int64_t wanted);
    Variable* nextset();
    Variable* description();
    int64_t get_rowcount() const;
    void close();
    bool isClosed() const { return closed; }
    void setNamedParamstyle(const Variable* argument);
    // The content of a long value's stream: BYTES (binary) or the text
    // (character, sent as UTF-8); NONE for a NONE identifier or no stream.
    Variable* getStream(const Variable& identifier, bool binary);

    // What tests look at.
    StatementType getStatementType() const { return statementType; }
    int64_t getStatementFeatureOption() const { return statementFeatureOption; }
    bool madeParser() const { return preparser != nullptr; }
    const ParameterCollection* getParameters() const { return parameters.get(); }

private:
    friend class ProcedureCall;

    Connection* connection() const { return m_channel.connection(); }
    Variable* run(const Variable* arguments, CursorType type);
    // [sql] or [sql, parameters]: the text, checked; the values are taken.
    const Variable* takeArguments(const Variable* arguments);
    // [sql, sets]: the text, checked; the sets or their source are taken.
    const Variable* takeBatchArguments(const Variable* arguments);
    // The host's `text` widened into m_hostText, or the kept statement's
    // own copy when it is the same text (not widened anew).
    const std::wstring& readText(const Variable* text);
    void preparse(const std::wstring& sql);
    std::shared_ptr<const CachedSQL> findPreParsed(const StatementCache& cache, const std::wstring& sql) const;
    void updateParameters(const Parser& parser);
    void checkUserCount(int users);
    void checkBatchShape(int users);
    size_t readSourcedSets();
    Variable* runBatch();
    void prepare();
    void prepareNew();
    bool getCachedInfo();
    bool prepareCached(const std::shared_ptr<const CachedPrepare>& entry);
    // A fresh copy of the pre-parse entry's parameters in place of those
    // kept from the last run (which were completed from another statement).
    void restartParameters();
    // The parameters of this run, kept for the next when they are nothing
    // but the two cache entries they were made from.
    void keepParameters();
    void addCachedPrepare();
    // Starts a request that carries the statement's text (prepare, direct
    // query, direct update).
    BufferWriter& openStatementRequest(const unsigned char* type);
    // Sends the request written so far as a new statement, which takes its
    // id here: the reply's status. The caller holds the connection's lock.
    int exchangeNewStatement();
    int exchange(int statement, int callType) { return m_channel.exchange(statement, callType); }
    [[noreturn]] void failWithServerError(int code) { m_channel.failWithServerError(code); }
    void executeSwitcher();
    void executeQuery();
    void executeUpdate();
    // `rerun`: the run again of a direct query whose rows' reply said 404;
    // a second 404 then fails instead of running it once more.
    void sendDirectQueryRequest(bool rerun = false);
    void sendDirectUpdateRequest();
    void preparedQueryExecute();
    void preparedUpdateExecute();
    void query404(bool rerun = false);
    void update404();
    void validateParameters() const;
    void validatePreparedParameters() const;
    void readColumnMetadata(ListReader& in);
    void readParameterMetadata();
    // The markers' values: one set, or every set of a batch (`update`).
    void writeParameters(ListWriter& out, bool update);
    // Its rows are in the reply just read; more come with `fetchType`.
    void startResultSet(const unsigned char* fetchType = nullptr);
    void cleanUp();
    void cleanUpQuery();
    void checkOpen() const;
    int64_t getStreamSize(const Variable& identifier);

    // Declared first: the classes below use it.
    RequestChannel m_channel;
    ParameterWriter m_values;
    ResultSet m_resultSet{m_channel,
                          [this](const Variable& identifier, bool binary) { return getStream(identifier, binary); }};
    Batch m_batch{m_channel};
    ProcedureCall m_call{*this};

    std::unique_ptr<Parser> preparser;
    std::unique_ptr<ParameterCollection> parameters;
    // The pre-parse cache's entry of this statement (null: parsed here) and
    // the prepared one `parameters` are completed from when they are those
    // two entries' alone (null: changed since, or not completed).
    std::shared_ptr<const CachedSQL> m_preparsed;
    std::shared_ptr<const CachedPrepare> m_completedFrom;
    // The prepared-cache entry found last, taken again for the same text.
    StatementCache::Ticket m_preparedTicket;
    // The parameters of the last run made from two cache entries alone: a
    // run of the same entries takes them instead of copying and completing
    // the pre-parse entry's parameters again, and a run of the same host
    // text takes the pre-parse entry without asking the cache. The entries
    // are held, so they are told apart by address.
    struct KeptParameters {
        std::unique_ptr<ParameterCollection> parameters;  // null: taken by the run
        std::shared_ptr<const CachedSQL> preparsed;
        std::shared_ptr<const CachedPrepare> completedFrom;
        std::wstring hostText;  // the text `preparsed` was found under
    } m_kept;
    // The host's SQL text, widened; its room serves every run.
    std::wstring m_hostText;
    // This run's text is m_kept.hostText (the host gave it again), not
    // m_hostText.
    bool m_keptTextAgain = false;
    // sqlText and additionalParameterInfo_buffer hold m_kept.preparsed's
    // (set between runs): a run that finds that entry again copies nothing.
    bool m_textOfKept = false;
    std::unique_ptr<ParameterCollection> execParams;
    std::vector<unsigned char> additionalParameterInfo_buffer;
    StatementType statementType = UPDATE;
    std::wstring sqlText;
    int statementID = 0;
    int64_t statementFeatureOption = 0;
    int64_t maxRowItemCount = 0;
    bool addToServerCache = false;
    SharedColumns columns;  // null: none
    int hasReturnValue = NO_RETURN_VALUE;
    CursorType cursorType = DEFAULT;
    bool closed = false;
    int parameterSets = 0;
    int64_t rowcount = -1;
    int sqlcode = 0;
    bool isBatchUpdate = false;
    bool batchInsertErrorFormat = false;
    // Transaction control or a session setting: its update count means nothing.
    bool m_changesNoRows = false;
};

}  // namespace pantu

#endif
