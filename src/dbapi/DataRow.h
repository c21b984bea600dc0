// DataRow — one fetched row as the host sees it (a handle): the offsets of
// its values inside a kept reply buffer. Values are decoded only when read,
// then converted by their column's server type.
//
// The row shares the reply's bytes, so the bytes it points at live as long as
// it does; it reads only while its result set is alive (see ResultSetRow).
#ifndef PANTU_DBAPI_DATAROW_H
#define PANTU_DBAPI_DATAROW_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convert/TypeConversions.h"
#include "dbapi/SqlTypeCodes.h"
#include "list/ListType.h"
#include "pantucore.h"

namespace pantu {

class ListItem;
class RowArena;
class ResultSetRow;
class RowBlock;

class DataRow final : public CoreObject {
public:
    // A row is made for every fetchone and freed when the host lets go of
    // it: the memory of the last row freed serves the next one made.
    static void* operator new(size_t size);
    static void operator delete(void* row, size_t size) noexcept;

    DataRow(std::shared_ptr<const ResultSetRow> resultSet, std::shared_ptr<const std::vector<unsigned char>> reply,
            const std::vector<int>& offsets);
    // The row whose `count` offsets are at `offsets` (copied).
    DataRow(std::shared_ptr<const ResultSetRow> resultSet, std::shared_ptr<const std::vector<unsigned char>> reply,
            const int* offsets, size_t count);
    DataRow(const DataRow& other);
    DataRow& operator=(const DataRow&) = delete;
    ~DataRow() override;

    // Each returns a new Variable that the caller owns. A negative index
    // counts from the end.
    Variable* operator[](int64_t index) const;
    Variable* operator[](const std::wstring& name) const;
    Variable* getSlice(int64_t start, int64_t stop, int64_t step, int64_t count) const;
    Variable* getValues() const;
    int64_t getDataRowLength() const;

    // The value of the element at `offset` (-1: an absent column, read as
    // none) of a list ending at `end`, converted for a column of `columnType`.
    static Variable* readValue(const unsigned char* buffer, int end, int offset, int64_t columnType,
                               VARNLocale locale) {
        return readValue(buffer, end, offset, columnType, sqltype::readingOf(columnType, false), locale);
    }
    // The same, for a column whose reading (sqltype::readingOf, streams
    // aside) the caller already has.
    static Variable* readValue(const unsigned char* buffer, int end, int offset, int64_t columnType,
                               sqltype::Reading reading, VARNLocale locale);
    // readValue, and for a long column (binary -4, character -1) of a result
    // set that reads streams, the stream's content in place of its identifier.
    static Variable* readColumnValue(const ResultSetRow& resultSet, const unsigned char* buffer, int end, int offset,
                                     int64_t columnType);

    // readColumnValue into value `index` of a row being made (a NONE value):
    // numbers, short 7-bit text and dates are read straight into the row's
    // block, anything else is read as by readColumnValue and moved there.
    // Bytes of text readColumnInto keeps in a row's text area for the row
    // whose values are at `offsets` (one per column).
    static size_t rowTextRoom(const ResultSetRow& resultSet, const unsigned char* buffer, int end, const int* offsets);
    // At least rowTextRoom for a row of `rowBytes` bytes, found without
    // reading its elements: their bytes, and a whole instant's text for each
    // day or instant column.
    static size_t rowTextBound(const ResultSetRow& resultSet, int rowBytes);
    // The reading into a row described above. `month` (may be null) is the
    // month of the date written last, kept from value to value.
    static void readColumnInto(RowBlock& row, size_t index, const ResultSetRow& resultSet,
                               const unsigned char* buffer, int end, int offset, int64_t columnType,
                               TypeConversions::DateMonth* month = nullptr);
    // readColumnInto for the element `item` already read at `offset`: its
    // header is not read again. `month` (may be null) is the month of the
    // date written last, kept from value to value.
    static void readItemInto(RowBlock& row, size_t index, const ResultSetRow& resultSet, const ListItem& item,
                             const unsigned char* buffer, int end, int offset, int64_t columnType,
                             TypeConversions::DateMonth* month = nullptr);

    // The row of a column-layout result that starts at `start` of the list
    // bytes [0, end), indexed and read in one pass over its elements (their
    // offsets first, by stepRow, then each value): one offset a column into
    // `offsets` (as indexRow writes them, with the same checks), the row
    // made on a page of `arena` (as readColumnInto fills it), `next` set
    // past the row. `month` (the month of the date written last) is kept by
    // the caller from row to row; `datedTextRoom` is rowTextBound(resultSet,
    // 0). The row is to be stored in a row list or freed with
    // RowBlock::discard().
    static Variable* readRowInPlace(RowArena& arena, const ResultSetRow& resultSet, const unsigned char* buffer,
                                    int start, int end, int* offsets, TypeConversions::DateMonth& month,
                                    size_t datedTextRoom, int& next);
    // The indexing of both readers of rows read forward (the row lists' and
    // the row sink's): the offset of each of the `columns` elements of the
    // row that starts at `start` into `offsets`, with indexRow's checks and
    // failure texts; returns the offset past the row. A short element is
    // stepped over by its length byte alone.
    static int stepRow(size_t columns, const unsigned char* buffer, int start, int end, int* offsets);

