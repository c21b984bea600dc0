// ResultSetRow — what every row of one result set shares: the columns, the
// name index, the row layout, and whether the result set is still alive.
//
// Rows are never copied out of the reply buffers: a row is the offsets of
// its values inside a kept reply. indexRow finds those offsets, checking
// every element header against the end of the reply, so a reply that lies
// about a length, or stops inside a row, is refused rather than read past.
//
// Rows handed to the host hold this object by shared pointer. When the
// cursor releases its result set it marks the object released, and every
// row still held then refuses to read ("DataRow is inaccessible and/or
// Cursor is closed") instead of touching memory the cursor let go.
#ifndef PANTU_DBAPI_RESULTSETROW_H
#define PANTU_DBAPI_RESULTSETROW_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dbapi/Column.h"
#include "dbapi/SqlTypeCodes.h"
#include "pantucore.h"

namespace pantu {

// A CoreObject, so that the parameter rows of procedure calls can be held
// by reference count; result sets hold it by shared pointer whose deleter
// drops that first reference (see ResultSet::start).
class ResultSetRow : public CoreObject {
public:
    // The failures of indexRow: an element that does not fit before the end
    // of the reply, and a row that takes no bytes.
    static constexpr const char* s_OUT_OF_RANGE = "ResultSetRow::indexRow offset out of range.";
    static constexpr const char* s_NO_COLUMNS = "Invalid result set reply: a row without columns";

    // Column layout: a row is one element per column. Fast-select layout: a
    // row is one element holding a list of up to `itemCount` elements, and
    // column i is element slotPosition - 1 of it.
    ResultSetRow(SharedColumns columns, bool fastSelect, size_t itemCount, VARNLocale locale);
    ResultSetRow(const ResultSetRow&) = delete;
    ResultSetRow& operator=(const ResultSetRow&) = delete;
    ~ResultSetRow() override;

    const std::vector<Column>& columns() const { return *m_columns; }
    size_t columnCount() const { return m_columns->size(); }
    // The columns' SQL types side by side: reading a row's values touches
    // one small array instead of every column's description.
    const int64_t* types() const { return m_types.data(); }
    int64_t type(size_t column) const { return column < m_types.size() ? m_types[column] : 0; }
    bool hasLongColumns() const { return m_hasLongColumns; }
    // How each column's values are read (sqltype::readingOf), long columns
    // by whether the result reads streams.
    const sqltype::Reading* readings() const { return m_readings.data(); }
    sqltype::Reading reading(size_t column) const {
        return column < m_readings.size() ? m_readings[column] : sqltype::readingOf(0, false);
    }
    bool isFastSelect() const { return m_fastSelect; }
    VARNLocale locale() const { return m_locale; }
    // Lower-cased name to column index (the first of equal names); -1 when absent.
    int columnIndex(const std::wstring& name) const;

    bool isReleased() const { return m_released.load(std::memory_order_acquire); }
    void release() { m_released.store(true, std::memory_order_release); }

    // Made for these columns (the very same list), layout and locale.
    bool describes(const SharedColumns& columns, bool fastSelect, size_t itemCount, VARNLocale locale) const {
        return columns == m_columns && fastSelect == m_fastSelect && locale == m_locale &&
               (!fastSelect || itemCount == m_colCount);
    }
    // No reference but its first is held on it.
    bool soleReference() {
        return std::atomic_ref<int32_t>(m_reference_count).load(std::memory_order_acquire) == 1;
    }

    // The rows handed out that point into this result, counted as they are
    // made and dropped (in any thread): once none is left, whatever a row
    // read of the result happened before holdsNoRow() answered true.
    void rowMade() const { m_rowsAlive.fetch_add(1, std::memory_order_relaxed); }
    void rowGone() const { m_rowsAlive.fetch_sub(1, std::memory_order_release); }
    bool holdsNoRow() const { return m_rowsAlive.load(std::memory_order_acquire) == 0; }

    // Long columns carry a stream identifier; the cursor that owns the
    // result set reads the content (set before any row is handed out, and
    // used only while the result set is alive).
    using StreamReader = std::function<Variable*(const Variable& identifier, bool binary)>;
    void setStreamReader(StreamReader reader);
    bool readsStreams() const { return static_cast<bool>(m_streamReader); }
    Variable* readStream(const Variable& identifier, bool binary) const;

    // Indexes the row that starts at `offset` in the list bytes [0, end) of
    // `buffer`: writes one offset per column into `offsets` (-1 for a column
    // a fast-select row leaves out) and returns the offset just past the row.
    // Fails with "ResultSetRow::indexRow offset out of range." when an
    // element does not fit before `end` or the row stops at `end`.
    int indexRow(unsigned char* buffer, int offset, int end, int* offsets) const;

private:
    int indexColumnRow(unsigned char* buffer, int offset, int end, int* offsets) const;
    int indexFastSelectRow(unsigned char* buffer, int offset, int end, int* offsets) const;

    SharedColumns m_columns;
    std::vector<int64_t> m_types;
    std::vector<sqltype::Reading> m_readings;
    bool m_hasLongColumns = false;
    // Fast select: the item number of each column in the server row.
    std::vector<int64_t> m_colIndex;
    // Built on the first lookup by name: most results are read by index.
    mutable std::once_flag m_namesBuilt;
    mutable std::map<std::wstring, int> m_rsNameDict;
    bool m_fastSelect;
    size_t m_colCount;
    VARNLocale m_locale;
    std::atomic<bool> m_released{false};
    mutable std::atomic<int64_t> m_rowsAlive{0};
    StreamReader m_streamReader;
};

}  // namespace pantu

#endif
