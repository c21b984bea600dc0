// RowVisitor — hands the values of fetched rows to a host's RowSink.
//
// A host that makes its own row objects (the Python module's tuples) has no
// use for a Variable per value that is made, read once and freed. The row is
// read where it lies in the kept reply, element by element through ListItem,
// whose step checks every header and length against the reply's end, and
// each value goes to the sink as soon as it is read: numbers and 7-bit text
// as a Variable that points into the reply, day and instant counts as plain
// numbers, and every other element (conversions, decoded text, streams) as
// the Variable DataRow::readColumnValue makes for it. So the common values
// cost no allocation, and no value reads differently from the same value
// read through a row handle.
//
// A visitor serves one result: how each column's values are read is decided
// once when it is made, and a row read forward is indexed and handed over in
// one pass, each element's header read once.
#ifndef PANTU_DBAPI_ROWVISITOR_H
#define PANTU_DBAPI_ROWVISITOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "list/ListItem.h"
#include "pantucore.h"

namespace pantu {

class ResultSetRow;

class RowVisitor {
public:
    // `items` is room for one cursor a column kept by the caller from call
    // to call (it is resized as needed), so that a fetch of one row at a
    // time allocates nothing.
    RowVisitor(RowSink& sink, const ResultSetRow& resultSet, std::vector<ListItem>& items);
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
    // ResultSetRow::indexRow, and returns where the next row starts. Each
    // element stays read for handIndexed().
    int index(const unsigned char* buffer, int start, int end, int* offsets);
    // Hands over the row index() read last (`offsets` as it wrote them);
    // false when the sink asked to stop.
    bool handIndexed(const int* offsets);

private:
    // How a column's values are read, from its server type alone.
    enum class Plan : unsigned char {
        PLAIN,           // numbers as they are, 7-bit text in place
        PLAIN_NOT_TEXT,  // numbers as they are; text is converted
        INTEGER,         // integers as they are; anything else is converted
        DAY,             // day counts; anything else is converted
        INSTANT,         // instant counts; anything else is converted
        GENERAL,         // always converted in full
        STREAM,          // a stream's content, asked of the server
    };

    bool handItem(size_t index, const ListItem& item, int offset);
    bool general(size_t index, int offset);
    bool dayOrInstant(size_t index, const ListItem& item, bool day, int offset);
    bool number(size_t index, const ListItem& item, int offset);

    // Plans of results of up to this many columns are kept without an allocation.
    static constexpr size_t kInlinePlans = 32;

    RowSink& m_sink;
    const ResultSetRow& m_resultSet;
    size_t m_columnCount;
    Plan m_inlinePlans[kInlinePlans];
    std::vector<Plan> m_morePlans;
    Plan* m_plans;
    // One cursor a column, each left on its element of the row indexed last.
    std::vector<ListItem>& m_items;
    // The bytes of the row being handed over.
    const unsigned char* m_buffer = nullptr;
    int m_end = 0;
    // The value handed over in place; it never owns what it points at.
    Variable m_value;
};

}  // namespace pantu

#endif
