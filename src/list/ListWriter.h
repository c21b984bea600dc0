// Appends list elements to a growable (or fixed) buffer, checking room before
// each write. The message writer derives from it.
#ifndef PANTU_LIST_LISTWRITER_H
#define PANTU_LIST_LISTWRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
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

    // The setters used most (null, integers, decimals, doubles, 8-bit text)
    // write a short element in place when it fits the buffer as it is, and
    // otherwise take the checked way that grows the buffer or fails.
    void setUndefined();
    void setNull() {
        const size_t o = static_cast<uint32_t>(m_offset);
        if (fits(o, 2)) {
            unsigned char* p = m_buffer + o;
            p[0] = 2;
            p[1] = ITEM_BYTES;
            commit(o, 2);
            return;
        }
        setNullChecked();
    }
    void setEmpty();
    void setSQLEmptyString();
    void set(long value) {
        const size_t o = static_cast<uint32_t>(m_offset);
        if (fits(o, 10)) {
            commit(o, putInteger(m_buffer + o, value, ITEM_POSINT, ITEM_NEGINT));
            return;
        }
        setChecked(value);
    }
    void set(unsigned long value);
    void set(bool value);
    void set(long mantissa, int exponent) {
        const size_t o = static_cast<uint32_t>(m_offset);
        if (mantissa != 0 && exponent >= -128 && exponent <= 127) {
            if (fits(o, 11)) {
                // The exponent byte goes before the mantissa bytes.
                unsigned char* p = m_buffer + o;
                const int n = DBList::integerBytes(mantissa);
                p[0] = static_cast<unsigned char>(n + 3);
                p[1] = mantissa >= 0 ? ITEM_POSNUM : ITEM_NEGNUM;
                p[2] = static_cast<unsigned char>(static_cast<int8_t>(exponent));
                putLE(p + 3, static_cast<uint64_t>(mantissa), n);
                commit(o, n + 3);
                return;
            }
        }
        setChecked(mantissa, exponent);
    }
    void set(const char* digits, size_t len, int exponent);
    // Always the full 8 bytes: compact doubles are not applied here.
    void set(double value) {
        const size_t o = static_cast<uint32_t>(m_offset);
        if (fits(o, 10)) {
            unsigned char* p = m_buffer + o;
            uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            p[0] = 10;
            p[1] = ITEM_DOUBLE;
            putLE64(p + 2, bits);
            commit(o, 10);
            return;
        }
        setChecked(value);
    }
    void set(const char* text);
    // 8-bit text is stored as it is, whatever the character set.
    void set(const char* text, size_t len) {
        const size_t o = static_cast<uint32_t>(m_offset);
        if (text != nullptr && len <= kShortData) {
            if (fits(o, len + 2)) {
                unsigned char* p = m_buffer + o;
                p[0] = static_cast<unsigned char>(len + 2);
                p[1] = ITEM_BYTES;
                copyShort(p + 2, reinterpret_cast<const unsigned char*>(text), len);
                commit(o, static_cast<int>(len) + 2);
                return;
            }
        }
        setChecked(text, len);
    }
    void set(const std::string& text) { set(text.data(), text.size()); }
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

    // Most data bytes of an element with the one-byte length prefix.
    static constexpr size_t kShortData = 253;
    // True when `room` (at most 255) more bytes can be written at `o` (the
    // offset's 32 bits, read once before writing: the buffer's bytes may
    // alias anything) without growing, with `o` still in reach of a short
    // element. A negative offset never is.
    bool fits(size_t o, size_t room) const {
        return o <= static_cast<size_t>(DBList::kMaxShortStart) && o + room <= m_bufferSize;
    }
    // Counts an element of `bytes` bytes written at `o`.
    void commit(size_t o, int bytes) {
        m_offset = static_cast<int>(o) + bytes;
        ++m_size;
    }
    // `v` as little-endian bytes: all 8, or its low `n` (0 to 8), written
    // with two overlapping moves instead of a byte loop.
    static void putLE64(unsigned char* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(p, &v, 8);
#else
        DBList::writeLE(p, v, 8);
#endif
    }
    static void putLE(unsigned char* p, uint64_t v, int n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (n > 4) {
            const uint32_t low = static_cast<uint32_t>(v);
            const uint32_t high = static_cast<uint32_t>(v >> (8 * (n - 4)));
            std::memcpy(p, &low, 4);
            std::memcpy(p + n - 4, &high, 4);
        } else if (n >= 2) {
            const uint16_t low = static_cast<uint16_t>(v);
            const uint16_t high = static_cast<uint16_t>(v >> (8 * (n - 2)));
            std::memcpy(p, &low, 2);
            std::memcpy(p + n - 2, &high, 2);
        } else if (n == 1) {
            p[0] = static_cast<unsigned char>(v);
        }
#else
        DBList::writeLE(p, v, n);
#endif
    }
    // An integer element at `p` with room for 10 bytes; its size.
    static int putInteger(unsigned char* p, int64_t v, uint8_t posType, uint8_t negType) {
        const int n = DBList::integerBytes(v);
        p[0] = static_cast<unsigned char>(n + 2);
        p[1] = v >= 0 ? posType : negType;
        putLE(p + 2, static_cast<uint64_t>(v), n);
        return n + 2;
    }
    // Copies up to kShortData bytes with a few wide moves that stay inside
    // both ranges (overlapping where they meet) rather than a call; from 8
    // to 48 bytes without a loop.
    static void copyShort(unsigned char* d, const unsigned char* s, size_t n) {
        if (n >= 16) {
            if (n <= 48) {  // [0, 16), the middle 16 and the last 16 cover it all
                const size_t mid = n / 2 - 8;
                std::memcpy(d, s, 16);
                std::memcpy(d + mid, s + mid, 16);
                std::memcpy(d + n - 16, s + n - 16, 16);
                return;
            }
            size_t i = 0;
            for (; i + 16 < n; i += 16) std::memcpy(d + i, s + i, 16);
            std::memcpy(d + n - 16, s + n - 16, 16);
        } else if (n >= 8) {
            std::memcpy(d, s, 8);
            std::memcpy(d + n - 8, s + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(d, s, 4);
            std::memcpy(d + n - 4, s + n - 4, 4);
        } else {
            for (size_t i = 0; i < n; ++i) d[i] = s[i];
        }
    }
    // The checked ways of the inline setters.
    void setNullChecked();
    void setChecked(long value);
    void setChecked(long mantissa, int exponent);
    void setChecked(double value);
    void setChecked(const char* text, size_t len);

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
