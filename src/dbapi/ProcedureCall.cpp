#include "dbapi/ProcedureCall.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <memory>
#include <string>

#include "core/CoreException.h"
#include "dbapi/CachedPrepare.h"
#include "dbapi/Cursor.h"
#include "dbapi/DataRow.h"
#include "dbapi/ParameterWriter.h"
#include "dbapi/ReplyStatus.h"
#include "dbapi/RequestChannel.h"
#include "dbapi/SqlTypeCodes.h"
#include "dbapi/StatementCache.h"
#include "list/ListItem.h"
#include "list/ListReader.h"
#include "list/ListWriter.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/MessageHeader.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"

namespace pantu {

using namespace reply;

ParameterCollection& ProcedureCall::parameters() const { return *m_cursor.parameters; }
const ParameterWriter& ProcedureCall::values() const { return m_cursor.m_values; }
RequestChannel& ProcedureCall::channel() const { return m_cursor.m_channel; }

void ProcedureCall::reset() {
    m_multipleResultSets = false;
    mrsDone = false;
    parameterListMismatchException = false;
    m_procedureCall = false;
    m_parametersMatched = false;
    m_procedureKind = INT64_MIN;
    releaseCall();
    colNameParamNameMap.clear();
    outputParameterList.clear();
    outputOffsets.clear();
}

void ProcedureCall::holdCached(int id) {
    releaseCall();
    m_callHoldID = id;
}

bool ProcedureCall::batchOfCalls() const { return m_cursor.isBatchUpdate && m_cursor.parameterSets > 1; }

// What callproc answers: BOOL for several result sets, NONE for a call
// with a result set and no outputs, else the parameters' values.
Variable* ProcedureCall::hostResult(bool ready) {
    if (m_multipleResultSets) return Variable::new_bool(ready);
    if (m_cursor.statementType == QUERY && outputParameterList.empty()) return Variable::new_none();
    return processReturnValues();
}

// executemany of a call: the procedure is prepared once and every set
// goes in one "SU"; the reply is read as a batch of updates'. Outputs are
// not returned by a batch, so a call with outputs or result sets is
// refused before it runs.
Variable* ProcedureCall::runProcedureBatch() {
    if (values().isNamedParamstyle())
        throw CoreException("Batch updates with stored procedures using named parameters isn't allowed");
    m_cursor.rowcount = 0;
    return asOneCall([this] { return runPreparedProcedureBatch(); });
}

Variable* ProcedureCall::runPreparedProcedureBatch() {
    prepareCall();
    if (m_multipleResultSets || m_cursor.statementType == QUERY)
        throw CoreException(L"Procedure " + m_cursor.sqlText + L" makes result sets: it cannot run in a batch");
    for (size_t i = 0; i < values().inputParams().size(); ++i) m_cursor.addBatch();
    // A procedure's description carries no statement flags: sessions that
    // may answer a batch with its failed sets always do for calls.
    m_cursor.batchInsertErrorFormat =
        m_cursor.connection()->information().protocolVersion >= BATCH_ERRORS_PROTOCOL_VERSION;
    for (const Parameter* p : parameters().params) {
        if (p == nullptr) throw CoreException(NULL_POINTER);
        if (p->mode == Parameter::INPUT_OUTPUT || p->mode == Parameter::OUTPUT)
            throw CoreException("INOUT/OUT parameters not permitted");
        if (m_cursor.parameterSets == 0 && p->mode == Parameter::INPUT) throw CoreException("Missing value");
    }
    m_cursor.validatePreparedParameters();
    Lock hold(m_cursor.connection()->getLock());
    storedProcedureUpdate();
    return m_cursor.m_batch.readBatchReply(m_cursor.parameterSets, m_cursor.batchInsertErrorFormat, m_cursor.sqlcode,
                                           m_cursor.rowcount);
}

// Runs the prepared procedure: SU for an update (the update count follows
// the outputs), SQ for one result set, MS for several.
bool ProcedureCall::runProcedure() {
    if (m_multipleResultSets) {
        const bool ready = executeMultipleResultSets();
        if (ready && !mrsDone) {
            m_cursor.readColumnMetadata(channel().in());
            m_cursor.startResultSet(SQL_MULTIPLE_RESULT_SETS_FETCH_DATA);
        }
        return ready;
    }
    if (m_cursor.statementType == QUERY) {
        storedProcedureQuery();
        m_cursor.rowcount = -1;
        return false;
    }
    storedProcedureUpdate();
    BufferReader& in = channel().in();
    m_cursor.rowcount = in.isEnd() ? -1 : in.getInt();
    return false;
}

// Binds the arguments of an EXEC text to the procedure's parameters (as
// the server described them): positional arguments in order, then
// `@name` arguments by the parameter's name (case ignored). A literal is
// sent as written; `@name` without a literal (`@name = ?`, `@name OUTPUT`)
// takes the host's next value, and is an output when the host gave none
// (or NONE) for it. Parameters no argument reaches take their defaults.
void ProcedureCall::bindExecParameters() {
    if (!m_cursor.execParams || m_cursor.execParams->isEmpty()) return;
    const size_t from = m_cursor.hasReturnValue == Cursor::IGNORE_RETURN_VALUE ? 1 : 0;
    std::vector<bool> reached(parameters().params.size(), false);
    size_t position = 0;
    size_t walk = 0;
    bool named = false;
    for (const Parameter* argument : m_cursor.execParams->params) {
        if (argument == nullptr) throw CoreException(NULL_POINTER);
        // The variable of `EXEC @result = name ...`: the return value is
        // not returned by an EXEC text.
        if (argument->mode == Parameter::UNKNOWN) continue;
        Parameter* target = execTarget(*argument, position, named, from);
        const size_t index = static_cast<size_t>(parameters().indexOf(target));
        if (reached[index])
            throw CoreException(L"Parameter '" + target->name + L"' is given more than once in the EXEC text");
        reached[index] = true;
        switch (argument->mode) {
            case Parameter::REPLACED_LITERAL:
                target->bind(argument->literalValue(), 0);
                target->mode = Parameter::REPLACED_LITERAL;
                break;
            case Parameter::INPUT_OUTPUT: {
                const Variable* value = values().execHostValue(argument->name, walk);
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
    for (size_t i = from; i < parameters().params.size(); ++i)
        if (!reached[i]) parameters().params[i]->mode = Parameter::DEFAULT_PARAMETER;
}

// The procedure parameter an EXEC argument goes to.
Parameter* ProcedureCall::execTarget(const Parameter& argument, size_t& position, bool& named, size_t from) {
    if (argument.name.empty()) {
        if (named) throw CoreException("An EXEC text gives its positional arguments before its @name arguments");
        const size_t index = from + position++;
        if (index >= parameters().params.size())
            throw CoreException(L"Procedure " + m_cursor.sqlText + L" takes " +
                                std::to_wstring(parameters().params.size() - from) +
                                L" arguments; the EXEC text gives more");
        return parameters().params[index];
    }
    named = true;
    const std::wstring wanted = ParameterCollection::upperName(argument.name);
    for (size_t i = from; i < parameters().params.size(); ++i) {
        Parameter* p = parameters().params[i];
        if (p != nullptr && ParameterCollection::upperName(p->name) == wanted) return p;
    }
    throw CoreException(L"No such parameter: " + argument.name);
}

// The `@name` arguments of an EXEC text that take a host value.
size_t ProcedureCall::execHostSlots() const {
    size_t n = 0;
    if (m_cursor.execParams)
        for (const Parameter* p : m_cursor.execParams->params)
            if (p != nullptr && p->mode == Parameter::INPUT_OUTPUT) ++n;
    return n;
}

// A bare procedure name (`Ledger.Scale`) is called with one marker per
// positional value given; a call text is taken as it is. (Named values
// need markers in the procedure's order, which only a call text gives.)
std::wstring ProcedureCall::callText(const std::wstring& text) const {
    size_t from = text.find_first_not_of(L" \t\r\n");
    size_t to = text.find_last_not_of(L" \t\r\n");
    if (from == std::wstring::npos) return text;
    const std::wstring name = text.substr(from, to - from + 1);
    for (wchar_t c : name)
        if (!(iswalnum(static_cast<wint_t>(c)) || c == L'_' || c == L'.' || c == L'%')) return text;
    const std::wstring upper = ParameterCollection::upperName(name);
    if (upper == L"CALL" || upper == L"EXEC" || upper == L"EXECUTE") return text;
    if (values().isNamedParamstyle()) return text;
    std::wstring call = L"{call " + name + L"(";
    for (size_t i = 0; i < values().inputParams().size(); ++i) call += i ? L", ?" : L"?";
    return call + L")}";
}

// A marker whose value is NONE, and every marker past the values given,
// is an output of the call.
void ProcedureCall::markOutputParameters() {
    if (values().isNamedParamstyle()) {
        const NamedParameterMap* map = values().namedMaps().empty() ? nullptr : values().namedMaps()[0];
        if (map == nullptr) return;
        for (Parameter* p : parameters().params) {
            if (p == nullptr || p->mode != Parameter::INPUT) continue;
            for (const auto& [key, value] : *map)
                if (key != nullptr && ParameterWriter::isStringKey(key) && ParameterWriter::widened(key) == p->name &&
                    value != nullptr &&
                    value->is_none())
                    p->mode = Parameter::OUTPUT;
        }
        return;
    }
    size_t k = 0;
    size_t markers = 0;
    for (const Parameter* p : parameters().params)
        if (p != nullptr && p->mode == Parameter::INPUT) ++markers;
    // More values than the call has markers would be dropped without a word,
    // and the call would run with what was left: refuse it as execute does.
    if (values().inputParams().size() > markers) {
        if (m_cursor.execParams && !m_cursor.execParams->isEmpty()) return;  // an EXEC text's checks are its own
        throw CoreException("Incorrect number of parameters");
    }
    for (Parameter* p : parameters().params) {
        if (p == nullptr || p->mode != Parameter::INPUT) continue;
        const Variable* v = k < values().inputParams().size() ? values().inputParams()[k] : nullptr;
        if (v == nullptr || v->is_none()) p->mode = Parameter::OUTPUT;
        ++k;
    }
}

void ProcedureCall::prepareCall() {
    if (m_cursor.getCachedInfo()) return;
    prepareStoredProcedure();
}

void ProcedureCall::prepareStoredProcedure() {
    Lock hold(m_cursor.connection()->getLock());
    channel().open(SQL_PREPARE_STORED_PROCEDURE).set(m_cursor.sqlText);
    m_cursor.sqlcode = m_cursor.exchangeNewStatement();
    if (isFailure(m_cursor.sqlcode)) m_cursor.failWithServerError(m_cursor.sqlcode);
    m_procedureCall = true;
    BufferReader& in = channel().in();
    const int start = channel().readerOffset();
    processStoredProcedureMetaData(in);
    // A call with several result sets is prepared for each run: the result
    // sets a run leaves pending live under its id until they are read.
    if (!m_multipleResultSets) addCachedCall(in, start);
}

// The cached description is read as the server's reply to "SP" is, against
// this call's own parameters.
bool ProcedureCall::prepareCachedCall(const CachedPrepare& entry) {
    std::vector<unsigned char> metadata(entry.procedureMetadata);
    ListReader in(metadata.data(), metadata.size(), m_cursor.connection()->information().locale);
    m_procedureCall = true;
    processStoredProcedureMetaData(in);
    return true;
}

void ProcedureCall::addCachedCall(const ListReader& in, int start) {
    // Held before it can be found, so no other cursor runs it meanwhile.
    holdCall(m_cursor.statementID);
    auto entry =
        std::make_shared<CachedPrepare>(m_cursor.hasReturnValue, m_cursor.statementType, m_cursor.sqlText, parameters(),
                                        m_cursor.additionalParameterInfo_buffer, m_cursor.statementID, m_cursor.columns,
                                        m_cursor.statementFeatureOption, m_cursor.maxRowItemCount);
    entry->procedureCall = true;
    entry->procedureKind = m_procedureKind;
    entry->procedureMetadata.assign(in.getBuffer() + start, in.getBuffer() + in.getOffset());
    entry->colNameParamNameMap = colNameParamNameMap;
    StatementCache::of(*m_cursor.connection()).addPrepared(std::move(entry));
}

void ProcedureCall::holdCall(int id) {
    releaseCall();
    StatementCache::of(*m_cursor.connection()).markBusy(id);
    m_callHoldID = id;
}

void ProcedureCall::releaseCall() {
    if (m_callHoldID >= 0 && m_cursor.connection() != nullptr)
        StatementCache::of(*m_cursor.connection()).markIdle(m_callHoldID);
    m_callHoldID = -1;
}

// Rows of the call's result set still on the server keep its id busy until
// they are read (see ResultSet::finishResult).
void ProcedureCall::finishCall() {
    if (m_cursor.m_resultSet.rowsPending()) m_cursor.m_resultSet.claim(m_cursor.m_resultSet.statementID());
    releaseCall();
}

// The procedure's kind: bit 0 a result set, bit 1 a return value; below 0
// several result sets (-1 without a return value).
void ProcedureCall::processStoredProcedureMetaData(ListReader& in) {
    m_procedureKind = INT64_MIN;
    const int64_t kind = in.getInt();
    m_procedureKind = kind;
    if (kind < 0) {
        m_multipleResultSets = true;
        mrsDone = false;
        if (!storedProcedureParameterInfo(in, kind != -1)) throw CoreException("Parameter list mismatch.");
        m_cursor.statementType = QUERY;
        return;
    }
    if (kind > 3) throw CoreException("Invalid procedure kind in reply: " + std::to_string(kind));
    if (kind & 1) m_cursor.readColumnMetadata(in);
    // A call that cannot be matched to the procedure's parameters fails
    // here, before anything runs.
    if (!storedProcedureParameterInfo(in, kind > 1) || parameterListMismatchException)
        throw CoreException("Parameter list mismatch.");
    m_cursor.statementType = (kind & 1) ? QUERY : UPDATE;
}

// Matches the call's parameters with the server's list (which counts a
// return value as its first parameter). False: they cannot be matched.
bool ProcedureCall::storedProcedureParameterInfo(ListReader& in, bool serverHasReturn) {
    const int64_t count = in.getInt();
    if (count < 0 || count > 0xFFFF) throw CoreException("Invalid parameter count in reply: " + std::to_string(count));
    auto size = [this] { return static_cast<int64_t>(parameters().size()); };
    if (m_parametersMatched) {
        // Matched already (the first description of this call): matching
        // again would add or drop parameters a second time.
        // The server does not count a return value it does not have.
        if (count != size() - (m_cursor.hasReturnValue == Cursor::NULL_RETURN_VALUE ? 1 : 0)) return false;
        readProcedureParameterData(in, count);
        return true;
    }
    if (m_cursor.execParams && !m_cursor.execParams->isEmpty()) {
        // The arguments are in the text: one parameter per procedure
        // parameter, bound by bindExecParameters. A return value the text
        // names is not returned.
        while (size() < count) parameters().add(0, new Parameter());
        if (size() != count) return false;
        m_cursor.hasReturnValue = serverHasReturn ? Cursor::IGNORE_RETURN_VALUE : Cursor::NO_RETURN_VALUE;
        readProcedureParameterData(in, count);
        m_parametersMatched = true;
        return true;
    }
    auto lastIsDefault = [this] {
        return !parameters().params.empty() && parameters().params.back() != nullptr &&
               parameters().params.back()->mode == Parameter::DEFAULT_PARAMETER;
    };
    const bool S = serverHasReturn;
    int& R = m_cursor.hasReturnValue;
    if (count == size() - 1) {
        if (S || R != Cursor::HAS_RETURN_VALUE) {
            if (!(((size() == 2 && count == 1) || (size() == 1 && count == 0)) && lastIsDefault())) return false;
            if (!S && R != Cursor::NO_RETURN_VALUE) return false;
            if (S && R != Cursor::HAS_RETURN_VALUE) return false;
            delete parameters().remove(static_cast<int>(size() - 1));
        } else {
            R = Cursor::NULL_RETURN_VALUE;
        }
    } else if (count == size() + 1) {
        if (!S || R != Cursor::NO_RETURN_VALUE) {
            parameters().add(new Parameter(Parameter::DEFAULT_PARAMETER));
        } else {
            parameters().add(0, new Parameter());
            R = Cursor::IGNORE_RETURN_VALUE;
        }
    } else if (count != size()) {
        parameterListMismatchException = true;
        if (S && R == Cursor::NO_RETURN_VALUE) {
            R = Cursor::IGNORE_RETURN_VALUE;
            parameters().add(0, new Parameter(Parameter::OUTPUT, L'?'));
        }
        while (size() < count) parameters().add(new Parameter(Parameter::DEFAULT_PARAMETER));
        if (size() != count) return false;
    } else if (!((R == Cursor::NO_RETURN_VALUE && !S) || (R == Cursor::HAS_RETURN_VALUE && S))) {
        Parameter* only = size() == 1 ? parameters().params[0] : nullptr;
        const bool accepted =
            only != nullptr && ((only->mode == Parameter::DEFAULT_PARAMETER && S && R == Cursor::NO_RETURN_VALUE) ||
                                (only->mode == Parameter::UNKNOWN && S && R == Cursor::IGNORE_RETURN_VALUE));
        if (!accepted) return false;
        delete parameters().set(0, new Parameter());
        R = Cursor::IGNORE_RETURN_VALUE;
    }
    readProcedureParameterData(in, count);
    m_parametersMatched = true;
    return true;
}

// Per parameter: type, precision, scale, nullable, name, mode (not used:
// the call's own markers say what is sent).
void ProcedureCall::readProcedureParameterData(ListReader& in, int64_t count) {
    parameters().userIndex.assign(static_cast<size_t>(count) + 1, -1);
    int users = 0;
    for (int i = 0; i < count; ++i) {
        Parameter* p = parameters().get(i);
        if (p == nullptr) throw CoreException(NULL_POINTER);
        p->type = in.getInt();
        p->precision = in.getInt();
        p->scale = in.getInt();
        p->nullable = in.getInt();
        const std::wstring serverName = in.getWideString();
        in.getInt();
        if (!p->name.empty()) colNameParamNameMap.emplace(serverName, p->name);
        else p->name = serverName;
        if (p->mode != Parameter::REPLACED_LITERAL) parameters().userIndex[static_cast<size_t>(++users)] = i;
    }
    parameters().userParamCnt = users;
}

// int 1 (one set); the number of parameters (the return value not
// counted); then per parameter its value, or an undefined item for an
// output or a defaulted one. A batch sends every set, one after another.
void ProcedureCall::writeStoredProcedureParameters(ListWriter& out) {
    const size_t from =
        std::min<size_t>(m_cursor.hasReturnValue != Cursor::NO_RETURN_VALUE ? 1 : 0, parameters().params.size());
    if (m_cursor.isBatchUpdate && m_cursor.parameterSets > 0) {
        writeProcedureBatch(out, from);
        return;
    }
    out.set(1L);
    out.set(static_cast<long>(parameters().params.size() - from));
    size_t walk = returnMarkerValues(from);
    for (size_t i = from; i < parameters().params.size(); ++i) writeProcedureValue(out, parameters().params[i], walk);
}

// The return value is not sent. Outside callproc its `?` is an input
// marker all the same, and the host's value for it is passed over, so
// the arguments take the values that follow.
size_t ProcedureCall::returnMarkerValues(size_t from) const {
    size_t n = 0;
    for (size_t i = 0; i < from; ++i)
        if (parameters().params[i] != nullptr && parameters().params[i]->mode == Parameter::INPUT) ++n;
    return n;
}

void ProcedureCall::writeProcedureValue(ListWriter& out, const Parameter* p, size_t& walk) {
    if (p == nullptr) throw CoreException(NULL_POINTER);
    switch (p->mode) {
        case Parameter::INPUT:
        case Parameter::INPUT_OUTPUT:
            if (p->bound && !p->values.empty()) {
                // Bound from an EXEC text's argument.
                ParameterWriter::writeValue(out, p->values.front(), true);
                break;
            }
            if (values().inputParams().empty()) throw CoreException("Missing value");
            if (values().isNamedParamstyle()) ParameterWriter::writeValue(out, values().namedValue(p->name), false);
            else ParameterWriter::writeValue(out, values().positionalValue(walk), true);
            break;
        case Parameter::REPLACED_LITERAL: {
            // A literal argument goes as written in the call.
            const Variable* literal = p->literalValue();
            if (literal == nullptr) out.setNull();
            else ParameterWriter::writeValue(out, literal, true);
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
void ProcedureCall::writeProcedureBatch(ListWriter& out, size_t from) {
    if (values().isNamedParamstyle())
        throw CoreException("Batch updates with stored procedures using named parameters isn't allowed");
    out.set(static_cast<long>(m_cursor.parameterSets));
    out.set(static_cast<long>(parameters().params.size() - from));
    for (size_t j = 0; j < static_cast<size_t>(m_cursor.parameterSets); ++j) {
        size_t marker = returnMarkerValues(from);
        for (size_t i = from; i < parameters().params.size(); ++i) {
            const Parameter* p = parameters().params[i];
            if (p == nullptr) throw CoreException(NULL_POINTER);
            if (p->mode == Parameter::INPUT) {
                ParameterWriter::writeValue(out, values().batchValue(j, marker++), true);
                continue;
            }
            size_t unused = 0;
            writeProcedureValue(out, p, unused);
        }
    }
}

// Sends the procedure request written so far with its arguments; the
// reply's SQLCODE.
int ProcedureCall::procedureExchange(const unsigned char* type, int leadingZeros) {
    BufferWriter& out = channel().open(type);
    for (int i = 0; i < leadingZeros; ++i) out.set(0L);
    writeStoredProcedureParameters(out);
    return m_cursor.exchange(m_cursor.statementID, InStream::s_SEND_DATA);
}

// The outputs follow in the reply (a batch's answer instead, read by the
// batch).
void ProcedureCall::storedProcedureUpdate() {
    Lock hold(m_cursor.connection()->getLock());
    m_cursor.sqlcode = procedureExchange(SQL_STORED_PROCEDURE_UPDATE_EXECUTE, 3);
    if (m_cursor.sqlcode == SQLCODE_STATEMENT_FORGOTTEN) {
        m_cursor.update404();
        return;
    }
    // A batch's reply says which sets failed; the batch reads it.
    if (batchOfCalls()) return;
    if (isFailure(m_cursor.sqlcode)) m_cursor.failWithServerError(m_cursor.sqlcode);
    getOutputParameters();
}

// Two replies: the output values, then the first rows.
void ProcedureCall::storedProcedureQuery() {
    Lock hold(m_cursor.connection()->getLock());
    m_cursor.sqlcode = procedureExchange(SQL_STORED_PROCEDURE_QUERY_EXECUTE, 3);
    if (m_cursor.sqlcode == SQLCODE_STATEMENT_FORGOTTEN) {
        m_cursor.query404();
        return;
    }
    if (isFailure(m_cursor.sqlcode)) m_cursor.failWithServerError(m_cursor.sqlcode);
    if (m_cursor.sqlcode == SQLCODE_NO_MORE_ROWS) return;
    readOutputsThenRows();
}

// The outputs in the first reply, the first rows in the second. Outputs
// that cannot be read leave the rows' reply on its way: it is taken off
// the link, so the session stays in step, and the failure reported.
void ProcedureCall::readOutputsThenRows() {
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
void ProcedureCall::skipSecondReply() {
    try {
        channel().readFollowingReply(m_cursor.statementID);
    } catch (const CoreException&) {
    }
}

// The second reply of a call that makes one result set: its first rows.
void ProcedureCall::readProcedureRows() {
    channel().readFollowingReply(m_cursor.statementID);
    m_cursor.sqlcode = channel().status();
    if (isFailure(m_cursor.sqlcode)) m_cursor.failWithServerError(m_cursor.sqlcode);
    m_cursor.startResultSet(SQL_STORED_PROCEDURE_FETCH_DATA);
}

// True when a result set follows in the reply (its columns next). A
// forgotten call is run again directly once (`rerun`).
bool ProcedureCall::executeMultipleResultSets(bool rerun) {
    Lock hold(m_cursor.connection()->getLock());
    m_cursor.sqlcode = procedureExchange(SQL_EXECUTE_MULTIPLE_RESULT_SETS, 2);
    if (m_cursor.sqlcode == SQLCODE_STATEMENT_FORGOTTEN && rerun) return directExecuteStoredProcedure();
    if (isFailure(m_cursor.sqlcode)) m_cursor.failWithServerError(m_cursor.sqlcode);
    getOutputParameters();
    const int64_t kind = channel().in().getInt();
    if (kind >= 0) {
        m_cursor.rowcount = kind;
        return false;
    }
    if (kind == -2) {
        m_cursor.rowcount = -1;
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
bool ProcedureCall::directExecuteStoredProcedure() {
    Lock hold(m_cursor.connection()->getLock());
    // The cached entry under the forgotten id is not used again.
    StatementCache::of(*m_cursor.connection()).removePrepared(m_cursor.sqlText, m_cursor.additionalParameterInfo_buffer,
                                                             m_cursor.statementID);
    const StatementType before = m_cursor.statementType;
    const bool severalBefore = m_multipleResultSets;
    BufferWriter& out = channel().open(SQL_DIRECT_STORED_PROCEDURE);
    out.set(m_cursor.sqlText);
    for (int i = 0; i < 3; ++i) out.set(0L);
    writeStoredProcedureParameters(out);
    m_cursor.sqlcode = m_cursor.exchangeNewStatement();
    if (isFailure(m_cursor.sqlcode)) m_cursor.failWithServerError(m_cursor.sqlcode);
    try {
        const int start = channel().readerOffset();
        processStoredProcedureMetaData(channel().in());
        if (m_cursor.statementType != before || m_multipleResultSets != severalBefore)
            throw CoreException(L"Procedure " + m_cursor.sqlText +
                                L" is not the one prepared: it makes other results now");
        if (!m_multipleResultSets) addCachedCall(channel().in(), start);
    } catch (...) {
        // The rows of a procedure that makes one result set are on their
        // way all the same: they are taken off the link so the session
        // stays in step. A kind that could not be read is the one prepared.
        const bool oneResultSet = m_procedureKind == INT64_MIN
                                      ? before == QUERY && !severalBefore
                                      : m_procedureKind >= 0 && m_procedureKind <= 3 && (m_procedureKind & 1) != 0;
        const bool rowsFollow = oneResultSet && m_cursor.sqlcode == SQLCODE_OK;
        if (rowsFollow) skipSecondReply();
        throw;
    }
    if (m_multipleResultSets) return executeMultipleResultSets(false);
    if (batchOfCalls()) return false;
    if (m_cursor.sqlcode == SQLCODE_NO_MORE_ROWS) return false;
    if (m_cursor.statementType == QUERY) readOutputsThenRows();
    else getOutputParameters();
    return false;
}

// One value per parameter (none for a return value the server does not
// have): kept as a copy, with where each parameter's value starts. The
// reply reader is left after them.
void ProcedureCall::getOutputParameters() {
    BufferReader& in = channel().in();
    const int start = channel().readerOffset();
    const int end = channel().bodyEnd();
    ListItem item(in.getBuffer(), static_cast<size_t>(end));
    item.setNextOffset(start);
    const bool missingReturn = m_cursor.hasReturnValue == Cursor::NULL_RETURN_VALUE;
    // The missing return value reads as the SQL empty string.
    static const unsigned char EMPTY_ELEMENT[] = {3, 1, 0};
    outputParameterList.clear();
    outputOffsets.clear();
    if (missingReturn) {
        outputParameterList.assign(EMPTY_ELEMENT, EMPTY_ELEMENT + 3);
        outputOffsets.push_back(0);
    }
    const int base = static_cast<int>(outputParameterList.size()) - start;
    for (size_t i = missingReturn ? 1 : 0; i < parameters().params.size(); ++i) {
        const Parameter* p = parameters().params[i];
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
    if (missingReturn) m_cursor.hasReturnValue = Cursor::HAS_RETURN_VALUE;
}

Variable* ProcedureCall::outputValue(size_t index, const Parameter& parameter) {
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
            return sqltype::isBinary(parameter.type)
                       ? Variable::new_bytes_COPY(nullptr, 0)
                       : Variable::new_string(L"");
    }
    Variable* v = DataRow::readValue(outputParameterList.data(), static_cast<int>(outputParameterList.size()), offset,
                                     parameter.type, m_cursor.connection()->information().locale);
    if (parameter.type == sqltype::RESULT_SET) {
        // A result set: its rows, read to the end.
        std::unique_ptr<Variable> handle(v);
        if (handle->is_none()) return Variable::new_none();
        getResultSet(*handle);
        return m_cursor.fetchall();
    }
    if (parameter.type != -4 && parameter.type != -1) return v;
    std::unique_ptr<Variable> identifier(v);
    return m_cursor.getStream(*identifier, parameter.type == -4);
}

// Opens a result set handed out as an output value: its columns and first
// rows come in the reply, more with the procedure fetch.
void ProcedureCall::getResultSet(const Variable& value) {
    Lock hold(m_cursor.connection()->getLock());
    BufferWriter& out = channel().open(SQL_GET_RESULT_SET_OBJECT);
    out.set(&value);
    out.set(0L);
    m_cursor.sqlcode = m_cursor.exchange(m_cursor.statementID, InStream::s_SEND_DATA);
    if (isFailure(m_cursor.sqlcode)) m_cursor.failWithServerError(m_cursor.sqlcode);
    m_cursor.columns.reset();
    m_cursor.readColumnMetadata(channel().in());
    // Rows follow the columns: a result set without any is a broken reply.
    if (!m_cursor.columns || m_cursor.columns->empty()) throw CoreException("Invalid column count in result set reply");
    m_cursor.startResultSet(SQL_STORED_PROCEDURE_FETCH_DATA);
}

// The parameters' values after the call, in order: inputs, outputs, in-out
// parameters and the return value.
Variable* ProcedureCall::processReturnValues() {
    std::vector<std::unique_ptr<Variable>> values;
    for (size_t i = 0; i < parameters().params.size() && i < outputOffsets.size(); ++i) {
        const Parameter* p = parameters().params[i];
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

Variable* ProcedureCall::nextset() {
    if (m_cursor.m_resultSet.startedCount() == 0 || !m_multipleResultSets || mrsDone) return Variable::new_none();
    if (!channel().connectionOpen()) throw CoreException("Connection not open");
    Lock hold(m_cursor.connection()->getLock());
    channel().open(SQL_GET_MORE_RESULTS).set(1L);
    m_cursor.sqlcode = m_cursor.exchange(m_cursor.statementID, InStream::s_FETCH_DATA);
    if (isFailure(m_cursor.sqlcode)) m_cursor.failWithServerError(m_cursor.sqlcode);
    BufferReader& in = channel().in();
    const int64_t r = in.getInt();
    if (r >= 0) {
        m_cursor.rowcount = r;
        return Variable::new_none();
    }
    if (r == -2) {
        m_cursor.rowcount = -1;
        mrsDone = true;
        return Variable::new_none();
    }
    if (r != -1) throw CoreException("Invalid result type value");
    m_cursor.columns.reset();
    m_cursor.readColumnMetadata(in);
    m_cursor.startResultSet(SQL_MULTIPLE_RESULT_SETS_FETCH_DATA);
    return Variable::new_bool(true);
}

}  // namespace pantu
