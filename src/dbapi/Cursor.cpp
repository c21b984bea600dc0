#include "dbapi/Cursor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/CoreException.h"
#include "core/RowArena.h"
#include "core/RowBlock.h"
#include "dbapi/CachedPrepare.h"
#include "dbapi/CachedSQL.h"
#include "dbapi/DataRow.h"
#include "dbapi/Parameter.h"
#include "dbapi/ParameterCollection.h"
#include "dbapi/ReplyReader.h"
#include "dbapi/ResultSetRow.h"
#include "dbapi/SourcedSets.h"
#include "dbapi/StatementCache.h"
#include "list/ListItem.h"
#include "list/ListReader.h"
#include "list/ListWriter.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/MessageHeader.h"
#include "protocol/OutStream.h"
#include "convert/TextUtilities.h"
#include "sql/Parser.h"

namespace pantu {

namespace {

constexpr int SQLCODE_OK = 0;
constexpr int SQLCODE_NO_MORE_ROWS = 100;
constexpr int SQLCODE_STATEMENT_FORGOTTEN = 404;
constexpr int SQLCODE_NO_STREAM = 403;
// The server type of an output parameter that is a result set.
constexpr int64_t TYPE_RESULT_SET = -51;
// Server types of parameters that hold bytes rather than text.
constexpr int64_t TYPE_BINARY = -2;
constexpr int64_t TYPE_VARBINARY = -3;
constexpr int BODY_OFFSET = MessageHeader::s_HEADER_SIZE;
// Sessions from this protocol version on may answer batches with their
// failed sets instead of a count per set.
constexpr int BATCH_ERRORS_PROTOCOL_VERSION = 66;
constexpr int64_t BATCH_SET_FAILED = -3;

using Lock = std::lock_guard<std::recursive_mutex>;

const char* const NULL_POINTER = "null pointer exception";

bool isDDL(StatementType t) { return t == DDL_ALTER_DROP || t == DDL_OTHER; }

// Transaction control and session settings change no rows: whatever count
// the server answers for them means nothing to the program.
bool changesNoRows(const std::wstring& text) {
    size_t from = 0;
    while (from < text.size() && std::iswspace(text[from])) ++from;
    size_t to = from;
    while (to < text.size() && (std::iswalpha(text[to]) || text[to] == L'%')) ++to;
    std::wstring word = text.substr(from, to - from);
    for (wchar_t& c : word) c = static_cast<wchar_t>(std::towupper(c));
    static const wchar_t* const words[] = {L"COMMIT",    L"ROLLBACK", L"START",          L"SET",      L"SAVEPOINT",
                                           L"RELEASE",   L"BEGIN",    L"%INTRANSACTION", L"%INTRANS", L"%BEGTRANS"};
    return std::any_of(std::begin(words), std::end(words), [&word](const wchar_t* w) { return word == w; });
}

// Types a parameter value may have: the scalars and the dates.
bool isParameterType(Variable::Type t) {
    return (t >= Variable::NONE && t <= Variable::UCHARS_OREF) || t == Variable::DATE || t == Variable::TIME ||
           t == Variable::DATETIME;
}

bool isStringKey(const Variable* key) {
    const Variable::Type t = key->get_type();
    return t == Variable::CCHARS || t == Variable::WCHARS || t == Variable::UCHARS;
}

// Each unit of 8- or 16-bit text becomes one wide character.
std::wstring widened(const Variable* v) {
    switch (v->get_type()) {
        case Variable::WCHARS:
            return v->get_wstring();
        case Variable::UCHARS: {
            std::wstring out;
            for (char16_t c : v->get_u16string()) out.push_back(static_cast<wchar_t>(c));
            return out;
        }
        case Variable::CCHARS: {
            std::wstring out;
            for (char c : v->get_string()) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
            return out;
        }
        default:
            return std::wstring();
    }
}

// Whether a reply carries the statement feature follows from what this
// client asked for at login, never from what the server says it granted: a
// server that grants an option nobody asked for must not shift the reading
// of every later reply (a direct update's count read as a parameter count).
bool fastSelectRequested(const Connection* c) { return c->isFastSelectOption(); }
bool fastInsertRequested(const Connection* c) { return c->isFastInsertOption(); }

// The reply status: the header's message-type field, a signed SQLCODE.
int statusOf(const BufferReader* wire) { return static_cast<int16_t>(wire->readMessageType()); }

// The list offset the reader goes on from (the body start before any read).
int readerOffset(const BufferReader* wire) { return std::max(wire->getOffset(), BODY_OFFSET); }

}  // namespace

Cursor::Cursor(Connection* connection)
    : m_connection(connection),
      m_instream(std::make_unique<InStream>(connection)),
      m_outstream(std::make_unique<OutStream>(connection)) {
    connection->increment_reference_count();
}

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
    if (argument->get_type() == Variable::BOOL) isNamedParamstyle = argument->get_int64() != 0;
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
    std::wstring sql;
    takeArguments(arguments, sql);
    cursorType = type;
    preparse(sql);
    if (statementType == CALL || statementType == CALLWITHRESULT) {
        // A CALL or EXEC text runs as the procedure call; its rows are
        // fetched as a query's, its outputs are not returned (callproc
        // returns them).
        return asOneCall([this] {
            prepareCall();
            bindExecParameters();
            runProcedure();
            return Variable::new_integer(static_cast<long long>(rowcount));
        });
    }
    try {
        if (type == PREPARED) prepare();
        executeSwitcher();
    } catch (...) {
        // A query that failed has no open result to hold its id for.
        if (!rsRow) finishResult();
        throw;
    }
    return Variable::new_integer(static_cast<long long>(rowcount));
}

void Cursor::takeArguments(const Variable* arguments, std::wstring& sql) {
    if (arguments == nullptr || arguments->get_type() != Variable::ARRAY || arguments->get_length() == 0)
        throw CoreException(NULL_POINTER);
    const Variable* text = arguments->get_array_item(0);
    if (text == nullptr) throw CoreException(NULL_POINTER);
    if (text->get_type() != Variable::WCHARS && text->get_type() != Variable::UCHARS)
        throw CoreException("Invalid SQL string type");
    sql = widened(text);
    if (arguments->get_length() != 2) return;
    const Variable* values = arguments->get_array_item(1);
    if (values == nullptr) throw CoreException(NULL_POINTER);
    if (values->get_type() == Variable::ARRAY) {
        for (size_t i = 0; i < values->get_length(); ++i) inputParams.push_back(values->get_array_item(i));
    } else if (values->get_type() == Variable::EXT_OBJECT) {
        if (!isNamedParamstyle) throw CoreException("Incorrect syntax/unsupported type with batched updates");
        inputParams.push_back(values);
        namedInputParamsListOfMaps.push_back(static_cast<const NamedParameterMap*>(values->get_pointer()));
    } else {
        throw CoreException("Provide parameters in a list format");
    }
}

void Cursor::checkArguments() {
    if (isNamedParamstyle) {
        if (inputParams.empty() || inputParams[0] == nullptr || inputParams[0]->get_type() != Variable::EXT_OBJECT)
            throw CoreException("Unsupported syntax for named parameters, use a dictionary");
        size_t previous = 0;
        for (size_t d = 0; d < namedInputParamsListOfMaps.size(); ++d) {
            const NamedParameterMap* map = namedInputParamsListOfMaps[d];
            if (map == nullptr) throw CoreException(NULL_POINTER);
            if (map->empty()) throw CoreException("Dictionary is empty");
            for (const auto& [key, value] : *map) {
                if (key == nullptr || !isStringKey(key)) throw CoreException("Dictionary keys should be of string type");
                if (value == nullptr || !isParameterType(value->get_type()))
                    throw CoreException("Unsupported argument type");
            }
            if (d > 0 && map->size() != previous)
                throw CoreException("Number of key/value pairs in each dictionary do not match");
            previous = map->size();
        }
        return;
    }
    size_t first = 0;
    for (size_t i = 0; i < inputParams.size(); ++i) {
        const Variable* v = inputParams[i];
        if (v == nullptr) throw CoreException(NULL_POINTER);
        size_t count = 1;
        if (v->get_type() == Variable::ARRAY) {
            if (!isBatchUpdate) throw CoreException("Unsupported argument type");
            if (v->get_length() == 0) throw CoreException("Missing value");
            for (size_t j = 0; j < v->get_length(); ++j) {
                const Variable* member = v->get_array_item(j);
                if (member == nullptr || !isParameterType(member->get_type()))
                    throw CoreException("Unsupported argument type");
            }
            if (v->get_length() == 1) throw CoreException("Cannot use list/tuple for single values");
            count = v->get_length();
        } else if (!isParameterType(v->get_type())) {
            throw CoreException("Unsupported argument type");
        }
        if (i == 0) first = count;
        else if (count != first) throw CoreException("Parameter count does not match");
    }
}

// ---- batches ------------------------------------------------------------------------------------

void Cursor::addBatch() {
    checkOpen();
    ++parameterSets;
}

Variable* Cursor::executemany(const Variable* arguments) {
    checkOpen();
    if (m_connection == nullptr || m_connection->isClosed()) throw CoreException("Connection not open");
    cleanUp();
    cleanUpQuery();
    rowcount = 0;
    std::wstring sql;
    takeBatchArguments(arguments, sql);
    cursorType = PREPARED;
    isBatchUpdate = true;
    preparse(sql);
    if (statementType == CALL || statementType == CALLWITHRESULT) {
        if (m_sourcedSets) throw CoreException("A parameter set source does not serve a procedure call");
        return runProcedureBatch();
    }
    try {
        prepare();
        for (size_t i = 0; i < inputParams.size(); ++i) addBatch();
        if (m_sourcedSets && readSourcedSets() == 0) {
            // No set: nothing to run.
            if (!rsRow) finishResult();
            return Variable::new_array(0);
        }
        Variable* result = runBatch();
        // A query sent as a batch opens no result: its id is free again.
        if (!rsRow) finishResult();
        return result;
    } catch (...) {
        if (!rsRow) finishResult();
        throw;
    }
}

