#include "dbapi/DataRow.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "convert/TextUtilities.h"
#include "convert/TypeConversions.h"
#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "core/RowArena.h"
#include "core/RowBlock.h"
#include "dbapi/Column.h"
#include "dbapi/ResultSetRow.h"
#include "dbapi/SqlTypeCodes.h"
#include "list/DBList.h"
#include "list/ListItem.h"
#include "list/ShortElement.h"

namespace pantu {

namespace {

using Owned = std::unique_ptr<Variable>;

// Text room a row keeps for a date ("YYYY-MM-DD") and for an instant
// ("YYYY-MM-DD HH:MM:SS.ffffff"), each with its NUL; rarer longer texts (years
// beyond 9999) get a buffer of their own.
constexpr size_t kDayTextRoom = 11;
constexpr size_t kInstantTextRoom = 27;

// The server sends the SQL empty string as the one byte 0: read back, it
// is the empty value of its kind (a lone byte 0 is never a real value).
Variable* applyEmptyStringRule(Variable* v) {
    if (v->get_length() != 1) return v;
    if (v->get_type() == Variable::BYTES && v->get_bytes()[0] == 0) {
        delete v;
        return Variable::new_bytes_COPY(nullptr, 0);
    }
    if (v->get_type() == Variable::CCHARS && v->get_char_buffer()[0] == 0) {
        delete v;
        return Variable::new_string("", 0);
    }
    return v;
}

// `n` bytes from `from` to `to`: a row's short texts, copied without a
// call for each (both ranges overlap-free, each exactly `n` bytes).
inline void copyText(char* to, const unsigned char* from, size_t n) {
    if (n >= 16 && n <= 32) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        if (n > 0) std::memcpy(to, from, n);
    }
}

// The offset past the element at `offset` whose header is not a short one,
// read by the full list decoder; a broken element is a broken row.
[[gnu::noinline]] int stepLong(const unsigned char* buffer, int offset, int end) {
    ListItem item(const_cast<unsigned char*>(buffer), static_cast<size_t>(end));
    item.setNextOffset(offset);
    try {
        item.next();
    } catch (const CoreException&) {
        throw CoreException(ResultSetRow::s_OUT_OF_RANGE);
    }
    return item.getNextOffset();
}

[[noreturn, gnu::noinline, gnu::cold]] void failRow(const char* why) { throw CoreException(why); }

// DataRow::stepRow, also written out where the row list's reader steps a row
// right before reading it.
[[gnu::always_inline]] inline int stepElements(size_t n, const unsigned char* buffer, int start, int end,
                                               int* offsets) {
    if (start < 0 || start >= end) failRow(ResultSetRow::s_OUT_OF_RANGE);
    const uint64_t limit = static_cast<uint64_t>(end);
    int offset = start;
    for (size_t i = 0; i < n; ++i) {
        // A row that stops at the end of the reply would continue in the
        // next one; the server sends whole rows, so it is a broken reply.
        if (offset >= end) failRow(ResultSetRow::s_OUT_OF_RANGE);
        offsets[i] = offset;
        // A short element is stepped over by its length byte alone (at
        // least 2 covers its type byte, and it must end inside the list);
        // any other header goes through the full decoder.
        const unsigned length = buffer[offset];
        if (length >= 2 && static_cast<uint64_t>(offset) + length <= limit) {
            offset += static_cast<int>(length);
            continue;
        }
        offset = stepLong(buffer, offset, end);
    }
    // A row that takes no bytes would be read again and again for ever.
    if (offset <= start) failRow(ResultSetRow::s_NO_COLUMNS);
    return offset;
}

Variable* replaced(Variable* old, Variable* fresh) {
    if (fresh == nullptr) return old;
    delete old;
    return fresh;
}

Variable* dateValue(Variable* v) {
    if (v->get_type() != Variable::INT64) return v;
    char* text = nullptr;
    TypeConversions::toStringDateFromHorolog(static_cast<long>(v->get_int64()), &text);
    return replaced(v, Variable::new_date_TRANSFER(text));
}

// Seconds of the day, whole or with fractional digits after the point.
Variable* timeValue(Variable* v) {
    long seconds = 0;
    long micro = 0;
    if (v->get_type() == Variable::INT64) {
        seconds = static_cast<long>(v->get_int64());
    } else if (v->get_type() == Variable::DECIMAL) {
        const int scale = v->get_scale();
        int64_t mantissa = v->get_int64();
        if (scale >= 0) {
            // Once past any time of day the multiplying stops; the time
            // conversion refuses the value.
            for (int i = 0; i < scale && mantissa <= INT32_MAX && mantissa >= -INT32_MAX; ++i) mantissa *= 10;
            seconds = static_cast<long>(mantissa);
        } else {
            int64_t unit = 1;
            for (int i = 0; i < -scale && i < 18; ++i) unit *= 10;
            seconds = static_cast<long>(mantissa / unit);
            int64_t fraction = mantissa % unit;
            // The fraction's digits scaled to microseconds.
            int digits = -scale;
            while (digits > 6) {
                fraction /= 10;
                --digits;
            }
            while (digits < 6) {
                fraction *= 10;
                ++digits;
            }
            micro = static_cast<long>(fraction < 0 ? -fraction : fraction);
        }
    } else {
        return v;
    }
    char* text = nullptr;
    TypeConversions::toStringTimeFromHorolog(seconds, micro, &text);
    return replaced(v, Variable::new_time_TRANSFER(text));
}

Variable* timestampValue(Variable* v) {
    if (v->get_type() != Variable::INT64) return v;
    char* text = nullptr;
    TypeConversions::toStringTimestampFromHorolog(static_cast<long>(v->get_int64()), &text);
    return replaced(v, Variable::new_datetime_TRANSFER(text));
}

// The value of an integer element.
int64_t integerOf(const ListItem& item) {
    long n = 0;
    DBList::read(item.data(), item.getDataLength(), item.getType(), n);
    return n;
}

bool isText(const Variable& v) {
    switch (v.get_type()) {
        case Variable::CCHARS:
        case Variable::CCHARS_OREF:
        case Variable::WCHARS:
        case Variable::WCHARS_OREF:
        case Variable::UCHARS:
        case Variable::UCHARS_OREF: return true;
        default: return false;
    }
}

// The integer a number is exactly, if it is one that fits 64 bits.
bool exactInteger(const Variable& v, int64_t& n) {
    if (v.get_type() == Variable::DOUBLE) {
        const double d = v.get_double();
        // 2^63 is the first double past the range; the range's low end is one.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return false;
        n = static_cast<int64_t>(d);
        return true;
    }
    if (v.get_type() != Variable::DECIMAL) return false;
    int64_t mantissa = v.get_int64();
    int scale = v.get_scale();
    for (; scale < 0; ++scale) {
        if (mantissa % 10 != 0) return false;
        mantissa /= 10;
    }
    for (; scale > 0; --scale) {
        if (mantissa > INT64_MAX / 10 || mantissa < INT64_MIN / 10) return false;
        mantissa *= 10;
    }
    n = mantissa;
    return true;
}

// The integer a text is written as exactly ("42", "-7"; not "042", "9 lives"
// or "4.0"), if it is one that fits 64 bits. The integer's own decimal form
// is compared with the text, so no reading of a prefix can pass.
bool integerText(const Variable& v, int64_t& n) {
    try {
        std::unique_ptr<Variable> parsed(v.convert_to_integer_variable());
        if (!parsed || parsed->get_type() != Variable::INT64) return false;
        n = parsed->get_int64();
        return std::to_wstring(n) == v.toString();
    } catch (const CoreException&) {
        return false;  // text that no reading takes is handed over as sent
    }
}

// A value of an integer column: an integer as it is, a number or a text
// that is an integer exactly as that integer; other text, fractions and
// anything else as it was sent (read as an integer, "abc" or 2.5 would
// become another value).
Variable* integerValue(Variable* v) {
    int64_t n = 0;
    if (v->get_type() == Variable::INT64) return v;
    const bool exact = isText(*v) ? integerText(*v, n) : exactInteger(*v, n);
    if (!exact) return v;
    return replaced(v, Variable::new_integer(static_cast<long long>(n)));
}

// The text of a day count (DATE) or an instant count (TIMESTAMP).
Variable* countValue(long count, int64_t type) {
    char* text = nullptr;
    // The length comes with the text: it is not measured again.
    if (type == sqltype::DATE) {
        const size_t n = TypeConversions::toStringDateFromHorolog(count, &text);
        return Variable::new_datetime_common(text, n, Variable::DATE, Variable::TRANSFER_OWNERSHIP);
    }
    const size_t n = TypeConversions::toStringTimestampFromHorolog(count, &text);
    return Variable::new_datetime_common(text, n, Variable::DATETIME, Variable::TRANSFER_OWNERSHIP);
}

// Under AddressSanitizer a freed row's memory is not reused: a row read
// after it was freed must still be caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseRowMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kReuseRowMemory = false;
#else
constexpr bool kReuseRowMemory = true;
#endif
#else
constexpr bool kReuseRowMemory = true;
#endif

// The failure text of a column index out of range, kept off the path of
// every value read.
[[noreturn, gnu::cold, gnu::noinline]] void failColumnIndex(int64_t index) {
    throw CoreException(L"Column index " + std::to_wstring(index) + L" is out of range");
}

// The memory of the last row freed, taken by the next row made (rows are
// freed in whatever thread lets go of them last).
std::atomic<void*> g_spareRow{nullptr};

}  // namespace

