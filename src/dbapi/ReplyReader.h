// ReplyReader — reads the metadata of SQL replies (statement feature,
// column metadata, parameter metadata) from a reply's list. The cursor and
// the reply fuzz target read through it.
//
// Every element is read through the list cursor, which refuses an element
// that does not fit; a count that promises more than the reply holds fails
// on the first element that is not there.
#ifndef PANTU_DBAPI_REPLYREADER_H
#define PANTU_DBAPI_REPLYREADER_H

#include <cstdint>
#include <vector>

#include "dbapi/Column.h"

namespace pantu {

class ListReader;
class ParameterCollection;

class ReplyReader {
public:
    static constexpr int64_t FLAG_STATEMENT_CACHED = 1;
    static constexpr int64_t FLAG_SHARDED_INSERT = 2;
    static constexpr int64_t FLAG_BATCH_INSERT_ERRORS = 4;

    // int feature option; with 1 (fast select) or 2 (fast insert) the items
    // per row follow, else that count is 0.
    static void readStatementFeature(ListReader& in, int64_t& featureOption, int64_t& maxRowItemCount);
    // int count, then each column. A count below 1 leaves `columns` as they
    // are and returns false.
    static bool readColumns(ListReader& in, bool fastSelect, std::vector<Column>& columns);
    // int count, which must equal the collection's size ("Invalid number of
    // parameters."), the descriptions, then the flags integer (returned).
    static int64_t readParameterInfo(ListReader& in, ParameterCollection& parameters, bool fastInsert);
    // One int per parameter set: its update count, or `failedMark` for a set
    // that failed. The counts are appended to `counts`; the sum of those
    // that did not fail is returned, held at the int64 range whatever the
    // server claims.
    static int64_t readBatchCounts(ListReader& in, int sets, int64_t failedMark, std::vector<int64_t>& counts);
    // a + b held at the int64 range: counts are the server's word, and a sum
    // past the range must not wrap into a count that was never reported.
    static int64_t addCounts(int64_t a, int64_t b);
};

}  // namespace pantu

#endif