void Cursor::takeBatchArguments(const Variable* arguments, std::wstring& sql) {
    if (arguments == nullptr || arguments->get_type() != Variable::ARRAY || arguments->get_length() < 2)
        throw CoreException("executemany takes the statement and a list of parameter sets");
    const Variable* text = arguments->get_array_item(0);
    if (text == nullptr) throw CoreException(NULL_POINTER);
    if (text->get_type() != Variable::WCHARS && text->get_type() != Variable::UCHARS)
        throw CoreException("Invalid SQL string type");
    sql = widened(text);
    const Variable* sets = arguments->get_array_item(1);
    if (sets != nullptr && sets->get_type() == Variable::EXT_OBJECT && !isNamedParamstyle) {
        const ParameterSetSource& source = SourcedSets::sourceOf(*sets);
        m_sourcedSets = std::make_unique<SourcedSets>(source, m_outstream->wire->getLocale(),
                                                      m_outstream->wire->isCompactDoubleEnabled());
        return;
    }
    if (sets == nullptr || sets->get_type() != Variable::ARRAY)
        throw CoreException("executemany takes the parameter sets as a list");
    for (size_t i = 0; i < sets->get_length(); ++i) {
        const Variable* set = sets->get_array_item(i);
        if (set == nullptr) throw CoreException(NULL_POINTER);
        if (set->get_type() == Variable::EXT_OBJECT) {
            if (!isNamedParamstyle) throw CoreException("Incorrect syntax/unsupported type with batched updates");
            namedInputParamsListOfMaps.push_back(static_cast<const NamedParameterMap*>(set->get_pointer()));
        }
        inputParams.push_back(set);
    }
}

// Every set of the host's source, encoded as read (literals and defaults of
// the statement in their places, as writeBatchParameters writes them); the
// number of sets.
size_t Cursor::readSourcedSets() {
    size_t width = 0;
    for (const Parameter* p : parameters->params)
        if (p != nullptr && p->mode == Parameter::INPUT) ++width;
    m_sourcedSets->readAll(width, [this](ListWriter& out, const Variable& set) {
        size_t marker = 0;
        for (const Parameter* p : parameters->params) {
            if (writeMarkerOwnValue(out, p)) continue;
            const Variable* v = set.get_array_item(marker++);
            if (v == nullptr) throw CoreException("A parameter set source left a value out");
            if (!isParameterType(v->get_type())) throw CoreException("Unsupported argument type");
            writeValue(out, v, true);
        }
    });
    const size_t count = m_sourcedSets->count();
    if (count > static_cast<size_t>(INT32_MAX)) throw CoreException("Too many parameter sets");
    parameterSets = static_cast<int>(count);
    return count;
}

Variable* Cursor::runBatch() {
    if (parameterSets > 0) {
        for (const Parameter* p : parameters->params)
            if (p != nullptr && (p->mode == Parameter::INPUT_OUTPUT || p->mode == Parameter::OUTPUT))
                throw CoreException("INOUT/OUT parameters not permitted");
    } else {
        for (const Parameter* p : parameters->params) {
            if (p == nullptr) throw CoreException(NULL_POINTER);
            const bool literal = p->mode == Parameter::REPLACED_LITERAL;
            const Variable* value = p->literalValue();
            if (literal ? value == nullptr || value->is_none() : p->mode == Parameter::INPUT)
                throw CoreException("Missing value");
        }
    }
    validatePreparedParameters();
    Lock hold(m_connection->getLock());
    preparedUpdateExecute();
    return readBatchReply();
}

Variable* Cursor::readBatchReply() {
    try {
        if (parameterSets <= 1) return readSingleBatchCount();
        if (batchInsertErrorFormat) return readBatchErrors();
        if (!fastInsertRequested(m_connection)) return readBatchCounts();
    } catch (const CoreException&) {
        // A statement that failed as a whole answers with the text alone.
        if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS && batchUpdateErrorMessages.empty())
            failBatchWithServerError(sqlcode);
        throw;
    }
    return Variable::new_none();
}

[[noreturn]] void Cursor::failBatchWithServerError(int code) {
    batchUpdateErrorMessages.push_back(getErrorInfo(code));
    throw CoreException(batchUpdateErrorMessages.back());
}

Variable* Cursor::readSingleBatchCount() {
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failBatchWithServerError(sqlcode);
    const int64_t n = m_instream->wire->getInt();
    batchUpdateCount.push_back(n);
    if (n == 1) ++rowcount;
    return Variable::new_array(1, Variable::new_integer(static_cast<long long>(n)));
}

Variable* Cursor::readBatchCounts() {
    const int64_t total =
        ReplyReader::readBatchCounts(*m_instream->wire, parameterSets, BATCH_SET_FAILED, batchUpdateCount);
    rowcount = ReplyReader::addCounts(rowcount, total);
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failBatchWithServerError(sqlcode);
    Variable* result = Variable::new_array(batchUpdateCount.size());
    for (size_t j = 0; j < batchUpdateCount.size(); ++j)
        result->set_array_item(j, Variable::new_integer(static_cast<long long>(batchUpdateCount[j])));
    return result;
}

// The number of failed sets, then per failed set an inner list: its number
// (from 1) and, unless it repeats the previous one, SQLCODE and message.
Variable* Cursor::readBatchErrors() {
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failBatchWithServerError(sqlcode);
    BufferReader& in = *m_instream->wire;
    if (in.isEnd()) throw CoreException("end of wire reached");
    const size_t sets = static_cast<size_t>(parameterSets);
    batchUpdateCount.assign(sets, 1);
    std::vector<std::wstring> texts(sets);
    const int64_t failures = in.getInt();
    if (failures < 0 || failures > parameterSets)
        throw CoreException("Invalid number of failed batch rows in reply: " + std::to_string(failures));
    int64_t code = 0;
    std::wstring message;
    for (int64_t i = 0; i < failures; ++i) {
        std::unique_ptr<ListReader> row(in.getInnerList(m_connection->information().locale));
        if (!row) throw CoreException("Invalid batch error row in reply");
        const int64_t set = row->getInt();
        if (set < 1 || set > parameterSets || batchUpdateCount[static_cast<size_t>(set - 1)] == BATCH_SET_FAILED)
            throw CoreException("Invalid batch row number in reply: " + std::to_string(set));
        if (!row->isEnd()) {
            code = row->getInt();
            message = row->getWideString();
        }
        batchUpdateCount[static_cast<size_t>(set - 1)] = BATCH_SET_FAILED;
        texts[static_cast<size_t>(set - 1)] = L"Batch Row " + std::to_wstring(set) + L" [ SQLCODE: <-" +
                                              std::to_wstring(code) + L">:" + message + L"]";
    }
    rowcount = parameterSets - failures;
    Variable* result = Variable::new_array(sets);
    for (size_t j = 0; j < sets; ++j) {
        if (batchUpdateCount[j] == BATCH_SET_FAILED) {
            batchUpdateErrorMessages.push_back(texts[j]);
            result->set_array_item(j, Variable::new_string(texts[j]));
        } else {
            result->set_array_item(j, Variable::new_integer(1LL));
        }
    }
    return result;
}

// ---- stored procedures ------------------------------------------------------------------------------

Variable* Cursor::callproc(const Variable* arguments) {
    checkOpen();
    if (m_connection == nullptr || m_connection->isClosed()) throw CoreException("Connection is closed");
    cleanUp();
    cleanUpQuery();
    std::wstring sql;
    takeArguments(arguments, sql);
    cursorType = CALLABLE;
    preparse(callText(sql));
    if (statementType != CALL && statementType != CALLWITHRESULT)
        throw CoreException("callproc takes a procedure call: CALL name(...), {call name(...)} or {? = call name(...)}");
    markOutputParameters();
    return asOneCall([this] {
        prepareCall();
        bindExecParameters();
        const bool ready = runProcedure();
        if (multipleResultSets) return Variable::new_bool(ready);
        if (statementType == QUERY && outputParameterList.empty()) return Variable::new_none();
        return processReturnValues();
    });
}

// executemany of a call: the procedure is prepared once and every set
// goes in one "SU"; the reply is read as a batch of updates'. Outputs are
// not returned by a batch, so a call with outputs or result sets is
// refused before it runs.
Variable* Cursor::runProcedureBatch() {
    if (isNamedParamstyle) throw CoreException("Batch updates with stored procedures using named parameters isn't allowed");
    rowcount = 0;
    return asOneCall([this] { return runPreparedProcedureBatch(); });
}

Variable* Cursor::runPreparedProcedureBatch() {
    prepareCall();
    if (multipleResultSets || statementType == QUERY)
        throw CoreException(L"Procedure " + sqlText + L" makes result sets: it cannot run in a batch");
    for (size_t i = 0; i < inputParams.size(); ++i) addBatch();
    // A procedure's description carries no statement flags: sessions that
    // may answer a batch with its failed sets always do for calls.
    batchInsertErrorFormat = m_connection->information().protocolVersion >= BATCH_ERRORS_PROTOCOL_VERSION;
    for (const Parameter* p : parameters->params) {
        if (p == nullptr) throw CoreException(NULL_POINTER);
        if (p->mode == Parameter::INPUT_OUTPUT || p->mode == Parameter::OUTPUT)
            throw CoreException("INOUT/OUT parameters not permitted");
        if (parameterSets == 0 && p->mode == Parameter::INPUT) throw CoreException("Missing value");
    }
    validatePreparedParameters();
    Lock hold(m_connection->getLock());
    storedProcedureUpdate();
    return readBatchReply();
}

// Runs the prepared procedure: SU for an update (the update count follows
// the outputs), SQ for one result set, MS for several.
bool Cursor::runProcedure() {
    if (multipleResultSets) {
        const bool ready = executeMultipleResultSets();
        if (ready && !mrsDone) {
            readColumnMetadata(*m_instream->wire);
            m_nextResultFetch = SQL_MULTIPLE_RESULT_SETS_FETCH_DATA;
            startResultSet();
        }
        return ready;
    }
    if (statementType == QUERY) {
        storedProcedureQuery();
        rowcount = -1;
        return false;
    }
    storedProcedureUpdate();
    BufferReader& in = *m_instream->wire;
    rowcount = in.isEnd() ? -1 : in.getInt();
    return false;
}