void* DataRow::operator new(size_t size) {
    if (kReuseRowMemory && size == sizeof(DataRow))
        if (void* spare = g_spareRow.exchange(nullptr, std::memory_order_acquire)) return spare;
    return ::operator new(size);
}

void DataRow::operator delete(void* row, size_t size) noexcept {
    if (row == nullptr) return;
    void* none = nullptr;
    if (kReuseRowMemory && size == sizeof(DataRow) &&
        g_spareRow.compare_exchange_strong(none, row, std::memory_order_release, std::memory_order_relaxed))
        return;
    ::operator delete(row);
}

DataRow::DataRow(std::shared_ptr<const ResultSetRow> resultSet, std::shared_ptr<const std::vector<unsigned char>> reply,
                 const std::vector<int>& offsets)
    : DataRow(std::move(resultSet), std::move(reply), offsets.data(), offsets.size()) {}

DataRow::DataRow(std::shared_ptr<const ResultSetRow> resultSet, std::shared_ptr<const std::vector<unsigned char>> reply,
                 const int* offsets, size_t count)
    : m_rsRow(std::move(resultSet)), m_buffer(std::move(reply)) {
    keepOffsets(offsets, count);
    if (m_rsRow) m_rsRow->rowMade();
}

DataRow::DataRow(const DataRow& other) : CoreObject(), m_rsRow(other.m_rsRow), m_buffer(other.m_buffer) {
    keepOffsets(other.offsets(), other.m_columnCount);
    if (m_rsRow) m_rsRow->rowMade();
}

