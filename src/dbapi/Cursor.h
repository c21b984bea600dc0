// Cursor — runs SQL on the server for the host, one statement at a time:
// checks the host's arguments, pre-parses the text (or takes it from the
// connection's pre-parse cache), prepares it or runs it directly, binds and
// sends the parameter values, and reads the result rows reply by reply.
//
// Rows are never copied out of the replies: the cursor keeps the reply
// messages of its result set and a row is the offsets of its values in one
// of them. So that fetching a long result does not grow without bound, the
// cursor keeps the replies of the last s_KEPT_REPLY_BYTES bytes of rows (and
// always the one being read): fetching and scrolling reach every row of
// those; a row further back reads as a clear error. Rows handed to the host
// share their reply, and refuse to read once their result set is released.
//
// One cursor is used by one thread at a time (reading a long value of one
// of its rows uses the cursor too: the content is fetched then). The
// exchanges with the server run under the connection's lock, so the cursors
// of one connection may run in different threads.
#ifndef PANTU_DBAPI_CURSOR_H
#define PANTU_DBAPI_CURSOR_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbapi/Column.h"
#include "pantucore.h"
#include "sql/PreParseResult.h"

namespace pantu {

class CachedPrepare;
class Connection;
class DataRow;
class InStream;
class ListReader;
class ListWriter;
class OutStream;
class Parameter;
class ParameterCollection;
class Parser;
class ResultSetRow;
class RowArena;
class SourcedSets;

class Cursor : public CoreObject {
public:
    enum CursorType { DEFAULT = 0, PREPARED = 1, CALLABLE = 2 };
    enum ServerReturnType { NO_RETURN_VALUE = 0, IGNORE_RETURN_VALUE = 1, HAS_RETURN_VALUE = 2, NULL_RETURN_VALUE = 3 };
    static constexpr int FLAG_STATEMENT_CACHED = 1;
    static constexpr int FLAG_SHARDED_INSERT = 2;
    static constexpr int FLAG_BATCH_INSERT_ERRORS = 4;
    // Bytes of rows' replies kept behind the one being read.
    static constexpr size_t s_KEPT_REPLY_BYTES = size_t(8) << 20;
    // Largest receive buffer made ahead for a stream's announced size.
    static constexpr size_t s_STREAM_RESERVE_LIMIT = size_t(256) << 20;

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
    const std::wstring& getSqlText() const { return sqlText; }
    int getStatementID() const { return statementID; }
    int64_t getStatementFeatureOption() const { return statementFeatureOption; }
    bool madeParser() const { return preparser != nullptr; }
    const ParameterCollection* getParameters() const { return parameters.get(); }
    const std::vector<int64_t>& getBatchUpdateCount() const { return batchUpdateCount; }
    const std::vector<std::wstring>& getBatchUpdateErrorMessages() const { return batchUpdateErrorMessages; }

private:
    // One reply of the result set and the rows found in it so far.
    struct KeptReply {
        std::shared_ptr<const std::vector<unsigned char>> bytes;
        int end;
        int64_t firstRow;
        std::vector<int> rowStarts;
    };

    Variable* run(const Variable* arguments, CursorType type);
    void takeArguments(const Variable* arguments, std::wstring& sql);
    void preparse(const std::wstring& sql);
    void checkArguments();
    void updateParameters(const Parser& parser);
    void checkUserCount();
    void checkBatchShape();
    void takeBatchArguments(const Variable* arguments, std::wstring& sql);
    size_t readSourcedSets();
    Variable* runBatch();
    Variable* readBatchReply();
    Variable* readBatchErrors();
    Variable* readBatchCounts();
    Variable* readSingleBatchCount();
    [[noreturn]] void failBatchWithServerError(int code);

