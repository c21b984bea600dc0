/*
 * Appends encoded elements to a byte buffer, with m_offset as the write position. An owned buffer
 * can grow by doubling; a caller's buffer starts with the offset at its end and cannot be
 * reallocated. Each setter gives writeElement a byte count and a lambda that runs the matching
 * DBList encoder at an offset passed by reference. Variables go straight to DBList, after
 * checkBufferSize has reserved room for their estimated size. m_size counts elements, and clear()
 * rewinds both the offset and the count.
 */
#include "list/ListWriter.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/CoreException.h"
#include "list/VARNList.h"

namespace pantu {

ListWriter::ListWriter(VARNLocale locale, bool compactDouble) : ListWriter(nullptr, s_BUFFER_SIZE, locale, compactDouble) {}

ListWriter::ListWriter(unsigned char* buffer, size_t bufferSize, VARNLocale locale, bool compactDouble)
    : m_buffer(buffer),
      m_offset(0),
      m_bufferSize(bufferSize),
      m_compactDouble(compactDouble),
      m_locale(locale),
      m_size(0),
      ownsBuffer(buffer == nullptr),
      m_bCanRealocate(buffer == nullptr),
      m_savedOffset(0) {
    if (ownsBuffer) {
        m_buffer = new unsigned char[bufferSize]();
    } else {
        // A caller's buffer is appended to, after its existing content.
        if (bufferSize > static_cast<size_t>(INT_MAX)) throw CoreException(ERROR_LARGE_ARG);
        // Offsets are ints, so a caller's buffer beyond INT_MAX is refused with ERROR_LARGE_ARG.
        m_offset = static_cast<int>(bufferSize);
    }
}

ListWriter::~ListWriter() {
    if (ownsBuffer) delete[] m_buffer;
}

void ListWriter::makeRoom(size_t additional) {
    if (!m_bCanRealocate) throw CoreException(ERROR_MEMORY_NREALLOC);
    // Offsets are ints: a list never grows past what they can address.
    if (additional > static_cast<size_t>(INT_MAX) - static_cast<size_t>(m_offset)) {
        throw CoreException(ERROR_LARGE_ARG, "list of more than " + std::to_string(INT_MAX) + " bytes");
    }
    growBuffer(static_cast<size_t>(m_offset) + additional);
}

void ListWriter::growBuffer(size_t needed) {
    size_t newSize = m_bufferSize == 0 ? 1 : m_bufferSize;
    while (newSize < needed) newSize *= 2;
    auto* grown = new unsigned char[newSize]();
    if (m_bufferSize) std::memcpy(grown, m_buffer, m_bufferSize);
    if (ownsBuffer) delete[] m_buffer;
    m_buffer = grown;
    m_bufferSize = newSize;
    // The grown array is always new[]-allocated here, so the writer owns and frees it from now on.
    ownsBuffer = true;
}

// ---- special elements -----------------------------------------------------------------

void ListWriter::setUndefined() {
    // The counts are the fixed sizes of these short elements: 1, 2, 3 and 3 bytes.
    writeElement(1, [](unsigned char* b, int& o) { DBList::setUndefined(b, o); });
}
void ListWriter::setNullChecked() {
    writeElement(2, [](unsigned char* b, int& o) { DBList::setNull(b, o); });
}
void ListWriter::setEmpty() {
    writeElement(3, [](unsigned char* b, int& o) { DBList::setEmpty(b, o); });
}
void ListWriter::setSQLEmptyString() {
    writeElement(3, [](unsigned char* b, int& o) { DBList::setSQLEmptyString(b, o); });
}

// ---- numbers ---------------------------------------------------------------------------

void ListWriter::setChecked(long value) {
    // 10 bytes: the length and type bytes plus up to 8 bytes of integer or double data.
    writeElement(10, [&](unsigned char* b, int& o) { DBList::set(b, o, value); });
}
void ListWriter::set(unsigned long value) {
    writeElement(10, [&](unsigned char* b, int& o) { DBList::set(b, o, value); });
}
void ListWriter::set(bool value) {
    writeElement(10, [&](unsigned char* b, int& o) { DBList::set(b, o, value); });
}
void ListWriter::setChecked(long mantissa, int exponent) {
    // One byte more than an integer, for the decimal's exponent.
    writeElement(11, [&](unsigned char* b, int& o) { DBList::set(b, o, mantissa, exponent); });
}
void ListWriter::set(const char* digits, size_t len, int exponent) {
    writeElement(11, [&](unsigned char* b, int& o) { DBList::set(b, o, digits, len, exponent); });
}
void ListWriter::setChecked(double value) {
    writeElement(10, [&](unsigned char* b, int& o) { DBList::set(b, o, value, false); });
}

// ---- text and bytes ----------------------------------------------------------------------

void ListWriter::set(const char* text) {
    if (text == nullptr) return setNull();
    set(text, std::strlen(text));
}
void ListWriter::setChecked(const char* text, size_t len) {
    if (text == nullptr) return setNull();
    // 8-bit text goes through the writer's locale; raw bytes below are written without one.
    writeElement(roomFor(len), [&](unsigned char* b, int& o) { DBList::set(b, o, text, len, false, m_locale); });
}

void ListWriter::set(const unsigned char* bytes, size_t len) {
    if (bytes == nullptr) return setNull();
    writeElement(roomFor(len), [&](unsigned char* b, int& o) { DBList::set(b, o, bytes, len, false, false); });
}

// Wide characters above U+FFFF take two UTF-16 units, so 4 bytes a character.
void ListWriter::set(const wchar_t* text, size_t len) {
    if (text == nullptr) return setNull();
    writeElement(roomFor(4 * len), [&](unsigned char* b, int& o) { DBList::set(b, o, text, len, false, m_locale); });
}
void ListWriter::set(const std::wstring& text) { set(text.data(), text.size()); }

void ListWriter::set(const char16_t* text, size_t len) {
    if (text == nullptr) return setNull();
    // Each UTF-16 unit takes two bytes.
    writeElement(roomFor(2 * len), [&](unsigned char* b, int& o) { DBList::set(b, o, text, len, false, m_locale); });
}
void ListWriter::set(const std::u16string& text) { set(text.data(), text.size()); }

// ---- object references ---------------------------------------------------------------------

void ListWriter::setAsOref(const std::wstring& oref) { set(WOREF{oref}); }

void ListWriter::setAsOref(unsigned long long oref) {
    wchar_t text[32];
    // 32 wide characters hold the up to 20 decimal digits of an unsigned long long and the
    // terminator.
    std::swprintf(text, 32, L"%llu", oref);
    set(WOREF{text});
}

void ListWriter::set(const COREF& oref) {
    // Room per character: 1 byte for COREF, 4 for WOREF (as for wide text) and 2 for UOREF.
    writeElement(roomFor(oref.val.size()), [&](unsigned char* b, int& o) { DBList::set(b, o, oref); });
}
void ListWriter::set(const WOREF& oref) {
    writeElement(roomFor(4 * oref.val.size()), [&](unsigned char* b, int& o) { DBList::set(b, o, oref, m_locale); });
}
void ListWriter::set(const UOREF& oref) {
    writeElement(roomFor(2 * oref.val.size()), [&](unsigned char* b, int& o) { DBList::set(b, o, oref, m_locale); });
}

// ---- lists and Variables -----------------------------------------------------------------------

void ListWriter::set(const VARNList& list) {
    // A list holding compacted doubles cannot be nested in a writer that does not allow them.
    if (!m_compactDouble && list.isCompactDoubleEnabled()) throw CoreException(ERROR_COMP_DOUBLE);
    // A list without data is written with length 0.
    size_t n = list.data() ? static_cast<size_t>(list.size()) : 0;
    writeElement(roomFor(n), [&](unsigned char* b, int& o) { DBList::set(b, o, list.data(), n, false, false); });
}

void ListWriter::set(const Variable* value) {
    if (value == nullptr) return setNull();
    // Room for the whole value (every element of an ARRAY) is reserved first,
    // so a fixed buffer that is too small is left untouched.
    checkBufferSize(DBList::estimateSize(value));
    int offset = m_offset;  // a failed write leaves the writer as it was
    DBList::set(m_buffer, offset, value, m_locale, m_compactDouble);
    m_offset = offset;
    // An ARRAY adds one to the count for each of its elements, so an array of length 5 adds 5.
    m_size += value->m_iType == Variable::ARRAY ? value->m_iLength : 1;
}

void ListWriter::set(const Variable& value) { set(&value); }

void ListWriter::set_saved_offset_type_as_pass_by_reference() {
    if (m_savedOffset < 0 || m_savedOffset >= m_offset) return;  // nothing written since the save
    DBList::set_saved_offset_type_as_pass_by_reference(m_buffer, m_savedOffset);
}

void ListWriter::clear() {
    // The buffer and its size are kept, and the next write overwrites from byte 0. A saved offset
    // then lies at or past m_offset, so the pass-by-reference mark does nothing until more is
    // written.
    m_offset = 0;
    m_size = 0;
}

}  // namespace pantu