// Binds the arguments of an EXEC text to the procedure's parameters (as
// the server described them): positional arguments in order, then
// `@name` arguments by the parameter's name (case ignored). A literal is
// sent as written; `@name` without a literal (`@name = ?`, `@name OUTPUT`)
// takes the host's next value, and is an output when the host gave none
// (or NONE) for it. Parameters no argument reaches take their defaults.
void Cursor::bindExecParameters() {
    if (!execParams || execParams->isEmpty()) return;
    const size_t from = hasReturnValue == IGNORE_RETURN_VALUE ? 1 : 0;
    std::vector<bool> reached(parameters->params.size(), false);
    size_t position = 0;
    size_t walk = 0;
    bool named = false;
    for (const Parameter* argument : execParams->params) {
        if (argument == nullptr) throw CoreException(NULL_POINTER);
        // The variable of `EXEC @result = name ...`: the return value is
        // not returned by an EXEC text.
        if (argument->mode == Parameter::UNKNOWN) continue;
        Parameter* target = execTarget(*argument, position, named, from);
        const size_t index = static_cast<size_t>(parameters->indexOf(target));
        if (reached[index])
            throw CoreException(L"Parameter '" + target->name + L"' is given more than once in the EXEC text");
        reached[index] = true;
        switch (argument->mode) {
            case Parameter::REPLACED_LITERAL:
                target->bind(argument->literalValue(), 0);
                target->mode = Parameter::REPLACED_LITERAL;
                break;
            case Parameter::INPUT_OUTPUT: {
                const Variable* value = execHostValue(*argument, walk);
                if (value == nullptr || value->is_none()) target->mode = Parameter::OUTPUT;
                else target->bind(value, 0);
                break;
            }
            default:
                target->mode = argument->mode;
                break;
        }
        if (argument->scale != -1) target->scale = argument->scale;
    }
    for (size_t i = from; i < parameters->params.size(); ++i)
        if (!reached[i]) parameters->params[i]->mode = Parameter::DEFAULT_PARAMETER;
}

// The procedure parameter an EXEC argument goes to.
Parameter* Cursor::execTarget(const Parameter& argument, size_t& position, bool& named, size_t from) {
    if (argument.name.empty()) {
        if (named) throw CoreException("An EXEC text gives its positional arguments before its @name arguments");
        const size_t index = from + position++;
        if (index >= parameters->params.size())
            throw CoreException(L"Procedure " + sqlText + L" takes " +
                                std::to_wstring(parameters->params.size() - from) + L" arguments; the EXEC text gives more");
        return parameters->params[index];
    }
    named = true;
    const std::wstring wanted = ParameterCollection::upperName(argument.name);
    for (size_t i = from; i < parameters->params.size(); ++i) {
        Parameter* p = parameters->params[i];
        if (p != nullptr && ParameterCollection::upperName(p->name) == wanted) return p;
    }
    throw CoreException(L"No such parameter: " + argument.name);
}

// The host's value for an `@name` argument without a literal: the next
// positional value, or the dictionary's value under that name; null when
// there is none.
const Variable* Cursor::execHostValue(const Parameter& argument, size_t& walk) const {
    if (isNamedParamstyle) {
        if (namedInputParamsListOfMaps.empty() || namedInputParamsListOfMaps[0] == nullptr) return nullptr;
        for (const auto& [key, value] : *namedInputParamsListOfMaps[0])
            if (key != nullptr && isStringKey(key) && widened(key) == argument.name) return value;
        return nullptr;
    }
    return walk < inputParams.size() ? inputParams[walk++] : nullptr;
}

// The `@name` arguments of an EXEC text that take a host value.
size_t Cursor::execHostSlots() const {
    size_t n = 0;
    if (execParams)
        for (const Parameter* p : execParams->params)
            if (p != nullptr && p->mode == Parameter::INPUT_OUTPUT) ++n;
    return n;
}

// A bare procedure name (`Ledger.Scale`) is called with one marker per
// positional value given; a call text is taken as it is. (Named values
// need markers in the procedure's order, which only a call text gives.)
std::wstring Cursor::callText(const std::wstring& text) const {
    size_t from = text.find_first_not_of(L" \t\r\n");
    size_t to = text.find_last_not_of(L" \t\r\n");
    if (from == std::wstring::npos) return text;
    const std::wstring name = text.substr(from, to - from + 1);
    for (wchar_t c : name)
        if (!(iswalnum(static_cast<wint_t>(c)) || c == L'_' || c == L'.' || c == L'%')) return text;
    const std::wstring upper = ParameterCollection::upperName(name);
    if (upper == L"CALL" || upper == L"EXEC" || upper == L"EXECUTE") return text;
    if (isNamedParamstyle) return text;
    std::wstring call = L"{call " + name + L"(";
    for (size_t i = 0; i < inputParams.size(); ++i) call += i ? L", ?" : L"?";
    return call + L")}";
}

// A marker whose value is NONE, and every marker past the values given,
// is an output of the call.
void Cursor::markOutputParameters() {
    if (isNamedParamstyle) {
        const NamedParameterMap* map = namedInputParamsListOfMaps.empty() ? nullptr : namedInputParamsListOfMaps[0];
        if (map == nullptr) return;
        for (Parameter* p : parameters->params) {
            if (p == nullptr || p->mode != Parameter::INPUT) continue;
            for (const auto& [key, value] : *map)
                if (key != nullptr && isStringKey(key) && widened(key) == p->name && value != nullptr &&
                    value->is_none())
                    p->mode = Parameter::OUTPUT;
        }
        return;
    }
    size_t k = 0;
    size_t markers = 0;
    for (const Parameter* p : parameters->params)
        if (p != nullptr && p->mode == Parameter::INPUT) ++markers;
    // More values than the call has markers would be dropped without a word,
    // and the call would run with what was left: refuse it as execute does.
    if (inputParams.size() > markers) {
        if (execParams && !execParams->isEmpty()) return;  // an EXEC text's checks are its own
        throw CoreException("Incorrect number of parameters");
    }
    for (Parameter* p : parameters->params) {
        if (p == nullptr || p->mode != Parameter::INPUT) continue;
        const Variable* v = k < inputParams.size() ? inputParams[k] : nullptr;
        if (v == nullptr || v->is_none()) p->mode = Parameter::OUTPUT;
        ++k;
    }
}

void Cursor::prepareCall() {
    if (getCachedInfo()) return;
    prepareStoredProcedure();
}

void Cursor::prepareStoredProcedure() {
    Lock hold(m_connection->getLock());
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_PREPARE_STORED_PROCEDURE);
    out->set(sqlText);
    sqlcode = exchange(SQL_PREPARE_STORED_PROCEDURE, 0, InStream::s_SEND_DATA, true);
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    m_procedureCall = true;
    BufferReader& in = *m_instream->wire;
    const int start = readerOffset(&in);
    processStoredProcedureMetaData(in);
    // A call with several result sets is prepared for each run: the result
    // sets a run leaves pending live under its id until they are read.
    if (!multipleResultSets) addCachedCall(in, start);
}

// The cached description is read as the server's reply to "SP" is, against
// this call's own parameters.
bool Cursor::prepareCachedCall(const CachedPrepare& entry) {
    std::vector<unsigned char> metadata(entry.procedureMetadata);
    ListReader in(metadata.data(), metadata.size(), m_connection->information().locale);
    m_procedureCall = true;
    processStoredProcedureMetaData(in);
    return true;
}

void Cursor::addCachedCall(const ListReader& in, int start) {
    // Held before it can be found, so no other cursor runs it meanwhile.
    holdCall(statementID);
    auto entry = std::make_shared<CachedPrepare>(hasReturnValue, statementType, sqlText, *parameters,
                                                 additionalParameterInfo_buffer, statementID, columns,
                                                 statementFeatureOption, maxRowItemCount);
    entry->procedureCall = true;
    entry->procedureKind = m_procedureKind;
    entry->procedureMetadata.assign(in.getBuffer() + start, in.getBuffer() + in.getOffset());
    entry->colNameParamNameMap = colNameParamNameMap;
    m_connection->statementCache().addPrepared(std::move(entry));
}

void Cursor::holdCall(int id) {
    releaseCall();
    m_connection->statementCache().markBusy(id);
    m_callHoldID = id;
}

void Cursor::releaseCall() {
    if (m_callHoldID >= 0 && m_connection != nullptr) m_connection->statementCache().markIdle(m_callHoldID);
    m_callHoldID = -1;
}

// Rows of the call's result set still on the server keep its id busy until
// they are read (see finishResult).
void Cursor::finishCall() {
    if (rsRow && !fetchDone) claim(m_resultStatementID);
    releaseCall();
}

// The procedure's kind: bit 0 a result set, bit 1 a return value; below 0
// several result sets (-1 without a return value).
void Cursor::processStoredProcedureMetaData(ListReader& in) {
    m_procedureKind = INT64_MIN;
    const int64_t kind = in.getInt();
    m_procedureKind = kind;
    if (kind < 0) {
        multipleResultSets = true;
        mrsDone = false;
        if (!storedProcedureParameterInfo(in, kind != -1)) throw CoreException("Parameter list mismatch.");
        statementType = QUERY;
        return;
    }
    if (kind > 3) throw CoreException("Invalid procedure kind in reply: " + std::to_string(kind));
    if (kind & 1) readColumnMetadata(in);
    // A call that cannot be matched to the procedure's parameters fails
    // here, before anything runs.
    if (!storedProcedureParameterInfo(in, kind > 1) || parameterListMismatchException)
        throw CoreException("Parameter list mismatch.");
    statementType = (kind & 1) ? QUERY : UPDATE;
}