    // How an element of a column of `columnType` can be read without the
    // general reading (which allocates): the one decision the row readers
    // and the host's row sink share, so both give the same values.
    enum class InPlace {
        COUNT,           // a date or instant as its count: convert the count
        NONE_VALUE,      // NULL or absent
        NUMBER_OR_TEXT,  // a number as it is read, else 7-bit text (see plainText)
        GENERAL,         // the column's conversion changes it: read it in full
        FLAG,            // an integer of a BIT column: see flagInto
    };
    // A BIT column's integer `n` into `v`: 0 and 1 as booleans, any other
    // as the integer it is.
    static void flagInto(Variable& v, int64_t n) {
        v.m_iData = n;
        v.m_iType = n == 0 || n == 1 ? Variable::BOOL : Variable::INT64;
        v.m_iLength = 0;
    }
    static InPlace inPlaceKind(const ListItem& item, int64_t columnType);
    // The same for a column read as `reading` (a stream's identifier as PLAIN).
    static InPlace inPlaceKind(const ListItem& item, sqltype::Reading reading);
    // inPlaceKind for a short element of type `t` with `length` data bytes
    // in a column read as `reading` (a stream's identifier as PLAIN),
    // decided from its header bytes alone (a count wider than 8 bytes is read
    // in full).
    static InPlace shortKind(ListType t, unsigned length, sqltype::Reading reading);
    // The element's text when it is 7-bit text the column keeps as it is
    // read (the SQL empty string as no bytes); null otherwise.
    static const unsigned char* plainText(const ListItem& item, int64_t columnType, size_t& length);

private:
    static Variable* convertForColumn(Variable* v, int64_t columnType);
    // readValue of an element that is not a short one (through the list
    // decoder, then the column's conversion); apart, so that readValue
    // stays small enough to be inlined where a host reads a value.
    static Variable* readDecodedValue(const unsigned char* buffer, int end, int offset, int64_t columnType,
                                      VARNLocale locale);
    // readValue for the element at `offset` when it is a short one readable
    // without the list decoder; null when it needs the general reading.
    static Variable* readShortValue(const unsigned char* buffer, int end, int offset, int64_t columnType,
                                    sqltype::Reading reading);
    static bool readInPlace(RowBlock& row, size_t index, const ListItem& item, int64_t columnType,
                            TypeConversions::DateMonth* month);
    static bool textInPlace(RowBlock& row, size_t index, const ListItem& item, int64_t columnType);
    static bool dayInPlace(RowBlock& row, size_t index, const ListItem& item, int64_t columnType,
                           TypeConversions::DateMonth* month);
    static bool countInPlace(RowBlock& row, size_t index, long count, int64_t columnType,
                             TypeConversions::DateMonth* month);
    static bool readShortInto(RowBlock& row, size_t index, sqltype::Reading reading, ListType type,
                              const unsigned char* data, unsigned length, size_t back,
                              TypeConversions::DateMonth* month, bool borrow);
    void checkAccess() const;
    Variable* valueAt(size_t column) const;
    void keepOffsets(const int* offsets, size_t count);
    const int* offsets() const { return m_moreOffsets ? m_moreOffsets.get() : m_offsets; }

    // Rows of up to this many columns hold their offsets in the row itself:
    // a row is made for every fetchone, and most have a few columns.
    static constexpr size_t s_INLINE_OFFSETS = 8;

    std::shared_ptr<const ResultSetRow> m_rsRow;
    // The whole reply message; the row's offsets count from its first byte.
    std::shared_ptr<const std::vector<unsigned char>> m_buffer;
    size_t m_columnCount = 0;
    int m_offsets[s_INLINE_OFFSETS];
    std::unique_ptr<int[]> m_moreOffsets;
};

// Defined here: both row readers ask it for every short value they read.
inline DataRow::InPlace DataRow::shortKind(ListType t, unsigned length, sqltype::Reading reading) {
    const bool integer = t == ITEM_POSINT || t == ITEM_NEGINT;
    switch (reading) {
        case sqltype::Reading::DAY:
        case sqltype::Reading::INSTANT: return integer && length <= 8 ? InPlace::COUNT : InPlace::GENERAL;
        case sqltype::Reading::GENERAL: return InPlace::GENERAL;
        case sqltype::Reading::FLAG:
            if (integer && length <= 8) return InPlace::FLAG;
            break;
        default: break;
    }
    if (t == ITEM_PLACEHOLDER || (t == ITEM_BYTES && length == 0)) return InPlace::NONE_VALUE;
    if (reading == sqltype::Reading::INTEGER && !integer) return InPlace::GENERAL;
    return InPlace::NUMBER_OR_TEXT;
}

}  // namespace pantu

#endif
