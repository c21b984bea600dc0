/*
 * Checks parameter modes before a batch is sent, then reads the server's reply to a batched
 * statement into an ARRAY with one entry per parameter set. readBatchReply chooses a reader from
 * the number of sets, the error-format flag and the connection's fast-insert option. Each reader
 * records per-set counts in batchUpdateCount, records failure texts in batchUpdateErrorMessages
 * and updates the caller's rowcount. Every server failure goes through failBatchWithServerError,
 * which stores the server's text before throwing, so the message is still there after the
 * exception. clear() empties both vectors.
 */
#include "dbapi/Batch.h"

#include <memory>
#include <string>

#include "core/CoreException.h"
#include "dbapi/ReplyReader.h"
#include "dbapi/ReplyStatus.h"
#include "dbapi/RequestChannel.h"
#include "list/ListReader.h"
#include "protocol/BufferReader.h"
#include "protocol/Connection.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"

namespace pantu {

using namespace reply;

// With parameter sets, any OUTPUT or INPUT_OUTPUT parameter is refused and null entries are
// skipped. Without sets, every entry must be non-null and is checked for a value.
void Batch::checkModes(const ParameterCollection& parameters, int parameterSets) {
    if (parameterSets > 0) {
        for (const Parameter* p : parameters.params)
            if (p != nullptr && (p->mode == Parameter::INPUT_OUTPUT || p->mode == Parameter::OUTPUT))
                throw CoreException("INOUT/OUT parameters not permitted");
    } else {
        for (const Parameter* p : parameters.params) {
            if (p == nullptr) throw CoreException(NULL_POINTER);
            const bool literal = p->mode == Parameter::REPLACED_LITERAL;
            const Variable* value = p->literalValue();
            // Traced: a REPLACED_LITERAL with a value passes, and one with a null or NONE value
            // throws. Any INPUT parameter throws, since no set supplies it, while OUTPUT and
            // INPUT_OUTPUT pass.
            if (literal ? value == nullptr || value->is_none() : p->mode == Parameter::INPUT)
                throw CoreException("Missing value");
        }
    }
}

void Batch::clear() {
    batchUpdateCount.clear();
    batchUpdateErrorMessages.clear();
}

// Zero or one set reads a single count, errorFormat reads per-set errors, and otherwise counts are
// read unless the connection uses fast insert. Several sets under fast insert read nothing, return
// NONE and leave rowcount alone. If a reader throws while sqlcode marks a failure and no message
// is recorded yet, the server's error text is thrown instead. Otherwise the original exception is
// rethrown.
Variable* Batch::readBatchReply(int parameterSets, bool errorFormat, int sqlcode, int64_t& rowcount) {
    try {
        if (parameterSets <= 1) return readSingleBatchCount(sqlcode, rowcount);
        if (errorFormat) return readBatchErrors(parameterSets, sqlcode, rowcount);
        if (!m_channel.connection()->isFastInsertOption()) return readBatchCounts(parameterSets, sqlcode, rowcount);
    } catch (const CoreException&) {
        // A statement that failed as a whole answers with the text alone.
        if (isFailure(sqlcode) && batchUpdateErrorMessages.empty())
            failBatchWithServerError(sqlcode);
        throw;
    }
    return Variable::new_none();
}

// The message is stored before the throw, so it is still in batchUpdateErrorMessages after the
// exception.
[[noreturn]] void Batch::failBatchWithServerError(int code) {
    batchUpdateErrorMessages.push_back(m_channel.getErrorInfo(code));
    throw CoreException::fromServer(code, batchUpdateErrorMessages.back());
}

// The failure is checked before the count is read, so a failed reply is never read as a count.
// rowcount grows only when exactly one row is affected: n = 1 adds one, while n = 0 or n = 3 add
// nothing.
Variable* Batch::readSingleBatchCount(int sqlcode, int64_t& rowcount) {
    if (isFailure(sqlcode)) failBatchWithServerError(sqlcode);
    const int64_t n = m_channel.in().getInt();
    batchUpdateCount.push_back(n);
    if (n == 1) ++rowcount;
    return Variable::new_array(1, Variable::new_integer(static_cast<long long>(n)));
}

// The counts are read before the failure check, so the reply is consumed even when the statement
// failed. rowcount is combined through ReplyReader::addCounts.
Variable* Batch::readBatchCounts(int parameterSets, int sqlcode, int64_t& rowcount) {
    const int64_t total =
        ReplyReader::readBatchCounts(m_channel.in(), parameterSets, BATCH_SET_FAILED, batchUpdateCount);
    rowcount = ReplyReader::addCounts(rowcount, total);
    if (isFailure(sqlcode)) failBatchWithServerError(sqlcode);
    Variable* result = Variable::new_array(batchUpdateCount.size());
    for (size_t j = 0; j < batchUpdateCount.size(); ++j)
        result->set_array_item(j, Variable::new_integer(static_cast<long long>(batchUpdateCount[j])));
    return result;
}

// The number of failed sets, then per failed set an inner list: its number
// (from 1) and, unless it repeats the previous one, SQLCODE and message.
Variable* Batch::readBatchErrors(int parameterSets, int sqlcode, int64_t& rowcount) {
    // Every set starts as a success (1), and each reported set is then marked BATCH_SET_FAILED.
    if (isFailure(sqlcode)) failBatchWithServerError(sqlcode);
    BufferReader& in = m_channel.in();
    // A reply that ends here is refused before the failure count is read.
    if (in.isEnd()) throw CoreException("end of wire reached");
    const size_t sets = static_cast<size_t>(parameterSets);
    batchUpdateCount.assign(sets, 1);
    std::vector<std::wstring> texts(sets);
    const int64_t failures = in.getInt();
    // Keeping failures within 0..parameterSets bounds both the loop and the rowcount below.
    if (failures < 0 || failures > parameterSets)
        throw CoreException("Invalid number of failed batch rows in reply: " + std::to_string(failures));
    int64_t code = 0;
    std::wstring message;
    for (int64_t i = 0; i < failures; ++i) {
        std::unique_ptr<ListReader> row(in.getInnerList(m_channel.connection()->information().locale));
        if (!row) throw CoreException("Invalid batch error row in reply");
        const int64_t set = row->getInt();
        // Set numbers must fall in range and may appear only once, so each set can fail only once.
        if (set < 1 || set > parameterSets || batchUpdateCount[static_cast<size_t>(set - 1)] == BATCH_SET_FAILED)
            throw CoreException("Invalid batch row number in reply: " + std::to_string(set));
        // A short inner list reuses the previous code and message. Rows (2, 30, "dup") then (5)
        // give both sets "[ SQLCODE: <-30>:dup]". A short first row gets code 0 and empty text.
        if (!row->isEnd()) {
            code = row->getInt();
            message = row->getWideString();
        }
        batchUpdateCount[static_cast<size_t>(set - 1)] = BATCH_SET_FAILED;
        texts[static_cast<size_t>(set - 1)] = L"Batch Row " + std::to_wstring(set) + L" [ SQLCODE: <-" +
                                              std::to_wstring(code) + L">:" + message + L"]";
    }
    // rowcount is replaced, not added to: 10 sets with 2 failures give 8.
    rowcount = parameterSets - failures;
    Variable* result = Variable::new_array(sets);
    // Messages are appended in set order, not reply order. Failed entries hold their text and the
    // others hold integer 1.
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

}  // namespace pantu
