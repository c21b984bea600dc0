// Arbitrary bytes as SQL replies, read the way a cursor reads them: the
// statement feature, column metadata and parameter metadata of a prepare or
// direct-query reply, then its rows, then the rows of a further fetch reply,
// every value converted by its column's type through a fetched row,
// handed to a host's row sink (by offsets, and by the sink's one-pass
// reader), and every row also made in place on the
// shared pages a fetchall uses (every other row by its one-pass reader).
// Bad input may fail with a CoreException; anything else (a crash, a
// sanitizer report, a leak, another exception) is a finding.
//
// Input: byte 0 selects the fast-select layout (bit 0), the statement
// feature (bit 1), and the number of statement parameters (bits 2-4);
// bytes 1-2 (little-endian) are the length of the first reply's body; the
// rest of that many bytes is the first body, what follows the second.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/TypeConversions.h"
#include "core/CoreException.h"
#include "core/RowArena.h"
#include "core/RowBlock.h"
#include "dbapi/Column.h"
#include "dbapi/DataRow.h"
#include "dbapi/ReplyReader.h"
#include "dbapi/ResultSetRow.h"
#include "dbapi/RowVisitor.h"
#include "list/ListItem.h"
#include "list/ListReader.h"
#include "pantucore.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"

using namespace pantu;

