/*
 * Decodes the metadata parts of a server reply from a ListReader. Each function takes its elements
 * in a fixed order and shares no state, so the caller calls each where its part of the reply
 * begins. Counts are range-checked before anything is sized from them, and update counts are
 * summed without wrapping.
 */
#include "dbapi/ReplyReader.h"

#include <climits>
#include <string>

#include "core/CoreException.h"
#include "list/ListReader.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"

namespace pantu {

namespace {

// The flag characters are character codes 1, not the digit '1'.
bool flagAt(const std::wstring& flags, size_t index) { return flags.size() > index && flags[index] == 1; }

// Counts come from the server; one that cannot be a count is refused
// before anything is sized from it.
int64_t checkedCount(int64_t count, const char* what) {
    // Only the upper bound is checked here: a negative count passes, and readColumns then treats
    // it as no columns.
    if (count > 0xFFFF) throw CoreException(std::string("Invalid ") + what + " count in reply: " + std::to_string(count));
    return count;
}

}  // namespace

void ReplyReader::readStatementFeature(ListReader& in, int64_t& featureOption, int64_t& maxRowItemCount) {
    featureOption = in.getInt();
    // An option of 3, say, reads no second integer and gives a row item count of 0.
    maxRowItemCount = featureOption == 1 || featureOption == 2 ? in.getInt() : 0;
    if (maxRowItemCount < 0 || maxRowItemCount > 0xFFFF)
        throw CoreException("Invalid row item count in reply: " + std::to_string(maxRowItemCount));
}

bool ReplyReader::readColumns(ListReader& in, bool fastSelect, std::vector<Column>& columns) {
    const int64_t count = checkedCount(in.getInt(), "column");
    if (count < 1) return false;
    // The columns are built in a local vector and moved in only at the end, so a read that throws
    // part way leaves the caller's columns unchanged.
    std::vector<Column> read(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        Column& c = read[static_cast<size_t>(i)];
        c.name = in.getWideString();
        c.type = in.getInt();
        c.precision = in.getInt();
        c.scale = in.getInt();
        c.nullable = in.getInt();
        c.label = in.getWideString();
        c.tableName = in.getWideString();
        c.schema = in.getWideString();
        c.catalog = in.getWideString();
        const std::wstring flags = in.getWideString();
        c.isAutoIncrement = flagAt(flags, 0);
        c.isCaseSensitive = flagAt(flags, 1);
        c.isCurrency = flagAt(flags, 2);
        c.isReadOnly = flagAt(flags, 3);
        c.isRowId = flags.size() > 11 && flagAt(flags, 11);
        // Without fast select the slot is the 1-based position: the third column gets 3.
        c.slotPosition = fastSelect ? in.getInt() : i + 1;
    }
    columns = std::move(read);
    return true;
}

int64_t ReplyReader::readBatchCounts(ListReader& in, int sets, int64_t failedMark, std::vector<int64_t>& counts) {
    int64_t total = 0;
    for (int j = 0; j < sets; ++j) {
        const int64_t n = in.getInt();
        counts.push_back(n);
        // Failed sets are kept in counts but not summed: 5, failedMark, 3 gives a total of 8.
        if (n != failedMark) total = addCounts(total, n);
    }
    return total;
}

int64_t ReplyReader::addCounts(int64_t a, int64_t b) {
    int64_t sum = 0;
    // On overflow the sign of b gives the direction: INT64_MAX - 1 plus 5 gives INT64_MAX.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

int64_t ReplyReader::readParameterInfo(ListReader& in, ParameterCollection& parameters, bool fastInsert) {
    const int64_t count = in.getInt();
    if (count != parameters.size()) throw CoreException(L"Invalid number of parameters.");
    // Slot 0 stays -1. User parameters are numbered from 1, and each slot holds that parameter's
    // index in the collection.
    parameters.userIndex.assign(static_cast<size_t>(count) + 1, -1);
    std::wstring tablePrefix;
    int users = 0;
    for (int i = 0; i < count; ++i) {
        Parameter* p = parameters.get(i);
        if (p == nullptr) throw CoreException("null pointer exception");
        p->type = in.getInt();
        p->precision = in.getInt();
        p->scale = in.getInt();
        p->nullable = in.getInt();
        if (fastInsert) {
            p->slotPosition = in.getInt();
            p->truncate = in.getInt();
            // The table name comes only with the first parameter; table T and column C give the
            // name T.C.
            if (i == 0) tablePrefix = in.getWideString() + L".";
            p->name = tablePrefix + in.getWideString();
        } else {
            p->slotPosition = i;
        }
        // Replaced literals get no user number: with a literal at 0 and user parameters at 1 and
        // 2, userIndex[1] is 1 and userIndex[2] is 2.
        if (p->mode != Parameter::REPLACED_LITERAL) parameters.userIndex[static_cast<size_t>(++users)] = i;
    }
    parameters.userParamCnt = users;
    return in.getInt();
}

}  // namespace pantu
