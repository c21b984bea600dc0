#include "dbapi/RowVisitor.h"

#include <memory>
#include <optional>
#include <string>

#include "convert/TypeConversions.h"
#include "dbapi/Column.h"
#include "dbapi/DataRow.h"
#include "dbapi/ResultSetRow.h"
#include "dbapi/SqlTypeCodes.h"
#include "list/DBList.h"
#include "list/ListItem.h"

namespace pantu {

namespace {

// Values DataRow converts on reading are handed over in place only where
// that conversion leaves them as they are read.

// Days from 1970-01-01 of 0001-01-01 and of 9999-12-31: the years every host
// calendar holds. Dates outside go to the host as text.
constexpr int64_t kFirstDay = -719162;
constexpr int64_t kLastDay = 2932896;
constexpr int64_t kMicrosPerDay = int64_t{86400} * 1000000;

enum : int { kHanded = 0, kStopped = 1, kNotInPlace = -1 };

int handed(bool accepted) { return accepted ? kHanded : kStopped; }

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
    const bool stream = (type == sqltype::LONG_BINARY || type == sqltype::LONG_CHARACTER) && resultSet.readsStreams();
    if (!stream) {
        item.setNextOffset(offset);
        item.next();
        const int done = inPlace(sink, index, item, type);
        if (done != kNotInPlace) return done == kHanded;
    }
    std::unique_ptr<Variable> made;
    {
        std::optional<Waiting> wait;
        if (stream) wait.emplace(sink);  // the content is asked of the server
        made.reset(DataRow::readColumnValue(resultSet, buffer, end, offset, type));
    }
    return made ? sink.value(index, *made) : sink.value(index, Variable(Variable::NONE));
}

// The element handed over as DataRow::readValue would make it, when that
// needs no allocation: NONE, numbers, 7-bit text, day and instant counts.
int RowVisitor::inPlace(RowSink& sink, size_t index, const ListItem& item, int64_t type) {
    Variable value(Variable::NONE);
    switch (DataRow::inPlaceKind(item, type)) {
        case DataRow::InPlace::COUNT: return dayOrInstant(sink, index, item, type);
        case DataRow::InPlace::NONE_VALUE: return handed(sink.value(index, value));
        case DataRow::InPlace::GENERAL: return kNotInPlace;
        case DataRow::InPlace::NUMBER_OR_TEXT: break;
    }
    if (DBList::getNumber(&item, value)) return handed(sink.value(index, value));
    size_t n = 0;
    const unsigned char* p = DataRow::plainText(item, type, n);
    if (p == nullptr) return kNotInPlace;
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
    if (type == sqltype::DATE) {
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
