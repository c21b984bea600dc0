// Appends list elements to a growable (or fixed) buffer, checking room before
// each write. The message writer derives from it.
#ifndef PANTU_LIST_LISTWRITER_H
#define PANTU_LIST_LISTWRITER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "list/DBList.h"
#include "pantucore.h"

namespace pantu {

class VARNList;

class ListWriter {
public:
    static constexpr size_t s_BUFFER_SIZE = 1024;

    // Owns a new zero-filled buffer of s_BUFFER_SIZE bytes; may grow.
    ListWriter(VARNLocale locale, bool compactDouble);
    // With a buffer: appends after its `bufferSize` bytes of existing content,
    // never grows or frees it. Without: owns a new zero-filled buffer of
    // `bufferSize` bytes and may grow.
    ListWriter(unsigned char* buffer, size_t bufferSize, VARNLocale locale, bool compactDouble);
    ListWriter(const ListWriter&) = delete;
    ListWriter& operator=(const ListWriter&) = delete;
    virtual ~ListWriter();

    // Makes room for `additional` more bytes: grows the buffer, or fails with
    // ERROR_MEMORY_NREALLOC when it may not be replaced.
    void checkBufferSize(size_t additional) {
        if (static_cast<size_t>(m_offset) <= m_bufferSize && additional <= m_bufferSize - static_cast<size_t>(m_offset)) {
            return;
        }
        makeRoom(additional);
    }
    // Replaces the buffer by one of at least `needed` bytes (doubling),
    // keeping the content.
    virtual void growBuffer(size_t needed);

    void setUndefined();
    void setNull();
    void setEmpty();
    void setSQLEmptyString();
    void set(long value);
    void set(unsigned long value);
    void set(bool value);
    void set(long mantissa, int exponent);
    void set(const char* digits, size_t len, int exponent);
    // Always the full 8 bytes: compact doubles are not applied here.
    void set(double value);
    void set(const char* text);
    void set(const char* text, size_t len);
    void set(const std::string& text);
    void set(const unsigned char* bytes, size_t len);
    void set(const wchar_t* text, size_t len);
    void set(const std::wstring& text);
    void set(const char16_t* text, size_t len);
    void set(const std::u16string& text);
    void setAsOref(const std::wstring& oref);
    void setAsOref(unsigned long long oref);
    void set(const COREF& oref);
    void set(const WOREF& oref);
    void set(const UOREF& oref);
    void set(const VARNList& list);
    void set(const Variable* value);
    void set(const Variable& value);

    // Remember where the next argument starts, to mark it passed by reference.
    void save_current_offset() { m_savedOffset = m_offset; }
    void set_saved_offset_type_as_pass_by_reference();

    // Offset and element count back to 0; the buffer is kept.
    void clear();
    void setCompactDoubleEnabled(bool enabled) { m_compactDouble = enabled; }
    bool isCompactDoubleEnabled() const { return m_compactDouble; }
    void setLocale(VARNLocale locale) { m_locale = locale; }
    VARNLocale getLocale() const { return m_locale; }
    int getOffset() const { return m_offset; }
    void setOffset(int offset) { m_offset = offset; }
    size_t getBufferSize() const { return m_bufferSize; }
    unsigned char* getBuffer() const { return m_buffer; }
    // Number of elements written.
    uint64_t getSize() const { return m_size; }

protected:
    // The slow side of checkBufferSize: grow, or fail.
    void makeRoom(size_t additional);

    // Reserves room, then writes one element with `write(buffer, offset)`.
    template <typename Write>
    void writeElement(size_t room, Write&& write) {
        checkBufferSize(room);
        int offset = m_offset;  // a failed write leaves the writer as it was
        write(m_buffer, offset);
        m_offset = offset;
        ++m_size;
    }
    // Room for `len` data bytes plus prefix and type byte.
    static size_t roomFor(size_t len) { return len + DBList::getbytesForLength(len) + 1; }

    unsigned char* m_buffer;
    int m_offset;
    size_t m_bufferSize;
    bool m_compactDouble;
    VARNLocale m_locale;
    uint64_t m_size;
    bool ownsBuffer;
    bool m_bCanRealocate;
    int m_savedOffset;
};

}  // namespace pantu

#endif