// Matches the call's parameters with the server's list (which counts a
// return value as its first parameter). False: they cannot be matched.
bool Cursor::storedProcedureParameterInfo(ListReader& in, bool serverHasReturn) {
    const int64_t count = in.getInt();
    if (count < 0 || count > 0xFFFF) throw CoreException("Invalid parameter count in reply: " + std::to_string(count));
    auto size = [this] { return static_cast<int64_t>(parameters->size()); };
    if (m_parametersMatched) {
        // Matched already (the first description of this call): matching
        // again would add or drop parameters a second time.
        // The server does not count a return value it does not have.
        if (count != size() - (hasReturnValue == NULL_RETURN_VALUE ? 1 : 0)) return false;
        readProcedureParameterData(in, count);
        return true;
    }
    if (execParams && !execParams->isEmpty()) {
        // The arguments are in the text: one parameter per procedure
        // parameter, bound by bindExecParameters. A return value the text
        // names is not returned.
        while (size() < count) parameters->add(0, new Parameter());
        if (size() != count) return false;
        hasReturnValue = serverHasReturn ? IGNORE_RETURN_VALUE : NO_RETURN_VALUE;
        readProcedureParameterData(in, count);
        m_parametersMatched = true;
        return true;
    }
    auto lastIsDefault = [this] {
        return !parameters->params.empty() && parameters->params.back() != nullptr &&
               parameters->params.back()->mode == Parameter::DEFAULT_PARAMETER;
    };
    const bool S = serverHasReturn;
    int& R = hasReturnValue;
    if (count == size() - 1) {
        if (S || R != HAS_RETURN_VALUE) {
            if (!(((size() == 2 && count == 1) || (size() == 1 && count == 0)) && lastIsDefault())) return false;
            if (!S && R != NO_RETURN_VALUE) return false;
            if (S && R != HAS_RETURN_VALUE) return false;
            delete parameters->remove(static_cast<int>(size() - 1));
        } else {
            R = NULL_RETURN_VALUE;
        }
    } else if (count == size() + 1) {
        if (!S || R != NO_RETURN_VALUE) {
            parameters->add(new Parameter(Parameter::DEFAULT_PARAMETER));
        } else {
            parameters->add(0, new Parameter());
            R = IGNORE_RETURN_VALUE;
        }
    } else if (count != size()) {
        parameterListMismatchException = true;
        if (S && R == NO_RETURN_VALUE) {
            R = IGNORE_RETURN_VALUE;
            parameters->add(0, new Parameter(Parameter::OUTPUT, L'?'));
        }
        while (size() < count) parameters->add(new Parameter(Parameter::DEFAULT_PARAMETER));
        if (size() != count) return false;
    } else if (!((R == NO_RETURN_VALUE && !S) || (R == HAS_RETURN_VALUE && S))) {
        Parameter* only = size() == 1 ? parameters->params[0] : nullptr;
        const bool accepted = only != nullptr && ((only->mode == Parameter::DEFAULT_PARAMETER && S && R == NO_RETURN_VALUE) ||
                                                  (only->mode == Parameter::UNKNOWN && S && R == IGNORE_RETURN_VALUE));
        if (!accepted) return false;
        delete parameters->set(0, new Parameter());
        R = IGNORE_RETURN_VALUE;
    }
    readProcedureParameterData(in, count);
    m_parametersMatched = true;
    return true;
}

// Per parameter: type, precision, scale, nullable, name, mode (not used:
// the call's own markers say what is sent).
void Cursor::readProcedureParameterData(ListReader& in, int64_t count) {
    parameters->userIndex.assign(static_cast<size_t>(count) + 1, -1);
    int users = 0;
    for (int i = 0; i < count; ++i) {
        Parameter* p = parameters->get(i);
        if (p == nullptr) throw CoreException(NULL_POINTER);
        p->type = in.getInt();
        p->precision = in.getInt();
        p->scale = in.getInt();
        p->nullable = in.getInt();
        const std::wstring serverName = in.getWideString();
        in.getInt();
        if (!p->name.empty()) colNameParamNameMap.emplace(serverName, p->name);
        else p->name = serverName;
        if (p->mode != Parameter::REPLACED_LITERAL) parameters->userIndex[static_cast<size_t>(++users)] = i;
    }
    parameters->userParamCnt = users;
}

// int 1 (one set); the number of parameters (the return value not
// counted); then per parameter its value, or an undefined item for an
// output or a defaulted one. A batch sends every set, one after another.
void Cursor::writeStoredProcedureParameters(ListWriter& out) {
    const size_t from = std::min<size_t>(hasReturnValue != NO_RETURN_VALUE ? 1 : 0, parameters->params.size());
    if (isBatchUpdate && parameterSets > 0) {
        writeProcedureBatch(out, from);
        return;
    }
    out.set(1L);
    out.set(static_cast<long>(parameters->params.size() - from));
    size_t walk = returnMarkerValues(from);
    for (size_t i = from; i < parameters->params.size(); ++i) writeProcedureValue(out, parameters->params[i], walk);
}

// The return value is not sent. Outside callproc its `?` is an input
// marker all the same, and the host's value for it is passed over, so
// the arguments take the values that follow.
size_t Cursor::returnMarkerValues(size_t from) const {
    size_t n = 0;
    for (size_t i = 0; i < from; ++i)
        if (parameters->params[i] != nullptr && parameters->params[i]->mode == Parameter::INPUT) ++n;
    return n;
}

void Cursor::writeProcedureValue(ListWriter& out, const Parameter* p, size_t& walk) {
    if (p == nullptr) throw CoreException(NULL_POINTER);
    switch (p->mode) {
        case Parameter::INPUT:
        case Parameter::INPUT_OUTPUT:
            if (p->bound && !p->values.empty()) {
                // Bound from an EXEC text's argument.
                writeValue(out, p->values.front(), true);
                break;
            }
            if (inputParams.empty()) throw CoreException("Missing value");
            if (isNamedParamstyle) writeValue(out, namedValue(p->name), false);
            else writeValue(out, positionalValue(walk), true);
            break;
        case Parameter::REPLACED_LITERAL: {
            // A literal argument goes as written in the call.
            const Variable* literal = p->literalValue();
            if (literal == nullptr) out.setNull();
            else writeValue(out, literal, true);
            break;
        }
        default:
            // Outputs and defaulted arguments: the server fills them. A
            // marker's value slot is used up all the same.
            out.setUndefined();
            if (p->paramType == L'?') ++walk;
            break;
    }
}

// The number of sets, the number of parameters, then each set's values in
// the parameters' order: literals as written, set member k for marker k.
void Cursor::writeProcedureBatch(ListWriter& out, size_t from) {
    if (isNamedParamstyle) throw CoreException("Batch updates with stored procedures using named parameters isn't allowed");
    out.set(static_cast<long>(parameterSets));
    out.set(static_cast<long>(parameters->params.size() - from));
    for (size_t j = 0; j < static_cast<size_t>(parameterSets); ++j) {
        size_t marker = returnMarkerValues(from);
        for (size_t i = from; i < parameters->params.size(); ++i) {
            const Parameter* p = parameters->params[i];
            if (p == nullptr) throw CoreException(NULL_POINTER);
            if (p->mode == Parameter::INPUT) {
                writeValue(out, batchValue(j, marker++), true);
                continue;
            }
            size_t unused = 0;
            writeProcedureValue(out, p, unused);
        }
    }
}

// Sends the procedure request written so far with its arguments; the
// reply's SQLCODE.
int Cursor::procedureExchange(const unsigned char* type, int leadingZeros) {
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(type);
    for (int i = 0; i < leadingZeros; ++i) out->set(0L);
    writeStoredProcedureParameters(*out);
    return exchange(type, statementID, InStream::s_SEND_DATA, false);
}

// The outputs follow in the reply (a batch's answer instead, read by the
// batch).
void Cursor::storedProcedureUpdate() {
    Lock hold(m_connection->getLock());
    sqlcode = procedureExchange(SQL_STORED_PROCEDURE_UPDATE_EXECUTE, 3);
    if (sqlcode == SQLCODE_STATEMENT_FORGOTTEN) {
        update404();
        return;
    }
    // A batch's reply says which sets failed; the batch reads it.
    if (batchOfCalls()) return;
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    getOutputParameters();
}

// Two replies: the output values, then the first rows.
void Cursor::storedProcedureQuery() {
    Lock hold(m_connection->getLock());
    fetchDone = false;
    sqlcode = procedureExchange(SQL_STORED_PROCEDURE_QUERY_EXECUTE, 3);
    if (sqlcode == SQLCODE_STATEMENT_FORGOTTEN) {
        query404();
        return;
    }
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    if (sqlcode == SQLCODE_NO_MORE_ROWS) {
        fetchDone = true;
        return;
    }
    readOutputsThenRows();
}

// The outputs in the first reply, the first rows in the second. Outputs
// that cannot be read leave the rows' reply on its way: it is taken off
// the link, so the session stays in step, and the failure reported.
void Cursor::readOutputsThenRows() {
    try {
        getOutputParameters();
    } catch (const CoreException&) {
        skipSecondReply();
        throw;
    }
    readProcedureRows();
}

// Reads and drops the second reply to the request last sent. A failure to
// read it is the link's, which the read reports by closing the session;
// the caller's failure is the one to report.
void Cursor::skipSecondReply() {
    try {
        m_instream->readMessageSql(m_lastSequence, statementID, InStream::s_FETCH_DATA, 0, nullptr);
    } catch (const CoreException&) {
    }
}

// The second reply of a call that makes one result set: its first rows.
void Cursor::readProcedureRows() {
    m_instream->readMessageSql(m_lastSequence, statementID, InStream::s_FETCH_DATA, 0, nullptr);
    sqlcode = statusOf(m_instream->wire);
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    m_nextResultFetch = SQL_STORED_PROCEDURE_FETCH_DATA;
    startResultSet();
}

// True when a result set follows in the reply (its columns next). A
// forgotten call is run again directly once (`rerun`).
bool Cursor::executeMultipleResultSets(bool rerun) {
    Lock hold(m_connection->getLock());
    fetchDone = false;
    sqlcode = procedureExchange(SQL_EXECUTE_MULTIPLE_RESULT_SETS, 2);
    if (sqlcode == SQLCODE_STATEMENT_FORGOTTEN && rerun) return directExecuteStoredProcedure();
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    getOutputParameters();
    const int64_t kind = m_instream->wire->getInt();
    if (kind >= 0) {
        rowcount = kind;
        return false;
    }
    if (kind == -2) {
        rowcount = -1;
        mrsDone = true;
        return false;
    }
    if (kind != -1) throw CoreException("Invalid result type value");
    return true;
}

