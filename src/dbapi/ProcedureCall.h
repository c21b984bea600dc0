// ProcedureCall — a cursor's stored procedure call (CALL, {? = call ...},
// EXEC): matches the call's parameters with the procedure's as the server
// describes them (prepared with "SP", or found in the connection's cache),
// binds an EXEC text's arguments, sends the values, reads the output
// values and return value after the call, and walks the result sets of a
// procedure that makes several. A call the server forgot is run again
// directly ("DS") under a new statement id.
//
// It works on its cursor's statement (text, parameters, ids, columns and
// result set): the cursor owns it and outlives it.
#ifndef PANTU_DBAPI_PROCEDURECALL_H
#define PANTU_DBAPI_PROCEDURECALL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pantucore.h"

namespace pantu {

class CachedPrepare;
class Cursor;
class ListReader;
class ListWriter;
class Parameter;
class ParameterCollection;
class ParameterWriter;
class RequestChannel;

class ProcedureCall {
public:
    explicit ProcedureCall(Cursor& cursor) : m_cursor(cursor) {}
    ProcedureCall(const ProcedureCall&) = delete;
    ProcedureCall& operator=(const ProcedureCall&) = delete;

    // Forgets the last call (its outputs, matching and held id).
    void reset();

    // A bare procedure name is called with one marker per positional value
    // given; a call text is taken as it is.
    std::wstring callText(const std::wstring& text) const;
    void markOutputParameters();
    // The call found in the connection's cache, else prepared with "SP".
    void prepareCall();
    // EXEC texts: the arguments written in the text, bound to the
    // procedure's parameters by position and by @name.
    void bindExecParameters();
    // True when a procedure with several result sets has its first ready.
    bool runProcedure();
    // executemany of a call.
    Variable* runProcedureBatch();
    // What callproc answers after runProcedure (`ready` its answer).
    Variable* hostResult(bool ready);
    // The next result set of a procedure that makes several.
    Variable* nextset();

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

    // The cached call under `id`, which the cache marked busy for it.
    void holdCached(int id);
    bool prepareCachedCall(const CachedPrepare& entry);
    // The server forgot the prepared call: it is run again by direct
    // execution ("DS") under a new statement id.
    bool directExecuteStoredProcedure();
    // The statement is a procedure call prepared with "SP" (or "DS").
    bool isPrepared() const { return m_procedureCall; }
    bool multipleResultSets() const { return m_multipleResultSets; }
    // The `@name` arguments of an EXEC text that take a host value.
    size_t execHostSlots() const;

private:
    // The cursor's statement parameters, host values and way to the server.
    ParameterCollection& parameters() const;
    const ParameterWriter& values() const;
    RequestChannel& channel() const;
    // Keeps the call just described (its description read from `in`,
    // from `start` up to the reader's position) in the connection's cache.
    void addCachedCall(const ListReader& in, int start);
    void prepareStoredProcedure();
    // The call's statement id is busy until finishCall; then only while
    // rows of its result set remain to be read.
    void holdCall(int id);
    void releaseCall();
    void finishCall();
    void processStoredProcedureMetaData(ListReader& in);
    bool storedProcedureParameterInfo(ListReader& in, bool serverHasReturn);
    void readProcedureParameterData(ListReader& in, int64_t count);
    Parameter* execTarget(const Parameter& argument, size_t& position, bool& named, size_t from);
    void writeStoredProcedureParameters(ListWriter& out);
    void writeProcedureBatch(ListWriter& out, size_t from);
    size_t returnMarkerValues(size_t from) const;
    void writeProcedureValue(ListWriter& out, const Parameter* p, size_t& walk);
    int procedureExchange(const unsigned char* type, int leadingZeros);
    void storedProcedureUpdate();
    void storedProcedureQuery();
    void readOutputsThenRows();
    void readProcedureRows();
    void skipSecondReply();
    bool executeMultipleResultSets(bool rerun = true);
    bool batchOfCalls() const;
    Variable* runPreparedProcedureBatch();
    void getOutputParameters();
    Variable* processReturnValues();
    Variable* outputValue(size_t index, const Parameter& parameter);
    void getResultSet(const Variable& value);

    Cursor& m_cursor;
    bool m_multipleResultSets = false;
    bool mrsDone = false;
    bool parameterListMismatchException = false;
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
    // The statement id a procedure call holds busy while it runs.
    int m_callHoldID = -1;
};

}  // namespace pantu

#endif
