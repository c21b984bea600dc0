// RowVisitor — hands the values of one fetched row to a host's RowSink.
//
// A host that makes its own row objects (the Python module's tuples) has no
// use for a Variable per value that is made, read once and freed. The row is
// read where it lies in the kept reply, element by element through ListItem,
// whose step checks every header and length against the reply's end, and
// each value goes to the sink as soon as it is read: numbers and 7-bit text
// as a Variable on the stack that points into the reply, day and instant
// counts as plain numbers, and every other element (conversions, decoded
// text, streams) as the Variable DataRow::readColumnValue makes for it. So
// the common values cost no allocation, and no value reads differently from
// the same value read through a row handle.
#ifndef PANTU_DBAPI_ROWVISITOR_H
#define PANTU_DBAPI_ROWVISITOR_H

#include <cstddef>
#include <cstdint>

#include "pantucore.h"

namespace pantu {

class ListItem;
class ResultSetRow;

class RowVisitor {
public:
    // Hands over the row whose values are at `offsets` (one per column, -1
    // for a column the row leaves out) in the list bytes [0, end) of
    // `buffer`; false when the sink asked to stop.
    static bool visit(RowSink& sink, const ResultSetRow& resultSet, const unsigned char* buffer, int end,
                      const int* offsets);

private:
    // Value `index`, the element at `offset` of the list `item` walks.
    static bool column(RowSink& sink, ListItem& item, size_t index, const ResultSetRow& resultSet, int offset,
                       int64_t columnType);
    // 0 when handed over and accepted, 1 when the sink stopped, -1 when the
    // element is not one read in place.
    static int inPlace(RowSink& sink, size_t index, const ListItem& item, int64_t columnType);
    static int dayOrInstant(RowSink& sink, size_t index, const ListItem& item, int64_t columnType);
};

}  // namespace pantu

#endif
