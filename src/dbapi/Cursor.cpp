#include "dbapi/Cursor.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "convert/TextUtilities.h"
#include "core/CoreException.h"
#include "dbapi/CachedPrepare.h"
#include "dbapi/CachedSQL.h"
#include "dbapi/DataRow.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"
#include "dbapi/ReplyReader.h"
#include "dbapi/ReplyStatus.h"
#include "dbapi/StatementCache.h"
#include "list/ListReader.h"
#include "list/ListWriter.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "sql/Parser.h"

namespace pantu {

using namespace reply;

namespace {

bool isDDL(StatementType t) { return t == DDL_ALTER_DROP || t == DDL_OTHER; }

}  // namespace

Cursor::Cursor(Connection* connection) : m_channel(connection) {}

Cursor::~Cursor() {
    try {
        close();
    } catch (...) {
        // Nothing is sent on close; a failure here has nowhere to go.
    }
}

// ---- arguments ---------------------------------------------------------------------------------

void Cursor::checkOpen() const {
    if (closed) throw CoreException("Cursor is closed");
}

void Cursor::setNamedParamstyle(const Variable* argument) {
    if (argument == nullptr) throw CoreException(NULL_POINTER);
    if (argument->get_type() == Variable::BOOL) m_values.setNamedParamstyle(argument->get_int64() != 0);
}

int64_t Cursor::get_rowcount() const {
    checkOpen();
    return rowcount;
}

Variable* Cursor::execute(const Variable* arguments) { return run(arguments, PREPARED); }
Variable* Cursor::directExecute(const Variable* arguments) { return run(arguments, DEFAULT); }

Variable* Cursor::run(const Variable* arguments, CursorType type) {
    checkOpen();
    cleanUp();
    // Whatever this statement is, the rows of the one before are gone: a
    // fetch, a scroll or the description can no longer reach them.
    cleanUpQuery();
    const std::wstring& sql = readText(takeArguments(arguments));
    cursorType = type;
    preparse(sql);
    if (statementType == CALL || statementType == CALLWITHRESULT) {
        // A CALL or EXEC text runs as the procedure call; its rows are
        // fetched as a query's, its outputs are not returned (callproc
        // returns them).
        return m_call.asOneCall([this] {
            m_call.prepareCall();
            m_call.bindExecParameters();
            m_call.runProcedure();
            return Variable::new_integer(static_cast<long long>(rowcount));
        });
    }
    try {
        if (type == PREPARED) prepare();
        executeSwitcher();
    } catch (...) {
        // A query that failed has no open result to hold its id for.
        if (!m_resultSet.isOpen()) m_resultSet.finishResult();
        throw;
    }
    return Variable::new_integer(static_cast<long long>(rowcount));
}

const Variable* Cursor::takeArguments(const Variable* arguments) {
    if (arguments == nullptr || arguments->get_type() != Variable::ARRAY || arguments->get_length() == 0)
        throw CoreException(NULL_POINTER);
    const Variable* text = arguments->get_array_item(0);
    if (text == nullptr) throw CoreException(NULL_POINTER);
    if (text->get_type() != Variable::WCHARS && text->get_type() != Variable::UCHARS)
        throw CoreException("Invalid SQL string type");
    if (arguments->get_length() == 2) m_values.takeValues(arguments->get_array_item(1));
    return text;
}

const std::wstring& Cursor::readText(const Variable* text) {
    m_keptTextAgain = m_kept.preparsed && ParameterWriter::sameText(text, m_kept.hostText);
    if (m_keptTextAgain) return m_kept.hostText;
    ParameterWriter::widen(text, m_hostText);
    return m_hostText;
}

// ---- batches ------------------------------------------------------------------------------------

void Cursor::addBatch() {
    checkOpen();
    ++parameterSets;
}

Variable* Cursor::executemany(const Variable* arguments) {
    checkOpen();
    if (!m_channel.connectionOpen()) throw CoreException("Connection not open");
    cleanUp();
    cleanUpQuery();
    rowcount = 0;
    const std::wstring& sql = readText(takeBatchArguments(arguments));
    cursorType = PREPARED;
    isBatchUpdate = true;
    preparse(sql);
    if (statementType == CALL || statementType == CALLWITHRESULT) {
        if (m_values.hasSource()) throw CoreException("A parameter set source does not serve a procedure call");
        return m_call.runProcedureBatch();
    }
    try {
        prepare();
        for (size_t i = 0; i < m_values.inputParams().size(); ++i) addBatch();
        if (m_values.hasSource() && readSourcedSets() == 0) {
            // No set: nothing to run.
            if (!m_resultSet.isOpen()) m_resultSet.finishResult();
            return Variable::new_array(0);
        }
        Variable* result = runBatch();
        // A query sent as a batch opens no result: its id is free again.
        if (!m_resultSet.isOpen()) m_resultSet.finishResult();
        return result;
    } catch (...) {
        if (!m_resultSet.isOpen()) m_resultSet.finishResult();
        throw;
    }
}

const Variable* Cursor::takeBatchArguments(const Variable* arguments) {
    if (arguments == nullptr || arguments->get_type() != Variable::ARRAY || arguments->get_length() < 2)
        throw CoreException("executemany takes the statement and a list of parameter sets");
    const Variable* text = arguments->get_array_item(0);
    if (text == nullptr) throw CoreException(NULL_POINTER);
    if (text->get_type() != Variable::WCHARS && text->get_type() != Variable::UCHARS)
        throw CoreException("Invalid SQL string type");
    const Variable* sets = arguments->get_array_item(1);
    if (sets != nullptr && sets->get_type() == Variable::EXT_OBJECT && !m_values.isNamedParamstyle()) {
        const BufferWriter& out = m_channel.out();
        m_values.takeSource(*sets, out.getLocale(), out.isCompactDoubleEnabled());
        return text;
    }
    if (sets == nullptr || sets->get_type() != Variable::ARRAY)
        throw CoreException("executemany takes the parameter sets as a list");
    m_values.takeSets(sets);
    return text;
}

// Every set of the host's source, encoded as read; the number of sets.
size_t Cursor::readSourcedSets() {
    const size_t count = m_values.readSourcedSets(*parameters);
    if (count > static_cast<size_t>(INT32_MAX)) throw CoreException("Too many parameter sets");
    parameterSets = static_cast<int>(count);
    return count;
}

Variable* Cursor::runBatch() {
    Batch::checkModes(*parameters, parameterSets);
    validatePreparedParameters();
    Lock hold(connection()->getLock());
    preparedUpdateExecute();
    return m_batch.readBatchReply(parameterSets, batchInsertErrorFormat, sqlcode, rowcount);
}

// ---- stored procedures ------------------------------------------------------------------------------

Variable* Cursor::callproc(const Variable* arguments) {
    checkOpen();
    if (!m_channel.connectionOpen()) throw CoreException("Connection is closed");
    cleanUp();
    cleanUpQuery();
    const std::wstring& text = readText(takeArguments(arguments));
    cursorType = CALLABLE;
    preparse(m_call.callText(text));
    if (statementType != CALL && statementType != CALLWITHRESULT)
        throw CoreException(
            "callproc takes a procedure call: CALL name(...), {call name(...)} or {? = call name(...)}");
    m_call.markOutputParameters();
    return m_call.asOneCall([this] {
        m_call.prepareCall();
        m_call.bindExecParameters();
        return m_call.hostResult(m_call.runProcedure());
    });
}

// ---- pre-parsing -------------------------------------------------------------------------------

void Cursor::preparse(const std::wstring& sql) {
    StatementCache& cache = StatementCache::of(*connection());
    // A procedure call's parameters change with the values given and the
    // server's parameter list: it is pre-parsed afresh every time.
    const bool callable = cursorType == CALLABLE;
    if (std::shared_ptr<const CachedSQL> hit = callable ? nullptr : findPreParsed(cache, sql)) {
        hasReturnValue = hit->hasReturnValue;
        if (m_kept.parameters && m_kept.preparsed == hit && cursorType == PREPARED && !m_values.isNamedParamstyle()) {
            // Completed from m_kept.completedFrom last time: used as they are
            // if this run finds that prepared statement again.
            parameters = std::move(m_kept.parameters);
            m_completedFrom = std::move(m_kept.completedFrom);
        } else {
            parameters = std::make_unique<ParameterCollection>(*hit->parameters, false);
        }
        if (!m_textOfKept || hit != m_kept.preparsed) {
            sqlText = hit->sqlText;
            additionalParameterInfo_buffer = hit->additionalParameterInfo_buffer;
        }
        m_preparsed = std::move(hit);
        statementType = m_preparsed->statementType;
        m_changesNoRows = m_preparsed->changesNoRows;
        // The values must still match the markers, cached text or not.
        checkUserCount(m_preparsed->parameters->userParamCnt);
        return;
    }
    parameters = std::make_unique<ParameterCollection>();
    m_values.checkArguments(isBatchUpdate);
    try {
        preparser = std::make_unique<Parser>(sql, connection()->information().delimitedIDs == 1, 0);
        preparser->preparse();
        execParams.reset(preparser->getExecParams());
        const ListWriter* info = preparser->getParamInfo();
        if (info != nullptr && info->getOffset() > 0)
            additionalParameterInfo_buffer.assign(info->getBuffer(), info->getBuffer() + info->getOffset());
        else
            additionalParameterInfo_buffer.clear();  // not the kept statement's: it names the prepared statement
        statementType = preparser->getStatementType();
        sqlText = preparser->getPreparsedSQL();
        m_changesNoRows = preparser->changesNoRows();
        if (statementType == CALL) hasReturnValue = NO_RETURN_VALUE;
        if (statementType == CALLWITHRESULT) hasReturnValue = HAS_RETURN_VALUE;
        updateParameters(*preparser);
    } catch (const CoreException& e) {
        throw CoreException(e.wwhat());
    }
    if (statementType == DDL_ALTER_DROP || statementType == DDL_OTHER || statementType == STMT_USE) return;
    if (execParams && !execParams->isEmpty()) return;
    if (callable || statementType == CALL || statementType == CALLWITHRESULT) return;
    auto entry = std::make_shared<CachedSQL>(hasReturnValue, statementType, sqlText, *parameters,
                                             additionalParameterInfo_buffer);
    entry->changesNoRows = m_changesNoRows;
    cache.addPreParsed(sql, std::move(entry));
}

// The pre-parse cache's entry for `sql`: the one of the last statement kept
// when `sql` is its text (readText() hands that text out for the same
// characters; the cache answers a text with the same entry for the session's
// life), else the cache's.
std::shared_ptr<const CachedSQL> Cursor::findPreParsed(const StatementCache& cache, const std::wstring& sql) const {
    if (m_kept.preparsed && &sql == &m_kept.hostText) return m_kept.preparsed;
    return cache.findPreParsed(sql);
}

void Cursor::updateParameters(const Parser& parser) {
    const int count = parser.getParametersCount();
    if (count > 0) {
        parameters->userIndex.assign(static_cast<size_t>(count) + 1, -1);
        int users = 0;
        int i = 0;
        for (const Parameter* p : parser.parameters()->params) {
            if (p == nullptr || p->isExecParam()) continue;
            switch (p->GetParamType()) {
                case L'c': {
                    // The parser's literal lends its characters: keep a copy.
                    const Variable* literal = p->literalValue();
                    auto* added = new Parameter(literal ? literal->make_clone_COPY() : Variable::new_none());
                    added->paramType = L'c';
                    parameters->add(added);
                    break;
                }
                case L'd':
                    parameters->add(new Parameter(Parameter::DEFAULT_PARAMETER));
                    break;
                case L'?': {
                    if (cursorType == CALLABLE && p->mode == Parameter::RETURN_VALUE) {
                        parameters->add(new Parameter(Parameter::RETURN_VALUE, L'?'));
                        break;
                    }
                    auto* added = new Parameter(Parameter::INPUT, L'?');
                    parameters->addUserParam(added);
                    if (!p->name.empty()) {
                        if (!m_values.isNamedParamstyle()) {
                            if (count != 1)
                                throw CoreException("Unsupported syntax for named parameters, use a dictionary");
                            m_values.setNamedParamstyle(true);
                        }
                        added->name = p->name;
                    }
                    parameters->userIndex[static_cast<size_t>(++users)] = i;
                    break;
                }
                default:
                    throw std::runtime_error("Should not have gotten here...");
            }
            ++i;
        }
        parameters->userParamCnt = users;
        if (parameters->hasNamedParameters() || m_values.isNamedParamstyle()) parameters->updateNames();
    }
    checkUserCount(parameters->userParamCnt);
}

// The host's values against the statement's `users` markers.
void Cursor::checkUserCount(int users) {
    if (isBatchUpdate && execParams && !execParams->isEmpty())
        throw CoreException("executemany takes a call with ? markers (CALL name(?, ...)), not an EXEC text with "
                            "arguments");
    if (isBatchUpdate) {
        checkBatchShape(users);
        return;
    }
    if (execParams && !execParams->isEmpty()) {
        // An EXEC text takes host values only for its `@name` arguments
        // without a literal (fewer: the rest are outputs).
        if (m_values.isNamedParamstyle() ? m_values.inputParams().size() > 1
                                         : m_values.inputParams().size() > m_call.execHostSlots())
            throw CoreException("Incorrect number of parameters: an EXEC text takes host values only for its "
                                "@name arguments without a value in the text");
        return;
    }
    if (m_values.isNamedParamstyle()) {
        if (users == 0 && m_values.inputParams().empty()) return;
        if (m_values.inputParams().size() != 1 || m_values.inputParams()[0] == nullptr ||
            m_values.inputParams()[0]->get_type() != Variable::EXT_OBJECT || m_values.namedMaps().size() != 1)
            throw CoreException("Incorrect syntax/unsupported type for non-batch SQL statements with named parameters");
        const NamedParameterMap* map = m_values.namedMaps()[0];
        if (map == nullptr) throw CoreException(NULL_POINTER);
        if (cursorType == CALLABLE) return;  // outputs are marked instead
        if (static_cast<int>(map->size()) != users) throw CoreException("Incorrect number of named parameters");
        return;
    }
    if (cursorType == CALLABLE) return;  // outputs are marked instead
    if (static_cast<int>(m_values.inputParams().size()) != users) throw CoreException("Incorrect number of parameters");
}

// A batch's first set against the markers; the argument checks have made
// every other set the same shape.
void Cursor::checkBatchShape(int users) {
    // A statement found pre-parsed skipped the argument checks.
    m_values.checkArguments(isBatchUpdate);
    if (m_values.inputParams().empty()) return;
    if (m_values.isNamedParamstyle()) {
        const NamedParameterMap* first = m_values.namedMaps().empty() ? nullptr : m_values.namedMaps()[0];
        if (first == nullptr || static_cast<int>(first->size()) != users)
            throw CoreException("Parameter mismatch for batched named parameters");
        return;
    }
    const Variable* first = m_values.inputParams()[0];
    if (first->get_type() == Variable::ARRAY) {
        const int n = static_cast<int>(first->get_length());
        if (users == 1 ? n != 0 : (n == 0 || n != users)) throw CoreException("Parameter mismatch");
    } else if (users != 1) {
        throw CoreException("Parameter mismatch");
    }
}

// ---- preparing -----------------------------------------------------------------------------------

void Cursor::prepare() {
    if (!isDDL(statementType) && getCachedInfo()) return;
    restartParameters();
    prepareNew();
}

// A query takes the cached statement's id for its result (see ResultSet::claim);
// a procedure call holds it for the call (see ProcedureCall::holdCached).
bool Cursor::getCachedInfo() {
    const bool call = statementType == CALL || statementType == CALLWITHRESULT;
    const bool query = statementType == QUERY;
    std::shared_ptr<const CachedPrepare> entry =
        StatementCache::of(*connection()).findPrepared(sqlText, additionalParameterInfo_buffer, query || call, call,
                                                       m_preparedTicket, m_preparsed);
    if (entry != m_completedFrom) restartParameters();
    if (entry == nullptr) return false;
    if (call) m_call.holdCached(entry->statementID);
    else if (query) m_resultSet.takeBusy(entry->statementID);
    return prepareCached(entry);
}

bool Cursor::prepareCached(const std::shared_ptr<const CachedPrepare>& found) {
    const CachedPrepare& entry = *found;
    statementID = entry.statementID;
    statementFeatureOption = entry.statementFeatureOption;
    if (entry.procedureCall) return m_call.prepareCachedCall(entry);
    if (statementType == QUERY && entry.columns && !entry.columns->empty()) columns = entry.columns;
    if (m_completedFrom != found) {
        std::vector<std::wstring> names;
        if (m_values.isNamedParamstyle())
            for (const Parameter* p : parameters->params) names.push_back(p ? p->name : std::wstring());
        parameters->updateParameterInfo(*entry.parameters);
        if (m_values.isNamedParamstyle()) {
            for (size_t i = 0; i < names.size() && i < parameters->params.size(); ++i)
                if (parameters->params[i] != nullptr) parameters->params[i]->name = names[i];
            parameters->updateNames();
        }
        // Made of the two entries alone, whatever the values: the next run
        // of both may take them as they are. Named parameters carry this
        // cursor's names, and a procedure call its own values.
        if (m_preparsed && !m_values.isNamedParamstyle() && cursorType != CALLABLE) m_completedFrom = found;
    }
    maxRowItemCount = entry.maxRowItemCount;
    batchInsertErrorFormat = entry.batchInsertErrors;
    return true;
}

void Cursor::restartParameters() {
    if (!m_completedFrom) return;
    m_completedFrom.reset();
    if (m_preparsed) parameters = std::make_unique<ParameterCollection>(*m_preparsed->parameters, false);
}

void Cursor::keepParameters() {
    m_textOfKept = false;
    // A run of the kept text found the kept entry (findPreParsed): the text
    // kept is already this run's, and m_hostText holds an older one.
    const bool textKept = m_keptTextAgain && m_preparsed == m_kept.preparsed;
    const bool textFits = textKept || (!m_keptTextAgain && m_hostText.size() <= s_KEPT_TEXT_ROOM);
    m_keptTextAgain = false;
    if (parameters && m_preparsed && m_completedFrom && textFits) {
        m_kept.parameters = std::move(parameters);
        m_kept.preparsed = std::move(m_preparsed);
        m_kept.completedFrom = std::move(m_completedFrom);
        // The text the next statement's arguments are read into next: no
        // copy is made of it.
        if (!textKept) m_kept.hostText.swap(m_hostText);
        // sqlText was copied from that entry when it was found (only a
        // pre-parse cache hit sets m_preparsed).
        m_textOfKept = sqlText.capacity() <= s_KEPT_TEXT_ROOM;
    }
    parameters.reset();
    m_preparsed.reset();
    m_completedFrom.reset();
}

void Cursor::addCachedPrepare() {
    auto entry = std::make_shared<CachedPrepare>(hasReturnValue, statementType, sqlText, *parameters,
                                                 additionalParameterInfo_buffer, statementID, columns,
                                                 statementFeatureOption, maxRowItemCount);
    entry->batchInsertErrors = batchInsertErrorFormat;
    StatementCache::of(*connection()).addPrepared(std::move(entry));
}

BufferWriter& Cursor::openStatementRequest(const unsigned char* type) {
    BufferWriter& out = m_channel.open(type);
    out.set(1L);
    out.set(sqlText);
    out.setRawBytes(additionalParameterInfo_buffer.data(), static_cast<int>(additionalParameterInfo_buffer.size()));
    return out;
}

int Cursor::exchangeNewStatement() {
    statementID = connection()->getStatementID();
    return m_channel.exchange(statementID, InStream::s_SEND_DATA);
}

void Cursor::prepareNew() {
    bool cacheIt = false;
    {
        Lock hold(connection()->getLock());
        openStatementRequest(SQL_PREPARE);
        sqlcode = exchangeNewStatement();
        if (isFailure(sqlcode)) failWithServerError(sqlcode);
        BufferReader& in = m_channel.in();
        // Whether a reply carries the statement feature follows from what
        // this client asked for at login (the connection's options), never
        // from what the server says it granted: a server that grants an
        // option nobody asked for must not shift the reading of every later
        // reply (a direct update's count read as a parameter count).
        if (connection()->isFastOption())
            ReplyReader::readStatementFeature(in, statementFeatureOption, maxRowItemCount);
        if (statementType == QUERY) readColumnMetadata(in);
        readParameterMetadata();
        cacheIt = addToServerCache;
        if (statementType == QUERY) m_resultSet.claim(statementID);
    }
    if (cacheIt && !isDDL(statementType)) addCachedPrepare();
}

// A count below 1 keeps the columns there were.
void Cursor::readColumnMetadata(ListReader& in) {
    std::vector<Column> read;
    if (ReplyReader::readColumns(in, statementFeatureOption == 1, read))
        columns = std::make_shared<const std::vector<Column>>(std::move(read));
}

void Cursor::readParameterMetadata() {
    // The server's description goes into them: no longer the cache's alone.
    m_completedFrom.reset();
    const int64_t flags =
        ReplyReader::readParameterInfo(m_channel.in(), *parameters, statementFeatureOption == 2);
    addToServerCache = (flags & ReplyReader::FLAG_STATEMENT_CACHED) != 0;
    batchInsertErrorFormat = (flags & ReplyReader::FLAG_BATCH_INSERT_ERRORS) != 0 &&
                             connection()->information().protocolVersion >= BATCH_ERRORS_PROTOCOL_VERSION;
}

// ---- running -------------------------------------------------------------------------------------

void Cursor::executeSwitcher() {
    checkOpen();
    if (!m_channel.connectionOpen()) throw CoreException("Connection not open");
    switch (statementType) {
        case QUERY:
            executeQuery();
            break;
        case UPDATE:
        case DDL_ALTER_DROP:
        case DDL_OTHER:
            executeUpdate();
            break;
        default:
            break;  // prepared already (execute) or nothing to send (directExecute)
    }
}

void Cursor::executeQuery() {
    if (cursorType != DEFAULT) {
        if (statementType != QUERY) throw CoreException("Not a query");
        validatePreparedParameters();
        preparedQueryExecute();
        return;
    }
    if (statementType != QUERY && statementType != CALL) throw CoreException("Not a query");
    validateParameters();
    if (statementType == CALL) throw CoreException("executeQuery called with a non-query.");
    if (getCachedInfo()) preparedQueryExecute();
    else sendDirectQueryRequest();
}

void Cursor::executeUpdate() {
    if (cursorType != DEFAULT) {
        if (statementType == QUERY) throw CoreException("Not an update");
        validatePreparedParameters();
        preparedUpdateExecute();
    } else {
        if (statementType == QUERY) throw CoreException("Not an update");
        validateParameters();
        if (statementType == CALL) return;
        if (isDDL(statementType)) sendDirectUpdateRequest();
        else if (getCachedInfo()) preparedUpdateExecute();
        else sendDirectUpdateRequest();
    }
    if (parameterSets == 0) {
        // The update count follows the reply's metadata.
        BufferReader& in = m_channel.in();
        rowcount = in.isEnd() ? -1 : in.getInt();
        // A definition or a transaction statement changes no rows: its count means nothing.
        if (isDDL(statementType) || m_changesNoRows) rowcount = -1;
    }
}

void Cursor::sendDirectQueryRequest(bool rerun) {
    Lock hold(connection()->getLock());
    BufferWriter& out = openStatementRequest(SQL_DIRECT_QUERY);
    writeParameters(out, false);
    out.set(0L);
    out.set(0L);
    sqlcode = exchangeNewStatement();
    if (isFailure(sqlcode)) failWithServerError(sqlcode);
    BufferReader& in = m_channel.in();
    try {
        if (connection()->isFastSelectOption())
            ReplyReader::readStatementFeature(in, statementFeatureOption, maxRowItemCount);
        readColumnMetadata(in);
        readParameterMetadata();
    } catch (const CoreException&) {
        // Metadata the cursor cannot read: the rows' reply is still on its
        // way, and is taken off the link so the session stays in step.
        m_channel.readFollowingReply(statementID);
        throw;
    }
    m_resultSet.claim(statementID);
    addCachedPrepare();
    // The first rows come in a second reply to the same request.
    m_channel.readFollowingReply(statementID);
    sqlcode = m_channel.status();
    if (sqlcode == SQLCODE_STATEMENT_FORGOTTEN && !rerun) {
        // The server let go of the statement before its rows: run it again
        // under a new id, once; a server that forgets that one too fails
        // with its text rather than have us ask for ever.
        query404(true);
        return;
    }
    if (isFailure(sqlcode)) failWithServerError(sqlcode);
    startResultSet();
}

void Cursor::sendDirectUpdateRequest() {
    bool cacheIt = false;
    {
        Lock hold(connection()->getLock());
        BufferWriter& out = openStatementRequest(SQL_DIRECT_UPDATE);
        out.setNull();
        out.set(0L);
        writeParameters(out, true);
        sqlcode = exchangeNewStatement();
        const bool failed = isFailure(sqlcode);
        if (failed && !isBatchUpdate) failWithServerError(sqlcode);
        try {
            if (connection()->isFastInsertOption())
                ReplyReader::readStatementFeature(m_channel.in(), statementFeatureOption, maxRowItemCount);
            readParameterMetadata();
        } catch (const CoreException&) {
            // A batch whose statement failed as a whole: no metadata, the text.
            if (failed) failWithServerError(sqlcode);
            throw;
        }
        cacheIt = addToServerCache && !isDDL(statementType);
    }
    if (cacheIt) addCachedPrepare();
}

void Cursor::preparedQueryExecute() {
    Lock hold(connection()->getLock());
    BufferWriter& out = m_channel.open(SQL_PREPARED_QUERY_EXECUTE);
    writeParameters(out, false);
    out.set(0L);
    out.set(0L);
    sqlcode = exchange(statementID, InStream::s_FETCH_DATA);
    if (sqlcode == SQLCODE_STATEMENT_FORGOTTEN) {
        query404();
        return;
    }
    if (isFailure(sqlcode)) failWithServerError(sqlcode);
    startResultSet();
}

void Cursor::preparedUpdateExecute() {
    Lock hold(connection()->getLock());
    BufferWriter& out = m_channel.open(SQL_PREPARED_UPDATE_EXECUTE);
    out.setNull();
    out.set(0L);
    writeParameters(out, true);
    sqlcode = exchange(statementID, InStream::s_SEND_DATA);
    if (sqlcode == SQLCODE_STATEMENT_FORGOTTEN) {
        update404();
        return;
    }
    // A batch's reply says which sets failed; it is read by the batch.
    if (isFailure(sqlcode) && !isBatchUpdate) failWithServerError(sqlcode);
}

// The server no longer holds the prepared statement: run it directly under
// a new id. The cache entry under the forgotten id goes, so the next run
// does not ask for it again.
//
// A procedure call is run again with "DS". Its outputs and return value
// are parameters of the call, so it is checked as a prepared call is, not
// as a plain statement (which may have inputs only).
void Cursor::query404(bool rerun) {
    Lock hold(connection()->getLock());
    if (m_call.isPrepared()) {
        validatePreparedParameters();
        m_call.directExecuteStoredProcedure();
        return;
    }
    validateParameters();
    StatementCache::of(*connection()).removePrepared(sqlText, additionalParameterInfo_buffer, statementID);
    sendDirectQueryRequest(rerun);
}

void Cursor::update404() {
    Lock hold(connection()->getLock());
    validatePreparedParameters();
    if (m_call.isPrepared()) {
        m_call.directExecuteStoredProcedure();
        return;
    }
    StatementCache::of(*connection()).removePrepared(sqlText, additionalParameterInfo_buffer, statementID);
    sendDirectUpdateRequest();
}

void Cursor::validateParameters() const {
    for (const Parameter* p : parameters->params) {
        if (p == nullptr) throw CoreException(NULL_POINTER);
        if (p->mode != Parameter::REPLACED_LITERAL && p->mode != Parameter::DEFAULT_PARAMETER &&
            p->mode != Parameter::INPUT)
            throw CoreException("Parameters not allowed in Cursor class.");
    }
}

void Cursor::validatePreparedParameters() const {
    const size_t from = hasReturnValue == IGNORE_RETURN_VALUE || hasReturnValue == NULL_RETURN_VALUE ? 1 : 0;
    for (size_t i = from; i < parameters->params.size(); ++i) {
        Parameter* p = parameters->params[i];
        if (p == nullptr) throw CoreException(NULL_POINTER);
        if (p->mode != Parameter::UNKNOWN) continue;
        if (!parameters->hasNamedParameters()) throw CoreException("Not all parameters bound/registered.");
        p->mode = Parameter::DEFAULT_PARAMETER;
    }
}

// ---- parameter values ------------------------------------------------------------------------------

void Cursor::writeParameters(ListWriter& out, bool update) {
    m_values.writeParameters(out, *parameters, isBatchUpdate && update, parameterSets);
}

// ---- statement state -------------------------------------------------------------------------------

void Cursor::cleanUp() {
    preparser.reset();
    keepParameters();
    execParams.reset();
    m_values.clear();
    // The kept entry's text stays for the run that finds that entry again.
    if (!m_textOfKept) {
        additionalParameterInfo_buffer.clear();
        sqlText.clear();
    }
    // The texts' room serves the next statement; that of a very long one
    // is not kept for the cursor's whole life.
    if (m_hostText.capacity() > s_KEPT_TEXT_ROOM) std::wstring().swap(m_hostText);
    if (sqlText.capacity() > s_KEPT_TEXT_ROOM) std::wstring().swap(sqlText);
    m_changesNoRows = false;
    addToServerCache = false;
    isBatchUpdate = false;
    statementType = UPDATE;
    statementID = 0;
    statementFeatureOption = 0;
    maxRowItemCount = 0;
    hasReturnValue = NO_RETURN_VALUE;
    cursorType = DEFAULT;
    parameterSets = 0;
    batchInsertErrorFormat = false;
    m_call.reset();
    m_batch.clear();
    sqlcode = 0;
}

void Cursor::cleanUpQuery() {
    columns.reset();
    m_resultSet.clear();
    rowcount = -1;
}

void Cursor::close() {
    if (closed) return;
    cleanUp();
    cleanUpQuery();
    closed = true;
    m_kept = KeptParameters();
    m_textOfKept = false;
    sqlText.clear();
    additionalParameterInfo_buffer.clear();
    m_values.setNamedParamstyle(false);
    m_channel.close();
}

// ---- result sets -------------------------------------------------------------------------------------

void Cursor::startResultSet(const unsigned char* fetchType) {
    rowcount = -1;
    m_resultSet.start(columns, statementFeatureOption == 1, static_cast<size_t>(maxRowItemCount), statementID, sqlcode,
                      fetchType);
}

DataRow* Cursor::fetchone() {
    checkOpen();
    return m_resultSet.fetchone();
}

Variable* Cursor::fetchmany(const Variable* size) {
    checkOpen();
    return m_resultSet.fetchmany(size);
}

Variable* Cursor::fetchall() {
    checkOpen();
    return m_resultSet.fetchall();
}

int64_t Cursor::fetchInto(RowSink& sink, int64_t wanted) {
    checkOpen();
    return m_resultSet.fetchInto(sink, wanted);
}

DataRow* Cursor::scroll(const Variable* arguments) {
    checkOpen();
    return m_resultSet.scroll(arguments);
}

// The next result set of a procedure that makes several: BOOL true when
// one is ready to fetch, else NONE (an update count, or none left).
Variable* Cursor::nextset() {
    checkOpen();
    return m_call.nextset();
}

// ---- streams ------------------------------------------------------------------------------------

// Rows are read from the cursor's kept copies of their replies, never from
// the receive buffer the stream replies go through, so nothing the cursor
// reads has to be put back afterwards.
Variable* Cursor::getStream(const Variable& identifier, bool binary) {
    if (identifier.is_none()) return Variable::new_none();
    if (!m_channel.connectionOpen()) throw CoreException("Connection not open");
    const int64_t size = getStreamSize(identifier);
    if (size == -1) return Variable::new_none();
    if (size < -1) throw CoreException("Invalid stream size " + std::to_string(size));
    Lock hold(connection()->getLock());
    BufferWriter& out = m_channel.open(SQL_READ_STREAM);
    out.set(&identifier);
    out.set(static_cast<long>(size));
    // The content arrives as one message body: room for what was announced
    // is made once, so it is not copied while it grows. An announcement is
    // only believed up to s_STREAM_RESERVE_LIMIT; a longer stream grows the
    // buffer as its bytes really arrive.
    BufferReader* in = &m_channel.in();
    const size_t wanted = std::min(static_cast<size_t>(size), s_STREAM_RESERVE_LIMIT);
    if (in->getDataBufferSize() < wanted) in->replaceBuffer(wanted, 0);
    const int code = exchange(statementID, InStream::s_BYTE_STREAM);
    if (isFailure(code)) failWithServerError(code);
    const size_t n = m_channel.instream().lastDataSize();
    const unsigned char* content = in->getDataBuffer();
    if (binary) {
        if (n != static_cast<size_t>(size))
            throw CoreException("Binary stream length mismatch: Expected " + std::to_string(size) + ", received " +
                                std::to_string(n));
        return Variable::new_bytes_COPY(content, n);
    }
    if (n < static_cast<size_t>(size))
        throw CoreException("Character stream length mismatch: Expected " + std::to_string(size) +
                            "UTF-8 characters, received " + std::to_string(n) + " bytes");
    // The bytes are UTF-8: the host gets the characters, not the bytes read
    // in the session's 8-bit character set.
    std::wstring text;
    UTF8toUC2wideString(std::string(reinterpret_cast<const char*>(content), n), text);
    return Variable::new_string(text);
}

// The announced size; -1 when the server has no stream under the identifier.
int64_t Cursor::getStreamSize(const Variable& identifier) {
    Lock hold(connection()->getLock());
    m_channel.open(SQL_GET_STREAM_SIZE).set(&identifier);
    const int code = exchange(statementID, InStream::s_SEND_DATA);
    if (code == SQLCODE_NO_STREAM) return -1;
    if (isFailure(code)) failWithServerError(code);
    return m_channel.in().getInt();
}

size_t Cursor::columnCount() const {
    checkOpen();
    return columns ? columns->size() : 0;
}

Variable* Cursor::description() {
    checkOpen();
    if (!columns || columns->empty()) return Variable::new_none();
    Variable* array = Variable::new_array(columns->size());
    for (size_t i = 0; i < columns->size(); ++i) {
        const Column& c = (*columns)[i];
        array->set_array_item(
            i, Variable::new_array(7, Variable::new_string(c.name),
                                   Variable::new_integer(static_cast<long long>(c.type)), Variable::new_none(),
                                   Variable::new_none(), Variable::new_integer(static_cast<long long>(c.precision)),
                                   Variable::new_integer(static_cast<long long>(c.scale)),
                                   Variable::new_integer(static_cast<long long>(c.nullable))));
    }
    return array;
}

}  // namespace pantu