// The call prepared and run in one request, under a new statement id: the
// procedure's description comes first in the reply, read against the
// call's parameters as matched when it was prepared. A procedure with
// several result sets is only prepared by it, and run with "MS" next.
// True when such a procedure has its first result set ready.
bool Cursor::directExecuteStoredProcedure() {
    Lock hold(m_connection->getLock());
    // The cached entry under the forgotten id is not used again.
    m_connection->statementCache().removePrepared(sqlText, statementID);
    const StatementType before = statementType;
    const bool severalBefore = multipleResultSets;
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_DIRECT_STORED_PROCEDURE);
    out->set(sqlText);
    for (int i = 0; i < 3; ++i) out->set(0L);
    writeStoredProcedureParameters(*out);
    sqlcode = exchange(SQL_DIRECT_STORED_PROCEDURE, 0, InStream::s_SEND_DATA, true);
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    try {
        const int start = readerOffset(m_instream->wire);
        processStoredProcedureMetaData(*m_instream->wire);
        if (statementType != before || multipleResultSets != severalBefore)
            throw CoreException(L"Procedure " + sqlText + L" is not the one prepared: it makes other results now");
        if (!multipleResultSets) addCachedCall(*m_instream->wire, start);
    } catch (...) {
        // The rows of a procedure that makes one result set are on their
        // way all the same: they are taken off the link so the session
        // stays in step. A kind that could not be read is the one prepared.
        const bool oneResultSet = m_procedureKind == INT64_MIN
                                      ? before == QUERY && !severalBefore
                                      : m_procedureKind >= 0 && m_procedureKind <= 3 && (m_procedureKind & 1) != 0;
        const bool rowsFollow = oneResultSet && sqlcode == SQLCODE_OK;
        if (rowsFollow) skipSecondReply();
        throw;
    }
    if (multipleResultSets) return executeMultipleResultSets(false);
    if (batchOfCalls()) return false;
    if (sqlcode == SQLCODE_NO_MORE_ROWS) {
        fetchDone = true;
        return false;
    }
    if (statementType == QUERY) readOutputsThenRows();
    else getOutputParameters();
    return false;
}

// One value per parameter (none for a return value the server does not
// have): kept as a copy, with where each parameter's value starts. The
// reply reader is left after them.
void Cursor::getOutputParameters() {
    BufferReader& in = *m_instream->wire;
    const int start = readerOffset(&in);
    const int end = static_cast<int>(BODY_OFFSET + m_instream->lastDataSize());
    ListItem item(in.getBuffer(), static_cast<size_t>(end));
    item.setNextOffset(start);
    const bool missingReturn = hasReturnValue == NULL_RETURN_VALUE;
    // The missing return value reads as the SQL empty string.
    static const unsigned char EMPTY_ELEMENT[] = {3, 1, 0};
    outputParameterList.clear();
    outputOffsets.clear();
    if (missingReturn) {
        outputParameterList.assign(EMPTY_ELEMENT, EMPTY_ELEMENT + 3);
        outputOffsets.push_back(0);
    }
    const int base = static_cast<int>(outputParameterList.size()) - start;
    for (size_t i = missingReturn ? 1 : 0; i < parameters->params.size(); ++i) {
        const Parameter* p = parameters->params[i];
        if (!item.hasNext()) throw CoreException("No more data");
        outputOffsets.push_back(item.getNextOffset() + base);
        item.next();
        const bool output = p != nullptr && (p->mode == Parameter::INPUT_OUTPUT || p->mode == Parameter::OUTPUT ||
                                             p->mode == Parameter::RETURN_VALUE);
        if (output && item.isUndefined()) throw CoreException("Output/Default parameter not assigned a value.");
    }
    const int stop = item.getNextOffset();
    outputParameterList.insert(outputParameterList.end(), in.getBuffer() + start, in.getBuffer() + stop);
    in.getListItem()->setNextOffset(stop);
    if (missingReturn) hasReturnValue = HAS_RETURN_VALUE;
}

Variable* Cursor::outputValue(size_t index, const Parameter& parameter) {
    const int offset = outputOffsets[index];
    const size_t at = static_cast<size_t>(offset);
    const size_t room = at < outputParameterList.size() ? outputParameterList.size() - at : 0;
    const unsigned char* element = outputParameterList.data() + (room > 0 ? at : 0);
    // An 8-bit text element without data is no value; one whose single
    // data byte is 1 is no value either, and one whose single byte is 0 the
    // empty string. Every other one-byte text ("a", "0", "\xe9") is a value
    // like any other. The length is read before the bytes it announces.
    if (room >= 2 && element[0] == 2 && element[1] == ITEM_BYTES) return Variable::new_none();
    if (room >= 3 && element[0] == 3 && element[1] == ITEM_BYTES) {
        if (element[2] == 1) return Variable::new_none();
        if (element[2] == 0)
            return parameter.type == TYPE_BINARY || parameter.type == TYPE_VARBINARY ? Variable::new_bytes_COPY(nullptr, 0)
                                                                                : Variable::new_string(L"");
    }
    Variable* v = DataRow::readValue(outputParameterList.data(), static_cast<int>(outputParameterList.size()), offset,
                                     parameter.type, m_connection->information().locale);
    if (parameter.type == TYPE_RESULT_SET) {
        // A result set: its rows, read to the end.
        std::unique_ptr<Variable> handle(v);
        if (handle->is_none()) return Variable::new_none();
        getResultSet(*handle);
        return fetchall();
    }
    if (parameter.type != -4 && parameter.type != -1) return v;
    std::unique_ptr<Variable> identifier(v);
    return getStream(*identifier, parameter.type == -4);
}

// Opens a result set handed out as an output value: its columns and first
// rows come in the reply, more with the procedure fetch.
void Cursor::getResultSet(const Variable& value) {
    Lock hold(m_connection->getLock());
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_GET_RESULT_SET_OBJECT);
    out->set(&value);
    out->set(0L);
    sqlcode = exchange(SQL_GET_RESULT_SET_OBJECT, statementID, InStream::s_SEND_DATA, false);
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    columns.reset();
    readColumnMetadata(*m_instream->wire);
    // Rows follow the columns: a result set without any is a broken reply.
    if (!columns || columns->empty()) throw CoreException("Invalid column count in result set reply");
    m_nextResultFetch = SQL_STORED_PROCEDURE_FETCH_DATA;
    startResultSet();
}

// The parameters' values after the call, in order: inputs, outputs, in-out
// parameters and the return value.
Variable* Cursor::processReturnValues() {
    std::vector<std::unique_ptr<Variable>> values;
    for (size_t i = 0; i < parameters->params.size() && i < outputOffsets.size(); ++i) {
        const Parameter* p = parameters->params[i];
        if (p == nullptr) continue;
        if (p->mode != Parameter::INPUT && p->mode != Parameter::OUTPUT && p->mode != Parameter::INPUT_OUTPUT &&
            p->mode != Parameter::RETURN_VALUE)
            continue;
        values.emplace_back(outputValue(i, *p));
    }
    if (values.empty()) return Variable::new_none();
    Variable* array = Variable::new_array(values.size());
    for (size_t i = 0; i < values.size(); ++i) array->set_array_item(i, values[i].release());
    return array;
}

// ---- pre-parsing -------------------------------------------------------------------------------

void Cursor::preparse(const std::wstring& sql) {
    StatementCache& cache = m_connection->statementCache();
    // A procedure call's parameters change with the values given and the
    // server's parameter list: it is pre-parsed afresh every time.
    const bool callable = cursorType == CALLABLE;
    if (std::shared_ptr<const CachedSQL> hit = callable ? nullptr : cache.findPreParsed(sql)) {
        hasReturnValue = hit->hasReturnValue;
        parameters = std::make_unique<ParameterCollection>(*hit->parameters, false);
        sqlText = hit->sqlText;
        statementType = hit->statementType;
        additionalParameterInfo_buffer = hit->additionalParameterInfo_buffer;
        // The values must still match the markers, cached text or not.
        checkUserCount();
        return;
    }
    parameters = std::make_unique<ParameterCollection>();
    checkArguments();
    try {
        preparser = std::make_unique<Parser>(sql, m_connection->information().delimitedIDs == 1, 0);
        preparser->preparse();
        execParams.reset(preparser->getExecParams());
        const ListWriter* info = preparser->getParamInfo();
        if (info != nullptr && info->getOffset() > 0)
            additionalParameterInfo_buffer.assign(info->getBuffer(), info->getBuffer() + info->getOffset());
        statementType = preparser->getStatementType();
        sqlText = preparser->getPreparsedSQL();
        if (statementType == CALL) hasReturnValue = NO_RETURN_VALUE;
        if (statementType == CALLWITHRESULT) hasReturnValue = HAS_RETURN_VALUE;
        updateParameters(*preparser);
    } catch (const CoreException& e) {
        throw CoreException(e.wwhat());
    }
    if (statementType == DDL_ALTER_DROP || statementType == DDL_OTHER || statementType == STMT_USE) return;
    if (execParams && !execParams->isEmpty()) return;
    if (callable || statementType == CALL || statementType == CALLWITHRESULT) return;
    cache.addPreParsed(sql, std::make_shared<CachedSQL>(hasReturnValue, statementType, sqlText, *parameters,
                                                        additionalParameterInfo_buffer));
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
                        if (!isNamedParamstyle) {
                            if (count != 1) throw CoreException("Unsupported syntax for named parameters, use a dictionary");
                            isNamedParamstyle = true;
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
        if (parameters->hasNamedParameters() || isNamedParamstyle) parameters->updateNames();
    }
    checkUserCount();
}

