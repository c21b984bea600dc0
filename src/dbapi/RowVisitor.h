// RowVisitor — hands the values of fetched rows to a host's RowSink.
//
// A host that makes its own row objects (the Python module's tuples) has no
// use for a Variable per value that is made, read once and freed. The row is
// read where it lies in the kept reply, element by element, each element's
// header and length checked against the reply's end (short elements here,
// every other through ListItem), and each value goes to the sink as soon as
// it is read: numbers and 7-bit text
// as a Variable that points into the reply, day and instant counts as plain
// numbers, and every other element (conversions, decoded text, streams) as
// the Variable DataRow::readColumnValue makes for it. So the common values
// cost no allocation, and no value reads differently from the same value
// read through a row handle.
//
// A visitor serves one result: how each column's values are read was decided
// once for the result (its readings). A row read forward is first stepped
// over (only each element's length byte is read, so a broken row fails
// before the sink hears of it), then handed over element by element, the
// common short elements (integers, doubles, decimals, 7-bit text, day and
// instant counts) decoded right where the column's plan is looked at;
// anything else takes the general reading below.
#ifndef PANTU_DBAPI_ROWVISITOR_H
#define PANTU_DBAPI_ROWVISITOR_H

#include <cstddef>
#include <cstdint>

#include "dbapi/SqlTypeCodes.h"
#include "list/ListItem.h"
#include "pantucore.h"

namespace pantu {

class ResultSetRow;

class RowVisitor {
public:
    RowVisitor(RowSink& sink, const ResultSetRow& resultSet);
    RowVisitor(const RowVisitor&) = delete;
    RowVisitor& operator=(const RowVisitor&) = delete;

    // Hands over the row whose values are at `offsets` (one per column, -1
    // for a column the row leaves out) in the list bytes [0, end) of
    // `buffer`; false when the sink asked to stop.
    bool visit(const unsigned char* buffer, int end, const int* offsets);
    static bool visit(RowSink& sink, const ResultSetRow& resultSet, const unsigned char* buffer, int end,
                      const int* offsets);

    // Indexes the column-layout row at `start` of the list bytes [0, end):
    // one offset a column into `offsets`, with the checks and errors of
    // ResultSetRow::indexRow, and returns where the next row starts.
    int index(const unsigned char* buffer, int start, int end, int* offsets);
    // Hands over the row index() read last (`offsets` as it wrote them; an
    // offset outside the list, such as -1, is handed as no value); false
    // when the sink asked to stop.
    bool handIndexed(const int* offsets);

private:
    using Plan = sqltype::Reading;

    // The element of `length` data bytes at `data` (its header, of type
    // `type`, lies whole before the end), handed by its column's plan; what
    // is not decoded here goes to handAt().
    bool handShort(size_t index, ListType type, const unsigned char* data, unsigned length, int offset);
    // The element at `offset` read with the full list decoder and handed over.
    bool handAt(size_t index, int offset);
    bool handItem(size_t index, const ListItem& item, int offset);
    bool noneValue(size_t index);
    bool general(size_t index, int offset);
    bool dayOrInstant(size_t index, const ListItem& item, bool day, int offset);
    // A day count (`day`) or an instant count as the sink takes it; dates
    // outside the years every host calendar holds go as text.
    bool handCount(size_t index, int64_t count, bool day, int offset);
    bool number(size_t index, const ListItem& item, int offset);

    RowSink& m_sink;
    const ResultSetRow& m_resultSet;
    size_t m_columnCount;
    const Plan* m_plans;  // the result's own, one a column
    // The bytes of the row being handed over (index() sets them for
    // handIndexed()).
    const unsigned char* m_buffer = nullptr;
    int m_end = 0;
    // The value handed over in place; it never owns what it points at.
    Variable m_value;
};

}  // namespace pantu

#endif
