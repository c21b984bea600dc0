#include "dbapi/RowVisitor.h"

#include <cstring>
#include <memory>

#include "convert/TextUtilities.h"
#include "convert/TypeConversions.h"
#include "core/CoreException.h"
#include "dbapi/Column.h"
#include "dbapi/DataRow.h"
#include "dbapi/ResultSetRow.h"
#include "dbapi/SqlTypeCodes.h"
#include "list/DBList.h"
#include "list/ShortElement.h"

namespace pantu {

namespace {

// Values DataRow converts on reading are handed over in place only where
// that conversion leaves them as they are read: the visitor asks DataRow's
// own decision (shortKind, inPlaceKind) with the result's readings.

// Days from 1970-01-01 of 0001-01-01 and of 9999-12-31: the years every host
// calendar holds. Dates outside go to the host as text.
constexpr int64_t kFirstDay = -719162;
constexpr int64_t kLastDay = 2932896;
constexpr int64_t kMicrosPerDay = int64_t{86400} * 1000000;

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

RowVisitor::RowVisitor(RowSink& sink, const ResultSetRow& resultSet)
    : m_sink(sink),
      m_resultSet(resultSet),
      m_columnCount(resultSet.columns().size()),
      m_plans(resultSet.readings()),
      m_value(Variable::NONE) {
    m_value.m_bOwnsBuffer = false;
}

bool RowVisitor::visit(RowSink& sink, const ResultSetRow& resultSet, const unsigned char* buffer, int end,
                       const int* offsets) {
    RowVisitor visitor(sink, resultSet);
    return visitor.visit(buffer, end, offsets);
}

bool RowVisitor::visit(const unsigned char* buffer, int end, const int* offsets) {
    if (!m_sink.beginRow(m_columnCount)) return false;
    m_buffer = buffer;
    m_end = end;
    ListItem item(const_cast<unsigned char*>(buffer), static_cast<size_t>(end));
    for (size_t i = 0; i < m_columnCount; ++i) {
        const int offset = offsets[i];
        bool accepted;
        if (offset < 0) {
            // a column the row leaves out
            m_value.m_iType = Variable::NONE;
            m_value.m_iLength = 0;
            accepted = m_sink.value(i, m_value);
        } else if (m_plans[i] == Plan::STREAM) {
            accepted = general(i, offset);
        } else {
            item.setNextOffset(offset);
            item.next();
            accepted = handItem(i, item, offset);
        }
        if (!accepted) return false;
    }
    return m_sink.endRow();
}

int RowVisitor::index(const unsigned char* buffer, int start, int end, int* offsets) {
    m_buffer = buffer;
    m_end = end;
    return DataRow::stepRow(m_columnCount, buffer, start, end, offsets);
}

[[gnu::always_inline]] inline bool RowVisitor::handCount(size_t index, int64_t count, bool day, int offset) {
    if (day) {
        const int64_t days = TypeConversions::unixDaysFromHorolog(static_cast<long>(count));
        if (days < kFirstDay || days > kLastDay) return general(index, offset);
        return m_sink.date(index, days);
    }
    const int64_t micros = TypeConversions::unixMicrosFromHorolog(static_cast<long>(count));
    int64_t days = micros / kMicrosPerDay;
    if (micros % kMicrosPerDay < 0) --days;
    if (days < kFirstDay || days > kLastDay) return general(index, offset);
    return m_sink.timestamp(index, micros);
}

// The common elements decoded here give exactly what handItem() gives for
// them (its decoders are the list's own); the rest is read by handAt().
[[gnu::always_inline]] inline bool RowVisitor::handShort(size_t index, ListType type, const unsigned char* data,
                                                         unsigned length, int offset) {
    const Plan plan = m_plans[index];
    if (plan == Plan::STREAM) return handAt(index, offset);
    const size_t back = static_cast<size_t>(offset) + 2;
    switch (DataRow::shortKind(type, length, plan)) {
        case DataRow::InPlace::GENERAL: return handAt(index, offset);
        case DataRow::InPlace::NONE_VALUE: return noneValue(index);  // NULL
        case DataRow::InPlace::FLAG:
            DataRow::flagInto(m_value, ShortElement::integer(data, length, type == ITEM_NEGINT, back));
            return m_sink.value(index, m_value);
        case DataRow::InPlace::COUNT:
            return handCount(index, ShortElement::integer(data, length, type == ITEM_NEGINT, back), plan == Plan::DAY,
                             offset);
        case DataRow::InPlace::NUMBER_OR_TEXT: break;
    }
    if (type == ITEM_BYTES) {
        if (plan != Plan::PLAIN || !isSevenBit(data, length)) return handAt(index, offset);
        m_value.m_iType = Variable::CCHARS;
        m_value.m_cData = const_cast<char*>(reinterpret_cast<const char*>(data));
        m_value.m_iLength = ShortElement::textLength(data, length);
        return m_sink.value(index, m_value);
    }
    if (!ShortElement::number(type, data, length, back, m_value)) return handAt(index, offset);
    return m_sink.value(index, m_value);
}

bool RowVisitor::handIndexed(const int* offsets) {
    const size_t n = m_columnCount;
    if (!m_sink.beginRow(n)) return false;
    const unsigned char* buffer = m_buffer;
    const uint64_t limit = static_cast<uint64_t>(m_end);
    for (size_t i = 0; i < n; ++i) {
        const int offset = offsets[i];
        // index() leaves every offset inside the list; any other (a column
        // a row leaves out is -1) is read as no value, never as bytes.
        const uint64_t at = static_cast<uint32_t>(offset);
        const unsigned length = at < limit ? buffer[at] : 0u;
        bool accepted;
        if (length >= 2 && at + length <= limit)
            accepted = handShort(i, static_cast<ListType>(buffer[at + 1]), buffer + at + 2, length - 2, offset);
        else
            accepted = at < limit ? handAt(i, offset) : noneValue(i);
        if (!accepted) return false;
    }
    return m_sink.endRow();
}

[[gnu::noinline]] bool RowVisitor::handAt(size_t index, int offset) {
    if (m_plans[index] == Plan::STREAM) return general(index, offset);
    ListItem item(const_cast<unsigned char*>(m_buffer), static_cast<size_t>(m_end));
    item.setNextOffset(offset);
    item.next();
    return handItem(index, item, offset);
}

bool RowVisitor::noneValue(size_t index) {
    m_value.m_iType = Variable::NONE;
    m_value.m_iLength = 0;
    return m_sink.value(index, m_value);
}

// The element `item` (at `offset`) as DataRow::readValue would make it:
// in place when that needs no allocation (NONE, numbers, 7-bit text, day
// and instant counts), else through the general reading.
bool RowVisitor::handItem(size_t index, const ListItem& item, int offset) {
    const Plan plan = m_plans[index];
    if (plan == Plan::STREAM) return general(index, offset);
    switch (DataRow::inPlaceKind(item, plan)) {
        case DataRow::InPlace::COUNT: return dayOrInstant(index, item, plan == Plan::DAY, offset);
        case DataRow::InPlace::GENERAL: return general(index, offset);
        case DataRow::InPlace::NONE_VALUE: return noneValue(index);
        case DataRow::InPlace::FLAG: {
            long n = 0;
            DBList::read(item.data(), item.getDataLength(), item.getType(), n);
            DataRow::flagInto(m_value, n);
            return m_sink.value(index, m_value);
        }
        case DataRow::InPlace::NUMBER_OR_TEXT: break;
    }
    if (item.getType() != ITEM_BYTES) return number(index, item, offset);
    if (plan != Plan::PLAIN) return general(index, offset);
    size_t n = 0;
    const unsigned char* p = DataRow::plainText(item, m_resultSet.columns()[index].type, n);
    if (p == nullptr) return general(index, offset);  // decoded from the server's character set
    m_value.m_iType = Variable::CCHARS;
    m_value.m_cData = const_cast<char*>(reinterpret_cast<const char*>(p));
    m_value.m_iLength = n;
    return m_sink.value(index, m_value);
}

bool RowVisitor::number(size_t index, const ListItem& item, int offset) {
    m_value.m_iLength = 0;
    if (!DBList::getNumber(&item, m_value)) return general(index, offset);
    return m_sink.value(index, m_value);
}

bool RowVisitor::dayOrInstant(size_t index, const ListItem& item, bool day, int offset) {
    long count = 0;
    DBList::read(item.data(), item.getDataLength(), item.getType(), count);
    return handCount(index, count, day, offset);
}

// Anything not read in place: made as DataRow::readColumnValue makes it (a
// stream's content is asked of the server, so the sink is told of the wait).
bool RowVisitor::general(size_t index, int offset) {
    const int64_t type = m_resultSet.columns()[index].type;
    std::unique_ptr<Variable> made;
    if (m_plans[index] == Plan::STREAM) {
        Waiting wait(m_sink);
        made.reset(DataRow::readColumnValue(m_resultSet, m_buffer, m_end, offset, type));
    } else {
        made.reset(DataRow::readColumnValue(m_resultSet, m_buffer, m_end, offset, type));
    }
    if (made) return m_sink.value(index, *made);
    m_value.m_iType = Variable::NONE;
    m_value.m_iLength = 0;
    return m_sink.value(index, m_value);
}

}  // namespace pantu