void DataRow::keepOffsets(const int* offsets, size_t count) {
    int* into = m_offsets;
    if (count > s_INLINE_OFFSETS) {
        m_moreOffsets.reset(new int[count]);
        into = m_moreOffsets.get();
    }
    if (count > 0) std::memcpy(into, offsets, count * sizeof(int));
    m_columnCount = count;
}

// Every read of the row is done: its result may lend its reply to the next.
DataRow::~DataRow() {
    if (m_rsRow) m_rsRow->rowGone();
}

void DataRow::checkAccess() const {
    if (!m_rsRow || !m_buffer || m_rsRow->isReleased())
        throw CoreException("DataRow is inaccessible and/or Cursor is closed");
}

Variable* DataRow::readValue(const unsigned char* buffer, int end, int offset, int64_t type,
                             sqltype::Reading reading, VARNLocale locale) {
    if (offset < 0) return Variable::new_none();
    if (Variable* quick = readShortValue(buffer, end, offset, type, reading)) return quick;
    return readDecodedValue(buffer, end, offset, type, locale);
}

Variable* DataRow::readDecodedValue(const unsigned char* buffer, int end, int offset, int64_t type,
                                    VARNLocale locale) {
    ListItem item(const_cast<unsigned char*>(buffer), static_cast<size_t>(end));
    item.setNextOffset(offset);
    item.next();
    if ((type == sqltype::DATE || type == sqltype::TIMESTAMP) && !item.isNull() &&
        (item.getType() == ITEM_POSINT || item.getType() == ITEM_NEGINT)) {
        // A day or instant count goes straight to its text, without an
        // integer value in between.
        long count = 0;
        std::string bigint;
        DBList::get(&item, count, bigint);
        return countValue(count, type);
    }
    Variable* v = DBList::get(&item, locale, false);
    if (v == nullptr) return Variable::new_none();
    if (v->is_none()) return v;
    try {
        v = convertForColumn(v, type);
    } catch (...) {
        delete v;  // a value the conversion refused (a day or time out of range)
        throw;
    }
    return applyEmptyStringRule(v);
}

