#include "dbapi/ResultSetRow.h"

#include <cwctype>

#include "core/CoreException.h"
#include "dbapi/SqlTypeCodes.h"
#include "list/ListItem.h"

namespace pantu {

namespace {

const char* const OUT_OF_RANGE = ResultSetRow::s_OUT_OF_RANGE;

std::wstring lowerName(const std::wstring& name) {
    std::wstring lower(name);
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return lower;
}

// Steps over the element at `offset`; the offset after it. The list cursor
// refuses a header or a length that does not fit before `end`.
int stepOver(ListItem& item, int offset) {
    item.setNextOffset(offset);
    try {
        item.next();
    } catch (const CoreException&) {
        throw CoreException(OUT_OF_RANGE);
    }
    return item.getNextOffset();
}

}  // namespace

ResultSetRow::ResultSetRow(SharedColumns columns, bool fastSelect, size_t itemCount, VARNLocale locale)
    : m_columns(columns ? std::move(columns) : std::make_shared<const std::vector<Column>>()),
      m_fastSelect(fastSelect),
      m_colCount(itemCount),
      m_locale(locale) {
    m_types.reserve(m_columns->size());
    m_readings.reserve(m_columns->size());
    for (const Column& c : *m_columns) {
        m_types.push_back(c.type);
        m_readings.push_back(sqltype::readingOf(c.type, false));
        m_hasLongColumns = m_hasLongColumns || sqltype::isLong(c.type);
    }
    if (m_fastSelect)
        for (const Column& c : *m_columns) m_colIndex.push_back(c.slotPosition - 1);
    else
        m_colCount = m_columns->size();
}

ResultSetRow::~ResultSetRow() = default;

int ResultSetRow::columnIndex(const std::wstring& name) const {
    std::call_once(m_namesBuilt, [this] {
        for (size_t i = 0; i < m_columns->size(); ++i)
            m_rsNameDict.emplace(lowerName((*m_columns)[i].name), static_cast<int>(i));
    });
    auto found = m_rsNameDict.find(lowerName(name));
    return found == m_rsNameDict.end() ? -1 : found->second;
}

int ResultSetRow::indexRow(unsigned char* buffer, int offset, int end, int* offsets) const {
    if (offset < 0 || offset >= end) throw CoreException(OUT_OF_RANGE);
    const int next =
        m_fastSelect ? indexFastSelectRow(buffer, offset, end, offsets) : indexColumnRow(buffer, offset, end, offsets);
    // Every row takes bytes of the reply, so a reply holds at most as many
    // rows as it has bytes. A row that takes none (a result announced with
    // no columns) would be read again and again for ever.
    if (next <= offset) throw CoreException(s_NO_COLUMNS);
    return next;
}

int ResultSetRow::indexColumnRow(unsigned char* buffer, int offset, int end, int* offsets) const {
    ListItem item(buffer, static_cast<size_t>(end));
    for (size_t j = 0; j < m_colCount; ++j) {
        // A row that stops at the end of the reply would continue in the
        // next one; the server sends whole rows, so it is a broken reply.
        if (offset >= end) throw CoreException(OUT_OF_RANGE);
        offsets[j] = offset;
        offset = stepOver(item, offset);
    }
    return offset;
}

int ResultSetRow::indexFastSelectRow(unsigned char* buffer, int offset, int end, int* offsets) const {
    ListItem row(buffer, static_cast<size_t>(end));
    const int next = stepOver(row, offset);
    const int dataStart = row.getDataOffset();
    const int dataEnd = dataStart + row.getDataLength();
    // The items of the server row, as many as it holds (at most m_colCount).
    std::vector<int> items;
    ListItem item(buffer, static_cast<size_t>(dataEnd));
    for (int at = dataStart; at < dataEnd && items.size() < m_colCount;) {
        items.push_back(at);
        at = stepOver(item, at);
    }
    for (size_t c = 0; c < m_columns->size(); ++c) {
        const int64_t slot = m_colIndex[c];
        offsets[c] = slot >= 0 && static_cast<size_t>(slot) < items.size() ? items[static_cast<size_t>(slot)] : -1;
    }
    return next;
}

void ResultSetRow::setStreamReader(StreamReader reader) {
    m_streamReader = std::move(reader);
    if (!m_hasLongColumns) return;
    for (size_t i = 0; i < m_types.size(); ++i) m_readings[i] = sqltype::readingOf(m_types[i], readsStreams());
}

Variable* ResultSetRow::readStream(const Variable& identifier, bool binary) const {
    if (isReleased() || !m_streamReader) throw CoreException("DataRow is inaccessible and/or Cursor is closed");
    return m_streamReader(identifier, binary);
}

}  // namespace pantu