namespace {

constexpr size_t kHeader = 14;
using Bytes = std::vector<unsigned char>;

template <typename Body>
void tolerate(Body&& body) {
    try {
        body();
    } catch (const CoreException&) {
        // bad input is allowed to fail, cleanly
    }
}

// A reply message: a zeroed header, then the body.
std::shared_ptr<const Bytes> message(const uint8_t* body, size_t size) {
    auto bytes = std::make_shared<Bytes>(kHeader, 0);
    bytes->insert(bytes->end(), body, body + size);
    return bytes;
}

// A host's sink that reads every byte it is handed, so a value pointing
// outside the reply is a sanitizer report.
class TouchingSink : public RowSink {
public:
    bool beginRow(size_t) override { return true; }
    bool value(size_t, const Variable& v) override {
        if (v.get_type() == Variable::CCHARS || v.get_type() == Variable::BYTES)
            for (size_t i = 0; i < v.get_length(); ++i) m_sum += v.m_bData[i];
        return true;
    }
    bool date(size_t, int64_t days) override { return (m_sum += static_cast<unsigned>(days), true); }
    bool timestamp(size_t, int64_t micros) override { return (m_sum += static_cast<unsigned>(micros), true); }
    bool endRow() override { return true; }

private:
    unsigned m_sum = 0;
};

// A sink that writes down everything it is handed, so that two readers of
// the same row can be held to the same values (text by its bytes).
class RecordingSink : public RowSink {
public:
    bool beginRow(size_t count) override { return note('B', count, 0, nullptr, 0); }
    bool value(size_t index, const Variable& v) override {
        const int type = v.get_type();
        if (type == Variable::INT64 || type == Variable::DECIMAL)
            return note('I', index, static_cast<uint64_t>(v.m_iData) ^ (type == Variable::DECIMAL ? uint64_t(v.m_iScale) << 56 : 0),
                        nullptr, 0, type);
        if (type == Variable::DOUBLE) {
            uint64_t bits;
            std::memcpy(&bits, &v.m_dData, sizeof bits);
            return note('D', index, bits, nullptr, 0);
        }
        if (v.is_string() || type == Variable::BYTES || type == Variable::RAWBYTES)
            return note('T', index, 0, reinterpret_cast<const unsigned char*>(v.m_cData), v.get_length(), type);
        return note('V', index, 0, nullptr, 0, type);
    }
    bool date(size_t index, int64_t days) override { return note('d', index, static_cast<uint64_t>(days), nullptr, 0); }
    bool timestamp(size_t index, int64_t micros) override {
        return note('t', index, static_cast<uint64_t>(micros), nullptr, 0);
    }
    bool endRow() override { return note('E', 0, 0, nullptr, 0); }
    const Bytes& notes() const { return m_notes; }
    void clear() { m_notes.clear(); }

private:
    bool note(char kind, size_t index, uint64_t bits, const unsigned char* text, size_t n, int type = 0) {
        m_notes.push_back(static_cast<unsigned char>(kind));
        m_notes.push_back(static_cast<unsigned char>(index));
        m_notes.push_back(static_cast<unsigned char>(type));
        for (int i = 0; i < 8; ++i) m_notes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
        for (int i = 0; i < 8; ++i) m_notes.push_back(static_cast<unsigned char>(n >> (8 * i)));
        if (text != nullptr) m_notes.insert(m_notes.end(), text, text + n);
        return true;
    }
    Bytes m_notes;
};

// True when `body` failed with a CoreException.
template <typename Body>
bool failed(Body&& body) {
    try {
        body();
    } catch (const CoreException&) {
        return true;
    }
    return false;
}

// The same value, read by two readers.
bool sameValue(const Variable* a, const Variable* b) {
    return a->get_type() == b->get_type() && (a->equals(b) || a->toString() == b->toString());
}

// Each value of a fetched row as the host reads it (a short element decoded
// from its header bytes) must be what the list decoder's reading into a row
// makes, and fail where that fails.
void hostValues(const DataRow& row, RowArena& arena, const ResultSetRow& rs, const Bytes& reply,
                const std::vector<int>& offsets, int rowStart, int rowEnd) {
    const std::vector<Column>& columns = rs.columns();
    const int end = static_cast<int>(reply.size());
    RowBlock check(arena, columns.size(), DataRow::rowTextBound(rs, rowEnd - rowStart));
    for (size_t i = 0; i < columns.size(); ++i) {
        Variable* read = nullptr;
        const bool readFailed = failed([&] { read = row[static_cast<int64_t>(i)]; });
        std::unique_ptr<Variable> value(read);
        const bool madeFailed =
            failed([&] { DataRow::readColumnInto(check, i, rs, reply.data(), end, offsets[i], columns[i].type); });
        if (readFailed != madeFailed || (!readFailed && !sameValue(value.get(), &check.value(i)))) __builtin_trap();
        if (madeFailed) break;
    }
}

// Row `offsets` (the row ends at `rowEnd`) made in place on the arena's
// page, as fetchall makes it, into the row list: value by value from the
// offsets, or (column layout) in one pass over the row's elements, which
// must index the row exactly as indexRow did and make every value as the
// reading by offsets makes it.
void rowInPlace(RowArena& arena, TypeConversions::DateMonth& month, Variable* list, size_t at,
                const ResultSetRow& rs, const Bytes& reply, const std::vector<int>& offsets, int rowStart,
                int rowEnd) {
    const std::vector<Column>& columns = rs.columns();
    const int end = static_cast<int>(reply.size());
    if (!rs.isFastSelect() && at % 2 == 1) {
        std::vector<int> found(columns.size());
        int next = 0;
        Variable* made = DataRow::readRowInPlace(arena, rs, reply.data(), rowStart, end, found.data(), month,
                                                 DataRow::rowTextBound(rs, 0), next);
        if (next != rowEnd || found != offsets) {
            RowBlock::discard(made);
            __builtin_trap();
        }
        // Each value as the reading by offsets makes it.
        RowBlock check(arena, columns.size(), DataRow::rowTextBound(rs, rowEnd - rowStart));
        try {
            for (size_t i = 0; i < columns.size(); ++i)
                DataRow::readColumnInto(check, i, rs, reply.data(), end, offsets[i], columns[i].type);
        } catch (const CoreException&) {
            __builtin_trap();  // the one-pass reader made this row
        }
        Variable* expected = check.release();
        for (size_t i = 0; i < columns.size(); ++i) {
            const Variable* a = made->get_array_item(i);
            const Variable* b = expected->get_array_item(i);
            if (!sameValue(a, b)) __builtin_trap();
        }
        RowBlock::discard(expected);
        delete list->set_array_item(at, made);
        return;
    }
    RowBlock row(arena, columns.size(), DataRow::rowTextBound(rs, rowEnd - rowStart));
    for (size_t i = 0; i < columns.size(); ++i)
        DataRow::readColumnInto(row, i, rs, reply.data(), end, offsets[i], columns[i].type);
    delete list->set_array_item(at, row.release());
}

// Every row from `offset` on, each read whole through a fetched row, handed
// to a host's sink as FETCH_INTO does, and made in place into a row list;
// one row is taken out of the list and outlives it.
void readRows(const std::shared_ptr<ResultSetRow>& rs, const std::shared_ptr<const Bytes>& reply, int offset) {
    const int end = static_cast<int>(reply->size());
    std::vector<int> offsets(rs->columnCount());
    TouchingSink sink;
    RowArena arena;
    TypeConversions::DateMonth month;  // kept from row to row, as a cursor keeps it
    std::unique_ptr<Variable> list(RowBlock::newRowList(4096));
    // The sink's reader of rows read forward, kept from row to row as a
    // fetch keeps it; it must index every row exactly as indexRow does,
    // broken ones included.
    RowVisitor visitor(sink, *rs);
    std::vector<int> stepped(offsets.size());
    for (int rows = 0; offset < end && rows < 4096; ++rows) {
        const int start = offset;
        int next = -1;
        if (!rs->isFastSelect()) tolerate([&] { next = visitor.index(reply->data(), start, end, stepped.data()); });
        try {
            offset = rs->indexRow(const_cast<unsigned char*>(reply->data()), offset, end, offsets.data());
        } catch (const CoreException&) {
            if (next >= 0) __builtin_trap();
            throw;
        }
        if (!rs->isFastSelect()) {
            if (next != offset || stepped != offsets) __builtin_trap();
            // The row read forward (its common elements decoded inline) must
            // hand over exactly what the reading by offsets hands over, and
            // fail where that fails.
            RecordingSink forward;
            RecordingSink byOffsets;
            RowVisitor recorded(forward, *rs);
            const bool forwardFailed = failed([&] {
                recorded.index(reply->data(), start, end, stepped.data());
                recorded.handIndexed(stepped.data());
            });
            const bool byOffsetsFailed =
                failed([&] { RowVisitor::visit(byOffsets, *rs, reply->data(), end, offsets.data()); });
            if (forwardFailed != byOffsetsFailed || forward.notes() != byOffsets.notes()) __builtin_trap();
            tolerate([&] { visitor.handIndexed(stepped.data()); });
        }
        DataRow row(rs, reply, offsets);
        hostValues(row, arena, *rs, *reply, offsets, start, offset);
        tolerate([&] { delete row.getValues(); });
        tolerate([&] { delete row[-1]; });
        tolerate([&] { RowVisitor::visit(sink, *rs, reply->data(), end, offsets.data()); });
        tolerate([&] { rowInPlace(arena, month, list.get(), static_cast<size_t>(rows), *rs, *reply, offsets, start, offset); });
    }
    std::unique_ptr<Variable> kept(list->set_array_item(0, nullptr));
    list.reset();
    if (kept) kept->toString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool fastSelect = data[0] & 1;
    const bool withFeature = data[0] & 2;
    const int parameterCount = (data[0] >> 2) & 7;
    size_t firstSize = static_cast<size_t>(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;
    if (firstSize > size) firstSize = size;

    auto first = message(data, firstSize);
    auto second = message(data + firstSize, size - firstSize);

    std::vector<Column> columns;
    int64_t feature = fastSelect ? 1 : 0;
    int64_t items = 0;
    int rowsAt = -1;
    tolerate([&] {
        ListReader in(const_cast<unsigned char*>(first->data()), first->size(), Unicode);
        in.getListItem()->setNextOffset(static_cast<int>(kHeader));
        if (withFeature) ReplyReader::readStatementFeature(in, feature, items);
        ReplyReader::readColumns(in, feature == 1, columns);
        ParameterCollection parameters;
        for (int i = 0; i < parameterCount; ++i) parameters.add(new Parameter(Parameter::INPUT, L'?'));
        ReplyReader::readParameterInfo(in, parameters, feature == 2);
        rowsAt = in.getOffset();
    });
    if (columns.empty()) return 0;
    std::shared_ptr<ResultSetRow> rs(new ResultSetRow(std::make_shared<const std::vector<Column>>(columns), feature == 1, static_cast<size_t>(items), Unicode),
                                     [](ResultSetRow* r) { r->decrement_reference_count(); });
    if (rowsAt >= static_cast<int>(kHeader)) tolerate([&] { readRows(rs, first, rowsAt); });
    tolerate([&] { readRows(rs, second, static_cast<int>(kHeader)); });
    return 0;
}