Variable* DataRow::readShortValue(const unsigned char* buffer, int end, int offset, int64_t type,
                                  sqltype::Reading reading) {
    if (offset >= end) return nullptr;
    const unsigned length = buffer[offset];
    if (length < 2 || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(end)) return nullptr;
    const ListType t = static_cast<ListType>(buffer[offset + 1]);
    const unsigned char* data = buffer + offset + 2;
    const unsigned n = length - 2;
    const size_t back = static_cast<size_t>(offset) + 2;
    switch (shortKind(t, n, reading)) {
        case InPlace::GENERAL: return nullptr;
        case InPlace::NONE_VALUE: return Variable::new_none();
        case InPlace::FLAG: {
            Variable* v = Variable::new_none();
            flagInto(*v, ShortElement::integer(data, n, t == ITEM_NEGINT, back));
            return v;
        }
        case InPlace::COUNT:
            return countValue(static_cast<long>(ShortElement::integer(data, n, t == ITEM_NEGINT, back)), type);
        case InPlace::NUMBER_OR_TEXT: break;
    }
    if (t != ITEM_BYTES) {
        ShortElement::Number number;
        if (!ShortElement::number(t, data, n, back, number)) return nullptr;
        if (number.m_iType == Variable::INT64) return Variable::new_integer(static_cast<long long>(number.m_iData));
        if (number.m_iType == Variable::DECIMAL)
            return Variable::new_decimal(static_cast<long long>(number.m_iData), number.m_iScale);
        return Variable::new_double(number.m_dData);
    }
    // Text to borrow from the reply, to decode, or to read as an instant
    // takes the general reading.
    if (reading == sqltype::Reading::PLAIN_NOT_TEXT || CoreOption::get_BORROW_BUFFER_ELEMENTS() ||
        !isSevenBit(data, n))
        return nullptr;
    const size_t textLength = ShortElement::textLength(data, n);
    if (textLength == 0) return Variable::new_string("", 0);
    return Variable::new_string(false, reinterpret_cast<const char*>(data), textLength, Variable::COPY_DATA);
}

// `v` (a value read for a column of `type`) in the column's kind; the
// result replaces `v`, which is deleted when a new value is made. On a
// failure `v` is left to the caller.
//
// A value is only ever read differently, never made into another value: the
// server may send a column's value in another form than its description
// says (a statement whose description came from other values, a column of
// SQLite's loose typing), and such a value goes to the host as it was sent.
Variable* DataRow::convertForColumn(Variable* v, int64_t type) {
    if (sqltype::isBinary(type)) {
        // Binary content comes as the bytes of a text element.
        if (isText(*v)) v = replaced(v, v->convert_to_bytes_variable());
    } else if (sqltype::isInteger(type)) {
        v = integerValue(v);
    } else if (type == sqltype::BIT) {
        if (v->get_type() == Variable::INT64) flagInto(*v, v->get_int64());
    } else if (type == sqltype::DATE) {
        v = dateValue(v);
    } else if (type == sqltype::TIME) {
        v = timeValue(v);
    } else if (type == sqltype::TIMESTAMP) {
        v = timestampValue(v);
    } else if (type == sqltype::TIMESTAMP_TEXT && v->get_type() == Variable::CCHARS) {
        v = replaced(v, Variable::new_datetime_common(v->get_char_buffer(), v->get_length(), Variable::DATETIME,
                                                      Variable::COPY_DATA));
    }
    return v;
}

Variable* DataRow::readColumnValue(const ResultSetRow& resultSet, const unsigned char* buffer, int end, int offset,
                                   int64_t type) {
    Variable* v = readValue(buffer, end, offset, type, resultSet.locale());
    if (!sqltype::isLong(type) || !resultSet.readsStreams()) return v;
    Owned identifier(v);
    return resultSet.readStream(*identifier, type == sqltype::LONG_BINARY);
}