    // Stored procedures.
    void markOutputParameters();
    std::wstring callText(const std::wstring& text) const;
    // True when a procedure with several result sets has its first ready.
    bool runProcedure();
    // The call found in the connection's cache, else prepared with "SP".
    void prepareCall();
    void prepareStoredProcedure();
    bool prepareCachedCall(const CachedPrepare& entry);
    // Keeps the call just described (its description read from `in`,
    // from `start` up to the reader's position) in the connection's cache.
    void addCachedCall(const ListReader& in, int start);
    // The call's statement id is busy until finishCall; then only while
    // rows of its result set remain to be read.
    void holdCall(int id);
    void releaseCall();
    void finishCall();
    // Runs `call` (which answers the host's result) as one procedure call:
    // finishCall follows however it ends.
    template <class Call>
    Variable* asOneCall(Call call) {
        Variable* result = nullptr;
        try {
            result = call();
        } catch (...) {
            finishCall();
            throw;
        }
        finishCall();
        return result;
    }
    void processStoredProcedureMetaData(ListReader& in);
    bool storedProcedureParameterInfo(ListReader& in, bool serverHasReturn);
    void readProcedureParameterData(ListReader& in, int64_t count);
    // EXEC texts: the arguments written in the text, bound to the
    // procedure's parameters by position and by @name.
    void bindExecParameters();
    Parameter* execTarget(const Parameter& argument, size_t& position, bool& named, size_t from);
    const Variable* execHostValue(const Parameter& argument, size_t& walk) const;
    size_t execHostSlots() const;
    void writeStoredProcedureParameters(ListWriter& out);
    void writeProcedureBatch(ListWriter& out, size_t from);
    size_t returnMarkerValues(size_t from) const;
    void writeProcedureValue(ListWriter& out, const Parameter* p, size_t& walk);
    void storedProcedureUpdate();
    void storedProcedureQuery();
    void readOutputsThenRows();
    void readProcedureRows();
    void skipSecondReply();
    bool executeMultipleResultSets(bool rerun = true);
    // The server forgot the prepared call: it is run again by direct
    // execution ("DS") under a new statement id.
    bool directExecuteStoredProcedure();
    bool batchOfCalls() const { return isBatchUpdate && parameterSets > 1; }
    Variable* runProcedureBatch();
    Variable* runPreparedProcedureBatch();
    void getOutputParameters();
    Variable* processReturnValues();
    Variable* outputValue(size_t index, const class Parameter& parameter);
    int procedureExchange(const unsigned char* type, int leadingZeros);
    void getResultSet(const Variable& value);
    void prepare();
    void prepareNew();
    bool getCachedInfo();
    bool prepareCached(const CachedPrepare& entry);
    void addCachedPrepare();
    void executeSwitcher();
    void executeQuery();
    void executeUpdate();
    void sendDirectQueryRequest();
    void sendDirectUpdateRequest();
    void preparedQueryExecute();
    void preparedUpdateExecute();
    void query404();
    void update404();
    void validateParameters() const;
    void validatePreparedParameters() const;
    void readColumnMetadata(ListReader& in);
    void readParameterMetadata();
    [[noreturn]] void failWithServerError(int code);
    std::wstring getErrorInfo(int code);
    int exchange(const unsigned char* type, int statement, int callType, bool newStatement);
    void writeParameters(ListWriter& out, bool update);
    bool writeMarkerOwnValue(ListWriter& out, const Parameter* p);
    void writeValue(ListWriter& out, const Variable* value, bool emptyBytesAsEmptyString);
    const Variable* positionalValue(size_t& walk) const;
    const Variable* batchValue(size_t set, size_t marker) const;
    const Variable* namedValueIn(size_t set, const std::wstring& name) const;
    void writeBatchParameters(ListWriter& out);
    const Variable* namedValue(const std::wstring& name) const;
    void cleanUp();
    void cleanUpQuery();
    void checkOpen() const;
    void checkResultSet() const;
    int64_t getStreamSize(const Variable& identifier);

    // Result set.
    void startResultSet();
    void appendReply(int firstOffset);
    void fetchMore();
    bool readNextRow();
    bool locateRow(int64_t number, const KeptReply*& reply, int& start);
    DataRow* rowObject(int64_t number);
    // Row `number` as an ARRAY of its values made by RowBlock on a page of
    // `arena`: to be stored in a row list or freed with RowBlock::discard();
    // null past the end.
    Variable* rowValues(int64_t number, RowArena& arena);
    Variable* nextRowsValues(int64_t wanted);
    void finishResult();
    void claim(int id);

    std::unique_ptr<Parser> preparser;
    std::unique_ptr<ParameterCollection> parameters;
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
    Connection* m_connection;
    std::unique_ptr<InStream> m_instream;
    std::unique_ptr<OutStream> m_outstream;
    CursorType cursorType = DEFAULT;
    bool closed = false;
    int parameterSets = 0;
    int64_t rowcount = -1;
    int sqlcode = 0;
    // Sequence number of the request last sent.
    int m_lastSequence = 0;
    // Set while a direct query whose rows' reply said 404 runs again: a
    // second 404 then fails instead of running it once more.
    bool m_rerunningDirectQuery = false;
    bool isBatchUpdate = false;
    bool batchInsertErrorFormat = false;
    bool multipleResultSets = false;
    bool mrsDone = false;
    bool parameterListMismatchException = false;
    // The statement is a procedure call prepared with "SP" (or "DS").
    bool m_procedureCall = false;
    // The call's parameters have been matched with the procedure's once:
    // a later description of the same procedure ("DS" after a 404) is read
    // against them, not matched again.
    bool m_parametersMatched = false;
    // The procedure kind last read from a reply (INT64_MIN: none yet).
    int64_t m_procedureKind = INT64_MIN;
    std::map<std::wstring, std::wstring> colNameParamNameMap;
    // A copy of the output values of the last procedure call, and where
    // each parameter's value starts in it.
    std::vector<unsigned char> outputParameterList;
    std::vector<int> outputOffsets;
    // The request that fetches more rows of the next result set started,
    // and of the current one.
    const unsigned char* m_nextResultFetch = nullptr;
    const unsigned char* m_resultFetch = nullptr;
    std::vector<int64_t> batchUpdateCount;
    std::vector<std::wstring> batchUpdateErrorMessages;
    std::vector<const Variable*> inputParams;
    std::vector<const NamedParameterMap*> namedInputParamsListOfMaps;
    // executemany's sets read from the host's source (null: given as a list).
    std::unique_ptr<SourcedSets> m_sourcedSets;
    bool isNamedParamstyle = false;

    // The result set: its own statement id and status, so that a later
    // statement that is not a query leaves it readable as it was.
    std::shared_ptr<ResultSetRow> rsRow;
    std::deque<KeptReply> resultSet;
    size_t m_keptBytes = 0;
    int m_resultStatementID = 0;
    int m_resultSqlcode = 0;
    bool fetchDone = false;
    int m_readOffset = 0;
    int64_t m_rowsRead = 0;
    int64_t cursorPtr = 0;
    int64_t resultSetsCount = 0;
    int m_busyStatementID = -1;
    // The statement id a procedure call holds busy while it runs.
    int m_callHoldID = -1;
    // Offsets of the row read last, so it is not indexed twice.
    std::vector<int> m_lastOffsets;
    int m_lastRowEnd = 0;
    int64_t m_lastRow = -1;
};

}  // namespace pantu

#endif
