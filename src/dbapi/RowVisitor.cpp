#include "dbapi/RowVisitor.h"

#include <cstring>
#include <memory>
#include <string>

#include "convert/TypeConversions.h"
#include "dbapi/Column.h"
#include "dbapi/DataRow.h"
#include "dbapi/ResultSetRow.h"
#include "list/DBList.h"
#include "list/ListItem.h"

namespace pantu {

namespace {

// Server SQL type codes whose values DataRow converts on reading: their
// elements are handed over in place only where that conversion leaves them
// as they are read.
bool isBinaryType(int64_t t) { return t == -3 || t == -2; }
bool isIntegerType(int64_t t) { return t == -6 || t == -5 || t == 4 || t == 5; }
constexpr int64_t TYPE_DATE = 1091;
constexpr int64_t TYPE_TIME = 1092;
constexpr int64_t TYPE_TIMESTAMP = 1093;
constexpr int64_t TYPE_TIMESTAMP_TEXT = 11;
constexpr int64_t TYPE_LONG_BINARY = -4;
constexpr int64_t TYPE_LONG_CHARACTER = -1;

// Days from 1970-01-01 of 0001-01-01 and of 9999-12-31: the years every host
// calendar holds. Dates outside go to the host as text.
constexpr int64_t kFirstDay = -719162;
constexpr int64_t kLastDay = 2932896;
constexpr int64_t kMicrosPerDay = int64_t{86400} * 1000000;

enum : int { kHanded = 0, kStopped = 1, kNotInPlace = -1 };

int handed(bool accepted) { return accepted ? kHanded : kStopped; }

// Eight bytes at a time: most text of a result is short and 7-bit.
bool sevenBit(const unsigned char* p, size_t n) {
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        high |= word;
    }
    for (; i < n; ++i) high |= p[i];
    return (high & 0x8080808080808080ULL) == 0;
}

// Tells the sink around a read that may wait for the server, failure or not.
class Waiting {
public:
    explicit Waiting(RowSink& sink) : m_sink(sink) { m_sink.waiting(); }
    ~Waiting() { m_sink.resumed(); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    RowSink& m_sink;
};

}  // namespace

bool RowVisitor::visit(RowSink& sink, const ResultSetRow& resultSet, const unsigned char* buffer, int end,
                       const int* offsets) {
    const std::vector<Column>& columns = resultSet.columns();
    if (!sink.beginRow(columns.size())) return false;
    ListItem item(const_cast<unsigned char*>(buffer), static_cast<size_t>(end));
    for (size_t i = 0; i < columns.size(); ++i)
        if (!column(sink, item, i, resultSet, offsets[i], columns[i].type)) return false;
    return sink.endRow();
}

bool RowVisitor::column(RowSink& sink, ListItem& item, size_t index, const ResultSetRow& resultSet, int offset,
                        int64_t type) {
    if (offset < 0) return sink.value(index, Variable(Variable::NONE));  // a column the row leaves out
    const unsigned char* buffer = item.getBuffer();
    const int end = static_cast<int>(item.getListBufferEnd());
    const bool stream = (type == TYPE_LONG_BINARY || type == TYPE_LONG_CHARACTER) && resultSet.readsStreams();
    if (!stream) {
        item.setNextOffset(offset);
        item.next();
        const int done = inPlace(sink, index, item, type);
        if (done != kNotInPlace) return done == kHanded;
    }
    std::unique_ptr<Variable> made;
    if (stream) {
        Waiting wait(sink);  // the content is asked of the server
        made.reset(DataRow::readColumnValue(resultSet, buffer, end, offset, type));
    } else {
        made.reset(DataRow::readColumnValue(resultSet, buffer, end, offset, type));
    }
    return made ? sink.value(index, *made) : sink.value(index, Variable(Variable::NONE));
}

// The element handed over as DataRow::readValue would make it, when that
// needs no allocation: NONE, numbers, 7-bit text, day and instant counts.
int RowVisitor::inPlace(RowSink& sink, size_t index, const ListItem& item, int64_t type) {
    const ListType t = item.getType();
    const bool integer = t == ITEM_POSINT || t == ITEM_NEGINT;
    if ((type == TYPE_DATE || type == TYPE_TIMESTAMP) && !item.isNull() && integer)
        return dayOrInstant(sink, index, item, type);
    if (isBinaryType(type) || type == TYPE_DATE || type == TYPE_TIME || type == TYPE_TIMESTAMP) return kNotInPlace;
    Variable value(Variable::NONE);
    if (item.getDataLength() < 0 || item.isNull()) return handed(sink.value(index, value));
    if (isIntegerType(type) && !integer) return kNotInPlace;
    if (DBList::getNumber(&item, value)) return handed(sink.value(index, value));
    if (t != ITEM_BYTES || type == TYPE_TIMESTAMP_TEXT) return kNotInPlace;
    const unsigned char* p = item.data();
    size_t n = static_cast<size_t>(item.getDataLength());
    if (!sevenBit(p, n)) return kNotInPlace;  // decoded from the server's character set
    if (n == 1 && p[0] == 0) n = 0;           // the SQL empty string
    value.m_iType = Variable::CCHARS;
    value.m_cData = const_cast<char*>(reinterpret_cast<const char*>(p));
    value.m_iLength = n;
    value.m_bOwnsBuffer = false;
    return handed(sink.value(index, value));
}

int RowVisitor::dayOrInstant(RowSink& sink, size_t index, const ListItem& item, int64_t type) {
    long count = 0;
    std::string bigint;
    DBList::get(&item, count, bigint);
    if (!bigint.empty()) return kNotInPlace;  // beyond 64 bits: refused as the text reading refuses it
    if (type == TYPE_DATE) {
        const int64_t days = TypeConversions::unixDaysFromHorolog(count);
        if (days < kFirstDay || days > kLastDay) return kNotInPlace;
        return handed(sink.date(index, days));
    }
    const int64_t micros = TypeConversions::unixMicrosFromHorolog(count);
    int64_t days = micros / kMicrosPerDay;
    if (micros % kMicrosPerDay < 0) --days;
    if (days < kFirstDay || days > kLastDay) return kNotInPlace;
    return handed(sink.timestamp(index, micros));
}

}  // namespace pantu