size_t DataRow::rowTextRoom(const ResultSetRow& resultSet, const unsigned char* buffer, int end, const int* offsets) {
    const int64_t* types = resultSet.types();
    const size_t n = resultSet.columnCount();
    size_t room = 0;
    ListItem item(const_cast<unsigned char*>(buffer), static_cast<size_t>(end));
    for (size_t i = 0; i < n; ++i) {
        if (offsets[i] < 0) continue;
        item.setNextOffset(offsets[i]);
        item.next();
        if (item.isNull()) continue;
        const int64_t type = types[i];
        const ListType t = item.getType();
        if ((type == sqltype::DATE || type == sqltype::TIMESTAMP) && (t == ITEM_POSINT || t == ITEM_NEGINT))
            room += type == sqltype::DATE ? kDayTextRoom : kInstantTextRoom;
        else if (t == ITEM_BYTES)
            room += static_cast<size_t>(item.getDataLength());
    }
    return room;
}

size_t DataRow::rowTextBound(const ResultSetRow& resultSet, int rowBytes) {
    size_t room = rowBytes > 0 ? static_cast<size_t>(rowBytes) : 0;
    const int64_t* types = resultSet.types();
    for (size_t i = 0; i < resultSet.columnCount(); ++i)
        if (types[i] == sqltype::DATE || types[i] == sqltype::TIMESTAMP) room += kInstantTextRoom;
    return room;
}

void DataRow::readColumnInto(RowBlock& row, size_t index, const ResultSetRow& resultSet, const unsigned char* buffer,
                             int end, int offset, int64_t type, TypeConversions::DateMonth* month) {
    if (offset < 0) return;  // an absent column: the value stays NONE
    ListItem item(const_cast<unsigned char*>(buffer), static_cast<size_t>(end));
    item.setNextOffset(offset);
    item.next();
    readItemInto(row, index, resultSet, item, buffer, end, offset, type, month);
}

void DataRow::readItemInto(RowBlock& row, size_t index, const ResultSetRow& resultSet, const ListItem& item,
                           const unsigned char* buffer, int end, int offset, int64_t type,
                           TypeConversions::DateMonth* month) {
    const bool stream = sqltype::isLong(type) && resultSet.readsStreams();
    if (!stream && readInPlace(row, index, item, type, month)) return;
    row.adopt(index, readColumnValue(resultSet, buffer, end, offset, type));
}

// readInPlace for a short element (`length` data bytes at `data`, `back`
// bytes into its buffer) of type `t` in a column read as `reading`, decoded
// here; false leaves the value NONE for the reading through a cursor, which
// then decides as before.
[[gnu::always_inline]] inline bool DataRow::readShortInto(RowBlock& row, size_t index, sqltype::Reading reading,
                                                          ListType t, const unsigned char* data, unsigned length,
                                                          size_t back, TypeConversions::DateMonth* month,
                                                          bool borrow) {
    switch (shortKind(t, length, reading)) {
        case InPlace::GENERAL: return false;
        case InPlace::NONE_VALUE: return true;  // NULL: the value stays NONE
        case InPlace::FLAG:
            flagInto(row.value(index), ShortElement::integer(data, length, t == ITEM_NEGINT, back));
            return true;
        case InPlace::COUNT:
            return countInPlace(row, index,
                                static_cast<long>(ShortElement::integer(data, length, t == ITEM_NEGINT, back)),
                                reading == sqltype::Reading::DAY ? sqltype::DATE : sqltype::TIMESTAMP, month);
        case InPlace::NUMBER_OR_TEXT: break;
    }
    Variable& v = row.value(index);
    if (t != ITEM_BYTES) return ShortElement::number(t, data, length, back, v);
    if (borrow || reading == sqltype::Reading::PLAIN_NOT_TEXT || !isSevenBit(data, length)) return false;
    const size_t n = ShortElement::textLength(data, length);
    char* text = row.takeText(n);
    if (text == nullptr) return false;
    copyText(text, data, n);
    v.m_cData = text;
    v.m_iLength = n;
    v.m_iType = Variable::CCHARS;
    return true;
}