// The host's values against the statement's markers.
void Cursor::checkUserCount() {
    if (isBatchUpdate && execParams && !execParams->isEmpty())
        throw CoreException("executemany takes a call with ? markers (CALL name(?, ...)), not an EXEC text with "
                            "arguments");
    if (isBatchUpdate) {
        checkBatchShape();
        return;
    }
    const int users = parameters->userParamCnt;
    if (execParams && !execParams->isEmpty()) {
        // An EXEC text takes host values only for its `@name` arguments
        // without a literal (fewer: the rest are outputs).
        if (isNamedParamstyle ? inputParams.size() > 1 : inputParams.size() > execHostSlots())
            throw CoreException("Incorrect number of parameters: an EXEC text takes host values only for its "
                                "@name arguments without a value in the text");
        return;
    }
    if (isNamedParamstyle) {
        if (users == 0 && inputParams.empty()) return;
        if (inputParams.size() != 1 || inputParams[0] == nullptr ||
            inputParams[0]->get_type() != Variable::EXT_OBJECT || namedInputParamsListOfMaps.size() != 1)
            throw CoreException("Incorrect syntax/unsupported type for non-batch SQL statements with named parameters");
        const NamedParameterMap* map = namedInputParamsListOfMaps[0];
        if (map == nullptr) throw CoreException(NULL_POINTER);
        if (cursorType == CALLABLE) return;  // outputs are marked instead
        if (static_cast<int>(map->size()) != users) throw CoreException("Incorrect number of named parameters");
        return;
    }
    if (cursorType == CALLABLE) return;  // outputs are marked instead
    if (static_cast<int>(inputParams.size()) != users) throw CoreException("Incorrect number of parameters");
}

// A batch's first set against the markers; the argument checks have made
// every other set the same shape.
void Cursor::checkBatchShape() {
    // A statement found pre-parsed skipped the argument checks.
    checkArguments();
    if (inputParams.empty()) return;
    const int users = parameters->userParamCnt;
    if (isNamedParamstyle) {
        const NamedParameterMap* first = namedInputParamsListOfMaps.empty() ? nullptr : namedInputParamsListOfMaps[0];
        if (first == nullptr || static_cast<int>(first->size()) != users)
            throw CoreException("Parameter mismatch for batched named parameters");
        return;
    }
    const Variable* first = inputParams[0];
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
    prepareNew();
}

// A query claims the cached statement's id for its result (see claim); a
// procedure call holds it for the call (see holdCall).
bool Cursor::getCachedInfo() {
    const bool call = statementType == CALL || statementType == CALLWITHRESULT;
    const bool query = statementType == QUERY;
    std::shared_ptr<const CachedPrepare> entry =
        m_connection->statementCache().findPrepared(sqlText, query || call, call);
    if (entry == nullptr) return false;
    if (call) {
        releaseCall();
        m_callHoldID = entry->statementID;
    } else if (query) {
        finishResult();
        m_busyStatementID = entry->statementID;
    }
    return prepareCached(*entry);
}

// The server keeps one open result per statement id. A query's id is held
// busy from before it can be found in the cache until its result has been
// read to the end, so that no other cursor runs the statement under the
// same id meanwhile and takes its rows.
void Cursor::claim(int id) {
    finishResult();
    m_connection->statementCache().markBusy(id);
    m_busyStatementID = id;
}

bool Cursor::prepareCached(const CachedPrepare& entry) {
    statementID = entry.statementID;
    statementFeatureOption = entry.statementFeatureOption;
    if (entry.procedureCall) return prepareCachedCall(entry);
    if (statementType == QUERY && entry.columns && !entry.columns->empty()) columns = entry.columns;
    std::vector<std::wstring> names;
    if (isNamedParamstyle)
        for (const Parameter* p : parameters->params) names.push_back(p ? p->name : std::wstring());
    parameters->updateParameterInfo(*entry.parameters);
    if (isNamedParamstyle) {
        for (size_t i = 0; i < names.size() && i < parameters->params.size(); ++i)
            if (parameters->params[i] != nullptr) parameters->params[i]->name = names[i];
        parameters->updateNames();
    }
    maxRowItemCount = entry.maxRowItemCount;
    batchInsertErrorFormat = entry.batchInsertErrors;
    return true;
}

void Cursor::addCachedPrepare() {
    auto entry = std::make_shared<CachedPrepare>(hasReturnValue, statementType, sqlText, *parameters,
                                                 additionalParameterInfo_buffer, statementID, columns,
                                                 statementFeatureOption, maxRowItemCount);
    entry->batchInsertErrors = batchInsertErrorFormat;
    m_connection->statementCache().addPrepared(std::move(entry));
}

// Sends the request written in the out stream and reads its reply. The
// caller holds the connection's lock. A new statement takes its id here.
int Cursor::exchange(const unsigned char* type, int statement, int callType, bool newStatement) {
    if (newStatement) {
        statementID = m_connection->getStatementID();
        statement = statementID;
    }
    (void)type;  // written with the body, which the type starts
    BufferWriter* out = m_outstream->wire;
    out->writeStatementID(statement);
    const int seq = m_connection->getNewSequenceNumber();
    m_outstream->send(seq);
    m_instream->readMessageSql(seq, statement, callType, 0, nullptr);
    m_lastSequence = seq;
    return statusOf(m_instream->wire);
}

void Cursor::prepareNew() {
    bool cacheIt = false;
    {
        Lock hold(m_connection->getLock());
        BufferWriter* out = m_outstream->wire;
        out->writeMessageType(SQL_PREPARE);
        out->set(1L);
        out->set(sqlText);
        out->setRawBytes(additionalParameterInfo_buffer.data(), static_cast<int>(additionalParameterInfo_buffer.size()));
        sqlcode = exchange(SQL_PREPARE, 0, InStream::s_SEND_DATA, true);
        if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
        BufferReader& in = *m_instream->wire;
        if (fastSelectRequested(m_connection) || fastInsertRequested(m_connection))
            ReplyReader::readStatementFeature(in, statementFeatureOption, maxRowItemCount);
        if (statementType == QUERY) readColumnMetadata(in);
        readParameterMetadata();
        cacheIt = addToServerCache;
        if (statementType == QUERY) claim(statementID);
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
    const int64_t flags =
        ReplyReader::readParameterInfo(*m_instream->wire, *parameters, statementFeatureOption == 2);
    addToServerCache = (flags & FLAG_STATEMENT_CACHED) != 0;
    batchInsertErrorFormat = (flags & FLAG_BATCH_INSERT_ERRORS) != 0 &&
                             m_connection->information().protocolVersion >= BATCH_ERRORS_PROTOCOL_VERSION;
}

// ---- running -------------------------------------------------------------------------------------

void Cursor::executeSwitcher() {
    checkOpen();
    if (m_connection == nullptr || m_connection->isClosed()) throw CoreException("Connection not open");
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
    fetchDone = false;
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
        BufferReader& in = *m_instream->wire;
        rowcount = in.isEnd() ? -1 : in.getInt();
        // A definition or a transaction statement changes no rows: its count means nothing.
        if (isDDL(statementType) || changesNoRows(sqlText)) rowcount = -1;
    }
}

void Cursor::sendDirectQueryRequest() {
    Lock hold(m_connection->getLock());
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_DIRECT_QUERY);
    out->set(1L);
    out->set(sqlText);
    out->setRawBytes(additionalParameterInfo_buffer.data(), static_cast<int>(additionalParameterInfo_buffer.size()));
    writeParameters(*out, false);
    out->set(0L);
    out->set(0L);
    sqlcode = exchange(SQL_DIRECT_QUERY, 0, InStream::s_SEND_DATA, true);
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    BufferReader& in = *m_instream->wire;
    try {
        if (fastSelectRequested(m_connection))
            ReplyReader::readStatementFeature(in, statementFeatureOption, maxRowItemCount);
        readColumnMetadata(in);
        readParameterMetadata();
    } catch (const CoreException&) {
        // Metadata the cursor cannot read: the rows' reply is still on its
        // way, and is taken off the link so the session stays in step.
        m_instream->readMessageSql(m_lastSequence, statementID, InStream::s_FETCH_DATA, 0, nullptr);
        throw;
    }
    claim(statementID);
    addCachedPrepare();
    // The first rows come in a second reply to the same request.
    m_instream->readMessageSql(m_lastSequence, statementID, InStream::s_FETCH_DATA, 0, nullptr);
    sqlcode = statusOf(m_instream->wire);
    if (sqlcode == SQLCODE_STATEMENT_FORGOTTEN && !m_rerunningDirectQuery) {
        // The server let go of the statement before its rows: run it again
        // under a new id, once; a server that forgets that one too fails
        // with its text rather than have us ask for ever.
        m_rerunningDirectQuery = true;
        try {
            query404();
        } catch (...) {
            m_rerunningDirectQuery = false;
            throw;
        }
        m_rerunningDirectQuery = false;
        return;
    }
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    startResultSet();
}

void Cursor::sendDirectUpdateRequest() {
    bool cacheIt = false;
    {
        Lock hold(m_connection->getLock());
        BufferWriter* out = m_outstream->wire;
        out->writeMessageType(SQL_DIRECT_UPDATE);
        out->set(1L);
        out->set(sqlText);
        out->setRawBytes(additionalParameterInfo_buffer.data(),
                         static_cast<int>(additionalParameterInfo_buffer.size()));
        out->setNull();
        out->set(0L);
        writeParameters(*out, true);
        sqlcode = exchange(SQL_DIRECT_UPDATE, 0, InStream::s_SEND_DATA, true);
        const bool failed = sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS;
        if (failed && !isBatchUpdate) failWithServerError(sqlcode);
        try {
            if (fastInsertRequested(m_connection))
                ReplyReader::readStatementFeature(*m_instream->wire, statementFeatureOption, maxRowItemCount);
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
    Lock hold(m_connection->getLock());
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_PREPARED_QUERY_EXECUTE);
    writeParameters(*out, false);
    out->set(0L);
    out->set(0L);
    sqlcode = exchange(SQL_PREPARED_QUERY_EXECUTE, statementID, InStream::s_FETCH_DATA, false);
    if (sqlcode == SQLCODE_STATEMENT_FORGOTTEN) {
        query404();
        return;
    }
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    startResultSet();
}

void Cursor::preparedUpdateExecute() {
    Lock hold(m_connection->getLock());
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_PREPARED_UPDATE_EXECUTE);
    out->setNull();
    out->set(0L);
    writeParameters(*out, true);
    sqlcode = exchange(SQL_PREPARED_UPDATE_EXECUTE, statementID, InStream::s_SEND_DATA, false);
    if (sqlcode == SQLCODE_STATEMENT_FORGOTTEN) {
        update404();
        return;
    }
    // A batch's reply says which sets failed; it is read by the batch.
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS && !isBatchUpdate) failWithServerError(sqlcode);
}

