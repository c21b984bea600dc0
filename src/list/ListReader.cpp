/*
 * Reads an encoded list one element at a time through a ListItem cursor that spans the whole
 * buffer, which the reader either borrows or allocates and frees itself. Each typed read calls
 * next() to advance the cursor, then decodes the current element with the matching DBList::get
 * overload. The object-reference variants run the plain read first and then, from the same
 * element, load its text into the WOREF or UOREF. getInnerList and getOutputParameterList copy
 * bytes into new, owning readers.
 */
#include "list/ListReader.h"

#include <cstring>

#include "core/CoreException.h"
#include "list/VARNList.h"

namespace pantu {

// A null buffer makes the delegated constructor allocate and own one.
ListReader::ListReader(VARNLocale locale) : ListReader(nullptr, s_BUFFER_SIZE, locale) {}

ListReader::ListReader(unsigned char* buffer, size_t bufferSize, VARNLocale locale)
    : m_buffer(buffer), m_locale(locale), m_bufferSize(bufferSize), m_ownsBuffer(buffer == nullptr) {
    if (m_ownsBuffer) m_buffer = new unsigned char[bufferSize]();
    // Created after the allocation so the cursor points at the owned array, not at null.
    m_listitem = std::make_unique<ListItem>(m_buffer, bufferSize);
}

ListReader::~ListReader() {
    // Borrowed buffers stay the caller's; setOwnsBuffer can hand one over to this destructor.
    if (m_ownsBuffer) delete[] m_buffer;
}

void ListReader::next() { m_listitem->next(); }

// Judges the data offset of the element already read, not the next offset.
bool ListReader::isPastLastItem() const {
    return static_cast<uint64_t>(m_listitem->getDataOffset()) >= m_listitem->getListBufferEnd();
}

bool ListReader::isUndefined() const { return m_listitem->isUndefined(); }

ListType ListReader::nextUnlessUndefined() {
    // The end is judged before reading: an element without data bytes that
    // ends the list (integer 0, say) is a value, not "past the end".
    if (isEnd()) throw CoreException("No more data");
    next();
    if (isUndefined()) throw CoreException("Output/Default parameter not assigned a value.");
    return m_listitem->getType();
}

// ---- typed reads --------------------------------------------------------------------

Variable* ListReader::get() {
    next();
    return DBList::get(m_listitem.get(), m_locale, false);
}

// The offset is a byte position from the start of the buffer, and it must be the first byte of an
// element.
Variable* ListReader::getAtOffset(int offset) {
    m_listitem->setNextOffset(offset);
    return get();
}

Variable* ListReader::getVariable(MetaType type) {
    next();
    return DBList::get(type, m_listitem.get(), m_locale, false);
}

int64_t ListReader::getInt() {
    next();
    long value = 0;
    std::string bigint;
    // Any text DBList writes into `bigint` is dropped; only `value` is returned.
    DBList::get(m_listitem.get(), value, bigint);
    return value;
}

// A negative value wraps, so -1 becomes 2^64 - 1.
uint64_t ListReader::getSize() { return static_cast<uint64_t>(getInt()); }

double ListReader::getDouble() {
    next();
    double value = 0.0;
    DBList::get(m_listitem.get(), value);
    return value;
}

// Any non-zero value is true, and so is NaN, since NaN != 0.0.
bool ListReader::getBool() { return getDouble() != 0.0; }

int64_t ListReader::getDecimal(int& exponent) {
    next();
    long mantissa = 0;
    std::string notFinite;
    // Non-finite text written into `notFinite` is dropped; only mantissa and exponent reach the
    // caller.
    DBList::get(m_listitem.get(), mantissa, exponent, notFinite);
    return mantissa;
}

unsigned char* ListReader::getBytes(size_t& len, bool& bUnicode) {
    next();
    const unsigned char* bytes = nullptr;
    DBList::get(m_listitem.get(), &bytes, len, bUnicode);
    // When DBList returns its own array it is passed on as is; bytes borrowed from the buffer are
    // copied instead.
    if (!DBList::returnsBorrowed(m_listitem.get())) return const_cast<unsigned char*>(bytes);
    // One extra zero byte makes the copy usable as a C string; for len 0 it is a single zero byte.
    unsigned char* copy = new unsigned char[len + 1];
    if (len) std::memcpy(copy, bytes, len);
    copy[len] = 0;
    return copy;
}

COREF ListReader::getCOREF() {
    next();
    COREF oref;
    DBList::get(m_listitem.get(), oref, m_locale);
    return oref;
}

WOREF ListReader::getWOREF() {
    next();
    WOREF oref;
    DBList::get(m_listitem.get(), oref, m_locale);
    return oref;
}

UOREF ListReader::getUOREF() {
    next();
    UOREF oref;
    DBList::get(m_listitem.get(), oref, m_locale);
    return oref;
}

std::string ListReader::getAsciiString() {
    next();
    std::string text;
    DBList::get(m_listitem.get(), text, m_locale);
    return text;
}

std::wstring ListReader::getWideString() {
    next();
    std::wstring text;
    DBList::get(m_listitem.get(), text, m_locale);
    return text;
}

std::u16string ListReader::getUnicodeString() {
    next();
    std::u16string text;
    DBList::get(m_listitem.get(), text, m_locale);
    return text;
}

VARNList* ListReader::getList() {
    next();
    const ListItem* item = m_listitem.get();
    if (item->isNull()) return new VARNList(Unicode, false);
    return new VARNList(item->data(), static_cast<size_t>(item->getDataLength()), Unicode, false);
}

ListReader* ListReader::getInnerList(VARNLocale locale) {
    next();
    const ListItem* item = m_listitem.get();
    if (item->isNull()) return nullptr;
    size_t n = static_cast<size_t>(item->getDataLength());
    // The inner reader owns a zero-filled buffer of exactly n bytes, so its list ends where the
    // element's data ends.
    auto* inner = new ListReader(nullptr, n, locale);
    if (n) std::memcpy(inner->m_buffer, item->data(), n);
    return inner;
}

// ---- object-reference variants ---------------------------------------------------------

void ListReader::loadWOREF(WOREF& oref) const {
    ListType t = m_listitem->getType();
    if (t != ITEM_OREF_BYTES && t != ITEM_OREF_UNICODE) return;
    // The text is decoded with the Unicode locale, whatever m_locale is.
    DBList::get(m_listitem.get(), oref.val, Unicode);
}

void ListReader::loadUOREF(UOREF& oref) const {
    ListType t = m_listitem->getType();
    if (t != ITEM_OREF_BYTES && t != ITEM_OREF_UNICODE) return;
    DBList::get(m_listitem.get(), oref.val, Unicode);
}

// Each expansion defines a WOREF overload and a UOREF overload. Each runs the plain read, which
// advances the cursor, and then loads the reference from the element just read.
#define PANTU_OREF_VARIANT(Result, Name, Params, Args)       \
    Result ListReader::Name(Params WOREF& oref) {            \
        Result value = Name(Args);                           \
        loadWOREF(oref);                                     \
        return value;                                        \
    }                                                        \
    Result ListReader::Name(Params UOREF& oref) {            \
        Result value = Name(Args);                           \
        loadUOREF(oref);                                     \
        return value;                                        \
    }
#define PANTU_NOTHING
// A bare comma would split a macro argument, so parameter lists spell their commas with this.
#define PANTU_COMMA ,

// For example, the getDecimal line defines getDecimal(int& exponent, WOREF& oref), which calls
// getDecimal(exponent).
PANTU_OREF_VARIANT(Variable*, get, PANTU_NOTHING, PANTU_NOTHING)
PANTU_OREF_VARIANT(Variable*, getVariable, MetaType type PANTU_COMMA, type)
PANTU_OREF_VARIANT(int64_t, getInt, PANTU_NOTHING, PANTU_NOTHING)
PANTU_OREF_VARIANT(uint64_t, getSize, PANTU_NOTHING, PANTU_NOTHING)
PANTU_OREF_VARIANT(bool, getBool, PANTU_NOTHING, PANTU_NOTHING)
PANTU_OREF_VARIANT(double, getDouble, PANTU_NOTHING, PANTU_NOTHING)
PANTU_OREF_VARIANT(int64_t, getDecimal, int& exponent PANTU_COMMA, exponent)
PANTU_OREF_VARIANT(unsigned char*, getBytes, size_t& len PANTU_COMMA bool& bUnicode PANTU_COMMA, len PANTU_COMMA bUnicode)
PANTU_OREF_VARIANT(std::string, getAsciiString, PANTU_NOTHING, PANTU_NOTHING)
PANTU_OREF_VARIANT(std::wstring, getWideString, PANTU_NOTHING, PANTU_NOTHING)
PANTU_OREF_VARIANT(std::u16string, getUnicodeString, PANTU_NOTHING, PANTU_NOTHING)
PANTU_OREF_VARIANT(VARNList*, getList, PANTU_NOTHING, PANTU_NOTHING)

#undef PANTU_OREF_VARIANT
#undef PANTU_NOTHING
#undef PANTU_COMMA

ListReader* ListReader::getOutputParameterList(int begin, bool addNull) {
    static const unsigned char kSqlEmpty[] = {3, ITEM_BYTES, 0};
    // The copied range ends just past the element last read.
    int end = m_listitem->getNextOffset();
    // A next offset of -1 (before a message body) fails here because end < begin.
    if (begin < 0 || end < begin || static_cast<uint64_t>(end) > m_bufferSize) {
        throw CoreException(ERROR_WRONG_INDEX, "output parameters from " + std::to_string(begin) + " to " +
                                                   std::to_string(end));
    }
    size_t lead = addNull ? sizeof kSqlEmpty : 0;
    size_t n = static_cast<size_t>(end - begin);
    // The new buffer holds exactly the optional leading element plus the copied range, so the new
    // reader's list spans it all.
    auto* reader = new ListReader(nullptr, lead + n, m_locale);
    if (addNull) std::memcpy(reader->m_buffer, kSqlEmpty, lead);
    if (n) std::memcpy(reader->m_buffer + lead, m_buffer + begin, n);
    return reader;
}

}  // namespace pantu