Variable* DataRow::readRowInPlace(RowArena& arena, const ResultSetRow& resultSet, const unsigned char* buffer,
                                  int start, int end, int* offsets, TypeConversions::DateMonth& month,
                                  size_t datedTextRoom, int& next) {
    const sqltype::Reading* readings = resultSet.readings();
    const size_t n = resultSet.columnCount();
    const int offset = stepElements(n, buffer, start, end, offsets);
    RowBlock row(arena, n, static_cast<size_t>(offset - start) + datedTextRoom);
    const bool borrow = CoreOption::get_BORROW_BUFFER_ELEMENTS();
    const uint64_t limit = static_cast<uint64_t>(end);
    for (size_t i = 0; i < n; ++i) {
        const int at = offsets[i];
        const unsigned length = buffer[at];
        const sqltype::Reading reading = readings[i];
        if (reading != sqltype::Reading::STREAM && length >= 2 && static_cast<uint64_t>(at) + length <= limit &&
            readShortInto(row, i, reading, static_cast<ListType>(buffer[at + 1]), buffer + at + 2, length - 2,
                          static_cast<size_t>(at) + 2, &month, borrow))
            continue;
        readColumnInto(row, i, resultSet, buffer, end, at, resultSet.types()[i], &month);
    }
    next = offset;
    return row.release();
}

int DataRow::stepRow(size_t n, const unsigned char* buffer, int start, int end, int* offsets) {
    return stepElements(n, buffer, start, end, offsets);
}

DataRow::InPlace DataRow::inPlaceKind(const ListItem& item, int64_t type) {
    return inPlaceKind(item, sqltype::readingOf(type, false));
}

DataRow::InPlace DataRow::inPlaceKind(const ListItem& item, sqltype::Reading reading) {
    const ListType t = item.getType();
    const bool integer = t == ITEM_POSINT || t == ITEM_NEGINT;
    switch (reading) {
        case sqltype::Reading::DAY:
        case sqltype::Reading::INSTANT: return integer && !item.isNull() ? InPlace::COUNT : InPlace::GENERAL;
        case sqltype::Reading::GENERAL: return InPlace::GENERAL;
        case sqltype::Reading::FLAG:
            if (integer && !item.isNull() && item.getDataLength() <= 8) return InPlace::FLAG;
            break;
        default: break;
    }
    if (item.getDataLength() < 0 || item.isNull()) return InPlace::NONE_VALUE;
    if (reading == sqltype::Reading::INTEGER && !integer) return InPlace::GENERAL;
    return InPlace::NUMBER_OR_TEXT;
}

const unsigned char* DataRow::plainText(const ListItem& item, int64_t type, size_t& length) {
    if (item.getType() != ITEM_BYTES || type == sqltype::TIMESTAMP_TEXT) return nullptr;
    const unsigned char* p = item.data();
    length = static_cast<size_t>(item.getDataLength());
    if (!isSevenBit(p, length)) return nullptr;  // decoded from the server's character set
    length = ShortElement::textLength(p, static_cast<unsigned>(length));
    return p;
}

// True when the element is read into the row as readValue would make it;
// false leaves the value NONE for the general reading.
bool DataRow::readInPlace(RowBlock& row, size_t index, const ListItem& item, int64_t type,
                          TypeConversions::DateMonth* month) {
    switch (inPlaceKind(item, type)) {
        case InPlace::COUNT: return dayInPlace(row, index, item, type, month);
        case InPlace::NONE_VALUE: return true;
        case InPlace::GENERAL: return false;
        case InPlace::FLAG:
            flagInto(row.value(index), integerOf(item));
            return true;
        case InPlace::NUMBER_OR_TEXT: break;
    }
    return DBList::getNumber(&item, row.value(index)) || textInPlace(row, index, item, type);
}

// 7-bit text into the row's text area; false when it does not fit there, is
// to be decoded, or is to borrow the reply.
bool DataRow::textInPlace(RowBlock& row, size_t index, const ListItem& item, int64_t type) {
    if (CoreOption::get_BORROW_BUFFER_ELEMENTS()) return false;
    size_t n = 0;
    const unsigned char* p = plainText(item, type, n);
    if (p == nullptr) return false;
    char* text = row.takeText(n);
    if (text == nullptr) return false;
    copyText(text, p, n);
    Variable& v = row.value(index);
    v.m_cData = text;
    v.m_iLength = n;
    v.m_iType = Variable::CCHARS;
    return true;
}

// A day or instant count straight to its text in the row's text area (with a
// terminating NUL, as the text made on its own has).
bool DataRow::dayInPlace(RowBlock& row, size_t index, const ListItem& item, int64_t type,
                         TypeConversions::DateMonth* month) {
    long count = 0;
    std::string bigint;
    DBList::get(&item, count, bigint);
    return countInPlace(row, index, count, type, month);
}