// The server no longer holds the prepared statement: run it directly under
// a new id. The cache entry under the forgotten id goes, so the next run
// does not ask for it again.
//
// A procedure call is run again with "DS". Its outputs and return value
// are parameters of the call, so it is checked as a prepared call is, not
// as a plain statement (which may have inputs only).
void Cursor::query404() {
    Lock hold(m_connection->getLock());
    if (m_procedureCall) {
        validatePreparedParameters();
        directExecuteStoredProcedure();
        return;
    }
    validateParameters();
    m_connection->statementCache().removePrepared(sqlText, statementID);
    sendDirectQueryRequest();
}

void Cursor::update404() {
    Lock hold(m_connection->getLock());
    validatePreparedParameters();
    if (m_procedureCall) {
        directExecuteStoredProcedure();
        return;
    }
    m_connection->statementCache().removePrepared(sqlText, statementID);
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

[[noreturn]] void Cursor::failWithServerError(int code) { throw CoreException(getErrorInfo(code)); }

std::wstring Cursor::getErrorInfo(int code) {
    Lock hold(m_connection->getLock());
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_GET_SERVER_ERROR);
    // The status as the failed reply's header carried it (16 bits, read
    // unsigned). The header keeps the statement id of the request that
    // failed, the last one this writer sent, so the server knows whose
    // error is asked for.
    out->set(static_cast<long>(static_cast<uint16_t>(code)));
    const int seq = m_connection->getNewSequenceNumber();
    m_outstream->send(seq);
    m_instream->readMessageSql(seq, -1, InStream::s_SEND_DATA, 0, nullptr);
    return m_instream->wire->getWideString();
}

// ---- parameter values ------------------------------------------------------------------------------

void Cursor::writeParameters(ListWriter& out, bool update) {
    if (isBatchUpdate && update) {
        writeBatchParameters(out);
        return;
    }
    out.set(1L);
    out.set(static_cast<long>(parameters->size()));
    size_t walk = 0;
    for (const Parameter* p : parameters->params) {
        if (writeMarkerOwnValue(out, p)) continue;
        if (isNamedParamstyle) writeValue(out, namedValue(p->name), false);
        else writeValue(out, positionalValue(walk), true);
    }
}

// What a marker sends without the caller's values: a replaced literal, the
// server's default, or nothing for a mode that sends no value. False for an
// input marker, whose value from the current set the caller writes.
bool Cursor::writeMarkerOwnValue(ListWriter& out, const Parameter* p) {
    if (p == nullptr) throw CoreException(NULL_POINTER);
    switch (p->mode) {
        case Parameter::REPLACED_LITERAL: {
            const Variable* literal = p->literalValue();
            if (literal == nullptr) out.setNull();
            else writeValue(out, literal, true);
            return true;
        }
        case Parameter::DEFAULT_PARAMETER:
            out.setUndefined();
            return true;
        case Parameter::INPUT:
            return false;
        default:
            return true;
    }
}

// Every set one after another; a set with no markers to fill (an empty
// batch) still runs the statement once.
void Cursor::writeBatchParameters(ListWriter& out) {
    if (m_sourcedSets) {
        out.set(static_cast<long>(m_sourcedSets->count()));
        out.set(static_cast<long>(parameters->size()));
        // The sets as they were encoded when read, appended as they are.
        const int n = m_sourcedSets->size();
        out.checkBufferSize(static_cast<size_t>(n));
        if (n > 0) std::memcpy(out.getBuffer() + out.getOffset(), m_sourcedSets->bytes(), static_cast<size_t>(n));
        out.setOffset(out.getOffset() + n);
        return;
    }
    const size_t sets = std::max(parameterSets, 1);
    out.set(static_cast<long>(sets));
    out.set(static_cast<long>(parameters->size()));
    for (size_t j = 0; j < sets; ++j) {
        size_t marker = 0;
        for (const Parameter* p : parameters->params) {
            if (writeMarkerOwnValue(out, p)) continue;
            if (isNamedParamstyle) writeValue(out, namedValueIn(j, p->name), false);
            else writeValue(out, batchValue(j, marker++), true);
        }
    }
}

// Value `marker` of set `set`: a member of a list, or the scalar that is
// the whole set of a one-marker statement.
const Variable* Cursor::batchValue(size_t set, size_t marker) const {
    if (set >= inputParams.size()) throw CoreException("Missing value");
    const Variable* values = inputParams[set];
    if (values == nullptr) throw CoreException(NULL_POINTER);
    if (values->get_type() != Variable::ARRAY) {
        if (marker != 0) throw CoreException("Parameter mismatch");
        return values;
    }
    if (marker >= values->get_length()) throw CoreException("Parameter count does not match");
    const Variable* v = values->get_array_item(marker);
    if (v == nullptr) throw CoreException(NULL_POINTER);
    return v;
}

const Variable* Cursor::namedValueIn(size_t set, const std::wstring& name) const {
    if (set >= namedInputParamsListOfMaps.size() || namedInputParamsListOfMaps[set] == nullptr)
        throw CoreException("Missing value");
    for (const auto& [key, value] : *namedInputParamsListOfMaps[set]) {
        if (key != nullptr && isStringKey(key) && widened(key) == name) {
            if (value == nullptr) throw CoreException(NULL_POINTER);
            return value;
        }
    }
    throw CoreException(L"'" + name + L"' not found in the list of parameters");
}

const Variable* Cursor::positionalValue(size_t& walk) const {
    if (inputParams.empty()) throw CoreException("Missing value");
    // A cached statement skips the argument checks; the walk never goes
    // past the values the host gave.
    if (walk >= inputParams.size()) throw CoreException("Incorrect number of parameters");
    const Variable* v = inputParams[walk++];
    if (v == nullptr) throw CoreException(NULL_POINTER);
    return v;
}

const Variable* Cursor::namedValue(const std::wstring& name) const {
    if (inputParams.size() != 1 || namedInputParamsListOfMaps.size() != 1 || namedInputParamsListOfMaps[0] == nullptr)
        throw CoreException("Only one dictionary expected");
    for (const auto& [key, value] : *namedInputParamsListOfMaps[0]) {
        if (key != nullptr && isStringKey(key) && widened(key) == name) {
            if (value == nullptr) throw CoreException(NULL_POINTER);
            return value;
        }
    }
    throw CoreException(L"'" + name + L"' not found in the list of parameters");
}

// An empty string would be encoded as an empty element, which reads as
// NULL: it goes as the SQL empty string instead.
void Cursor::writeValue(ListWriter& out, const Variable* value, bool emptyBytesAsEmptyString) {
    if (value->is_empty_string() || (emptyBytesAsEmptyString && value->is_empty_bytes())) {
        out.setSQLEmptyString();
        return;
    }
    out.set(value);
}

// ---- statement state -------------------------------------------------------------------------------

void Cursor::cleanUp() {
    preparser.reset();
    parameters.reset();
    execParams.reset();
    additionalParameterInfo_buffer.clear();
    inputParams.clear();
    namedInputParamsListOfMaps.clear();
    m_sourcedSets.reset();
    sqlText.clear();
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
    multipleResultSets = false;
    mrsDone = false;
    parameterListMismatchException = false;
    m_procedureCall = false;
    m_parametersMatched = false;
    m_procedureKind = INT64_MIN;
    releaseCall();
    colNameParamNameMap.clear();
    outputParameterList.clear();
    outputOffsets.clear();
    m_nextResultFetch = nullptr;
    batchUpdateCount.clear();
    batchUpdateErrorMessages.clear();
    sqlcode = 0;
}

void Cursor::cleanUpQuery() {
    columns.reset();
    finishResult();
    if (rsRow) rsRow->release();
    rsRow.reset();
    resultSet.clear();
    m_keptBytes = 0;
    rowcount = -1;
    cursorPtr = 0;
    m_rowsRead = 0;
    m_readOffset = 0;
    m_lastRow = -1;
    fetchDone = false;
}

void Cursor::close() {
    if (closed) return;
    cleanUp();
    cleanUpQuery();
    closed = true;
    isNamedParamstyle = false;
    m_instream.reset();
    m_outstream.reset();
    if (m_connection != nullptr) {
        Connection* connection = m_connection;
        m_connection = nullptr;
        connection->decrement_reference_count();
    }
}

// ---- result sets -------------------------------------------------------------------------------------

// The reply just read (in the in stream) holds the first rows, from the
// reader's position on.
void Cursor::startResultSet() {
    // The statement's id was claimed when it was prepared or found cached.
    if (rsRow) rsRow->release();
    resultSet.clear();
    m_keptBytes = 0;
    rsRow = std::shared_ptr<ResultSetRow>(
        new ResultSetRow(columns, statementFeatureOption == 1, static_cast<size_t>(maxRowItemCount),
                         m_connection->information().locale),
        [](ResultSetRow* row) { row->decrement_reference_count(); });
    rsRow->setStreamReader([this](const Variable& identifier, bool binary) { return getStream(identifier, binary); });
    m_lastOffsets.assign(std::max<size_t>(rsRow->columnCount(), 1), -1);
    m_resultStatementID = statementID;
    m_resultSqlcode = sqlcode;
    m_resultFetch = m_nextResultFetch;
    m_nextResultFetch = nullptr;
    fetchDone = sqlcode == SQLCODE_NO_MORE_ROWS;
    cursorPtr = 0;
    m_rowsRead = 0;
    m_lastRow = -1;
    rowcount = -1;
    ++resultSetsCount;
    appendReply(readerOffset(m_instream->wire));
    if (fetchDone) finishResult();
}