bool DataRow::countInPlace(RowBlock& row, size_t index, long count, int64_t type, TypeConversions::DateMonth* month) {
    if (type == sqltype::DATE) {
        // Written where it stays when the room is there.
        if (char* room = row.freeText(TypeConversions::kDateTextRoom)) {
            auto& out = *reinterpret_cast<char(*)[TypeConversions::kDateTextRoom]>(room);
            const size_t n = month != nullptr ? TypeConversions::writeDateFromHorolog(count, out, *month)
                                              : TypeConversions::writeDateFromHorolog(count, out);
            row.takeText(n + 1);
            Variable& v = row.value(index);
            v.m_cData = room;
            v.m_iLength = n;
            v.m_iType = Variable::DATE;
            return true;
        }
    }
    // Room for either text; a date is written into its first part.
    char formatted[TypeConversions::kTimestampTextRoom];
    static_assert(TypeConversions::kDateTextRoom <= TypeConversions::kTimestampTextRoom, "a date fits an instant's room");
    const size_t n = type == sqltype::DATE
                         ? TypeConversions::writeDateFromHorolog(
                               count, *reinterpret_cast<char(*)[TypeConversions::kDateTextRoom]>(formatted))
                         : TypeConversions::writeTimestampFromHorolog(count, formatted);
    char* text = row.takeText(n + 1);
    if (text == nullptr) return false;
    std::memcpy(text, formatted, n + 1);
    Variable& v = row.value(index);
    v.m_cData = text;
    v.m_iLength = n;
    v.m_iType = type == sqltype::DATE ? Variable::DATE : Variable::DATETIME;
    return true;
}

Variable* DataRow::valueAt(size_t column) const {
    const int64_t type = m_rsRow->type(column);
    const unsigned char* bytes = m_buffer->data();
    const int end = static_cast<int>(m_buffer->size());
    const int offset = offsets()[column];
    // The host reads a row a value at a time: a value is read straight,
    // without readColumnValue's look for a long column's stream.
    if (sqltype::isLong(type) && m_rsRow->readsStreams()) return readColumnValue(*m_rsRow, bytes, end, offset, type);
    return readValue(bytes, end, offset, type, m_rsRow->reading(column), m_rsRow->locale());
}

Variable* DataRow::operator[](int64_t index) const {
    checkAccess();
    const int64_t n = static_cast<int64_t>(m_columnCount);
    if (index < -n || index >= n) failColumnIndex(index);
    return valueAt(static_cast<size_t>(index < 0 ? index + n : index));
}

Variable* DataRow::operator[](const std::wstring& name) const {
    checkAccess();
    const int column = m_rsRow->columnIndex(name);
    if (column < 0 || static_cast<size_t>(column) >= m_columnCount) throw CoreException("Column does not exist");
    return valueAt(static_cast<size_t>(column));
}

Variable* DataRow::getSlice(int64_t start, int64_t stop, int64_t step, int64_t count) const {
    checkAccess();
    const int64_t n = static_cast<int64_t>(m_columnCount);
    const std::wstring shape = std::to_wstring(start) + L":" + std::to_wstring(stop) + L":" + std::to_wstring(step);
    if (step == 0 || start < -1 || stop < -1 || n < std::max(start, stop) || count < 0)
        throw CoreException(L"Invalid slice [" + shape + L"]");
    std::vector<Owned> values;
    for (int64_t i = start; (step > 0 ? i < stop : i > stop) && static_cast<int64_t>(values.size()) < count;
         i += step) {
        // A backward slice that starts at -1 has nothing to read there.
        if (i < 0 || i >= n) break;
        values.emplace_back(valueAt(static_cast<size_t>(i)));
    }
    if (static_cast<int64_t>(values.size()) < count)
        throw CoreException(L"count=" + std::to_wstring(count) + L" does not match slice [" + shape +
                            L"] given row length " + std::to_wstring(n));
    Variable* array = Variable::new_array(values.size());
    for (size_t i = 0; i < values.size(); ++i) delete array->set_array_item(i, values[i].release());
    return array;
}

Variable* DataRow::getValues() const {
    const int64_t n = static_cast<int64_t>(m_columnCount);
    return getSlice(0, n, 1, n);
}

int64_t DataRow::getDataRowLength() const {
    checkAccess();
    return static_cast<int64_t>(m_columnCount);
}

}  // namespace pantu