void Cursor::appendReply(int firstOffset) {
    const BufferReader* wire = m_instream->wire;
    const size_t end = BODY_OFFSET + m_instream->lastDataSize();
    auto bytes = std::make_shared<std::vector<unsigned char>>(wire->getBuffer(), wire->getBuffer() + end);
    resultSet.push_back(KeptReply{std::move(bytes), static_cast<int>(end), m_rowsRead, {}});
    m_readOffset = firstOffset;
    m_keptBytes += end;
    // Replies further back than the kept bytes go; the one being read stays.
    while (resultSet.size() > 1 && m_keptBytes - resultSet.back().bytes->size() > s_KEPT_REPLY_BYTES) {
        m_keptBytes -= resultSet.front().bytes->size();
        resultSet.pop_front();
    }
}

// The server holds no more rows for the result: its statement id is free
// for other cursors again.
void Cursor::finishResult() {
    if (m_busyStatementID >= 0 && m_connection != nullptr)
        m_connection->statementCache().markIdle(m_busyStatementID);
    m_busyStatementID = -1;
}

void Cursor::fetchMore() {
    if (m_connection == nullptr || m_connection->isClosed()) throw CoreException("Connection not open");
    Lock hold(m_connection->getLock());
    const unsigned char* type = m_resultFetch != nullptr ? m_resultFetch : SQL_FETCH_DATA;
    m_outstream->wire->writeMessageType(type);
    const int code = exchange(type, m_resultStatementID, InStream::s_SEND_DATA, false);
    // A procedure's rows the server no longer holds cannot be asked for
    // again by running the call a second time (it may change data). Its id
    // holds nothing more for other cursors to wait for.
    if (code == SQLCODE_STATEMENT_FORGOTTEN && m_resultFetch != nullptr) {
        finishResult();
        throw CoreException("Unable to fetch more data");
    }
    if (code != SQLCODE_OK && code != SQLCODE_NO_MORE_ROWS) failWithServerError(code);
    m_resultSqlcode = code;
    if (code == SQLCODE_NO_MORE_ROWS) {
        fetchDone = true;
        finishResult();
    }
    appendReply(BODY_OFFSET);
}

bool Cursor::readNextRow() {
    for (;;) {
        KeptReply& reply = resultSet.back();
        if (m_readOffset < reply.end) {
            const int start = m_readOffset;
            m_readOffset = rsRow->indexRow(const_cast<unsigned char*>(reply.bytes->data()), start, reply.end,
                                           m_lastOffsets.data());
            m_lastRowEnd = m_readOffset;
            reply.rowStarts.push_back(start);
            m_lastRow = m_rowsRead++;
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
bool Cursor::locateRow(int64_t number, const KeptReply*& reply, int& start) {
    if (number < 0) return false;
    while (m_rowsRead <= number)
        if (!readNextRow()) return false;
    for (auto it = resultSet.rbegin(); it != resultSet.rend(); ++it) {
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

DataRow* Cursor::rowObject(int64_t number) {
    const KeptReply* reply = nullptr;
    int start = 0;
    if (!locateRow(number, reply, start)) return nullptr;
    std::vector<int> offsets(rsRow->columnCount());
    if (number == m_lastRow) {
        std::copy(m_lastOffsets.begin(), m_lastOffsets.begin() + static_cast<long>(offsets.size()), offsets.begin());
    } else {
        std::vector<int> scratch(std::max<size_t>(rsRow->columnCount(), 1));
        rsRow->indexRow(const_cast<unsigned char*>(reply->bytes->data()), start, reply->end, scratch.data());
        std::copy(scratch.begin(), scratch.begin() + static_cast<long>(offsets.size()), offsets.begin());
    }
    return new DataRow(rsRow, reply->bytes, std::move(offsets));
}

Variable* Cursor::rowValues(int64_t number, RowArena& arena) {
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
    const std::vector<Column>& described = rsRow->columns();
    const size_t n = described.size();
    // The row's values and their short text side by side on the fetch's page.
    const unsigned char* bytes = reply->bytes->data();
    RowBlock row(arena, n, DataRow::rowTextBound(*rsRow, rowEnd - start));
    for (size_t i = 0; i < n; ++i) DataRow::readColumnInto(row, i, *rsRow, bytes, reply->end, offsets[i], described[i].type);
    return row.release();
}

void Cursor::checkResultSet() const {
    checkOpen();
    if (!rsRow || resultSet.empty())
        throw CoreException(
            "Either execute has not yet been called, or the previous call of execute did not return a result set");
}

DataRow* Cursor::fetchone() {
    checkResultSet();
    DataRow* row = rowObject(cursorPtr);
    if (row != nullptr) ++cursorPtr;
    return row;
}

Variable* Cursor::fetchmany(const Variable* size) {
    checkResultSet();
    if (size == nullptr) throw CoreException(NULL_POINTER);
    const int64_t wanted = size->get_type() == Variable::INT64 ? size->get_int64() : size->convert_to_int64();
    return nextRowsValues(wanted);
}

Variable* Cursor::fetchall() {
    checkResultSet();
    return nextRowsValues(INT64_MAX);
}

// Up to `wanted` rows from the current one on, each as an array of its values;
// NONE when no row is left. A failure part way drops the rows already made.
Variable* Cursor::nextRowsValues(int64_t wanted) {
    // Gathered in a deque: a million rows do not copy their pointers each
    // time the store grows, only once into the result.
    std::deque<Variable*> rows;
    RowArena arena;
    try {
        while (static_cast<int64_t>(rows.size()) < wanted) {
            Variable* values = rowValues(cursorPtr, arena);
            if (values == nullptr) break;
            try {
                rows.push_back(values);
            } catch (...) {
                RowBlock::discard(values);
                throw;
            }
            ++cursorPtr;
        }
        if (rows.empty()) return Variable::new_none();
        Variable* array = RowBlock::newRowList(rows.size());
        std::copy(rows.begin(), rows.end(), array->m_vaData);
        return array;
    } catch (...) {
        for (Variable* v : rows) RowBlock::discard(v);
        throw;
    }
}

DataRow* Cursor::scroll(const Variable* arguments) {
    checkOpen();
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
            const std::wstring text = mode->is_string() ? widened(mode) : std::wstring();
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

// ---- streams ------------------------------------------------------------------------------------

// Rows are read from the cursor's kept copies of their replies, never from
// the receive buffer the stream replies go through, so nothing the cursor
// reads has to be put back afterwards.
Variable* Cursor::getStream(const Variable& identifier, bool binary) {
    if (identifier.is_none()) return Variable::new_none();
    if (m_connection == nullptr || m_connection->isClosed()) throw CoreException("Connection not open");
    const int64_t size = getStreamSize(identifier);
    if (size == -1) return Variable::new_none();
    if (size < -1) throw CoreException("Invalid stream size " + std::to_string(size));
    Lock hold(m_connection->getLock());
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_READ_STREAM);
    out->set(&identifier);
    out->set(static_cast<long>(size));
    // The content arrives as one message body: room for what was announced
    // is made once, so it is not copied while it grows. An announcement is
    // only believed up to s_STREAM_RESERVE_LIMIT; a longer stream grows the
    // buffer as its bytes really arrive.
    BufferReader* in = m_instream->wire;
    const size_t wanted = std::min(static_cast<size_t>(size), s_STREAM_RESERVE_LIMIT);
    if (in->getDataBufferSize() < wanted) in->replaceBuffer(wanted, 0);
    const int code = exchange(SQL_READ_STREAM, statementID, InStream::s_BYTE_STREAM, false);
    if (code != SQLCODE_OK && code != SQLCODE_NO_MORE_ROWS) failWithServerError(code);
    const size_t n = m_instream->lastDataSize();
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
    Lock hold(m_connection->getLock());
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_GET_STREAM_SIZE);
    out->set(&identifier);
    const int code = exchange(SQL_GET_STREAM_SIZE, statementID, InStream::s_SEND_DATA, false);
    if (code == SQLCODE_NO_STREAM) return -1;
    if (code != SQLCODE_OK && code != SQLCODE_NO_MORE_ROWS) failWithServerError(code);
    return m_instream->wire->getInt();
}

// The next result set of a procedure that makes several: BOOL true when
// one is ready to fetch, else NONE (an update count, or none left).
Variable* Cursor::nextset() {
    checkOpen();
    if (resultSetsCount == 0 || !multipleResultSets || mrsDone) return Variable::new_none();
    if (m_connection == nullptr || m_connection->isClosed()) throw CoreException("Connection not open");
    Lock hold(m_connection->getLock());
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(SQL_GET_MORE_RESULTS);
    out->set(1L);
    sqlcode = exchange(SQL_GET_MORE_RESULTS, statementID, InStream::s_FETCH_DATA, false);
    if (sqlcode != SQLCODE_OK && sqlcode != SQLCODE_NO_MORE_ROWS) failWithServerError(sqlcode);
    BufferReader& in = *m_instream->wire;
    const int64_t r = in.getInt();
    if (r >= 0) {
        rowcount = r;
        return Variable::new_none();
    }
    if (r == -2) {
        rowcount = -1;
        mrsDone = true;
        return Variable::new_none();
    }
    if (r != -1) throw CoreException("Invalid result type value");
    columns.reset();
    readColumnMetadata(in);
    m_nextResultFetch = SQL_MULTIPLE_RESULT_SETS_FETCH_DATA;
    startResultSet();
    return Variable::new_bool(true);
}

Variable* Cursor::description() {
    checkOpen();
    if (!columns || columns->empty()) return Variable::new_none();
    Variable* array = Variable::new_array(columns->size());
    for (size_t i = 0; i < columns->size(); ++i) {
        const Column& c = (*columns)[i];
        array->set_array_item(
            i, Variable::new_array(7, Variable::new_string(c.name), Variable::new_integer(static_cast<long long>(c.type)),
                                   Variable::new_none(), Variable::new_none(),
                                   Variable::new_integer(static_cast<long long>(c.precision)),
                                   Variable::new_integer(static_cast<long long>(c.scale)),
                                   Variable::new_integer(static_cast<long long>(c.nullable))));
    }
    return array;
}

}  // namespace pantu
