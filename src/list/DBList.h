// The list element codec: writes one value into a buffer as an element and
// reads an element back as a value or a Variable. Stateless: every operation
// works on a caller's buffer and offset.
#ifndef PANTU_LIST_DBLIST_H
#define PANTU_LIST_DBLIST_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "list/ListType.h"
#include "pantucore.h"

namespace pantu {

class ListItem;

// Server object references carried as text, one wrapper per character width.
struct COREF {
    std::string val;
};
struct WOREF {
    std::wstring val;
};
struct UOREF {
    std::u16string val;
};

class DBList {
public:
    // Offsets are ints: a short element may start no later than this.
    static constexpr int kMaxShortStart = INT_MAX - 256;

    // Character-set tables: system locale names (wide text) and iconv names
    // (UTF-16 text) of each server character set.
    static const std::map<VARNLocale, std::string>& toUnixLocale;
    static const std::map<VARNLocale, std::string>& toICONVLocale;

    // ---- prefix ----------------------------------------------------------
    // Bytes of the length prefix for `len` data bytes (1, 3 or 7).
    static size_t getbytesForLength(size_t len) { return len + 1 <= 254 ? 1 : len + 1 <= 65535 ? 3 : 7; }
    // Writes the prefix and type for `len` data bytes, moves `offset` past the
    // whole element and returns where its data goes.
    static int addListLengthAndType(unsigned char* buffer, int& offset, size_t len, uint8_t type) {
        if (len + 1 <= 254 && offset <= kMaxShortStart) {  // the common case, inline
            const int o = offset;
            buffer[o] = static_cast<unsigned char>(len + 2);
            buffer[o + 1] = type;
            offset = o + 2 + static_cast<int>(len);
            return o + 2;
        }
        return addLongLengthAndType(buffer, offset, len, type);
    }
    // The medium and long forms, and lengths that do not fit.
    static int addLongLengthAndType(unsigned char* buffer, int& offset, size_t len, uint8_t type);
    // Reads the element at item.m_nextOffset into the item and moves past it.
    // Fails with ERROR_NOT_LIST when the element does not fit before the end.
    static void getListElement(ListItem& item);
    // Offset of the element after the one at `offset`, or -1 when it cannot be
    // found inside `end` bytes (truncated, overlong, or a long form of length 0).
    static int next(const unsigned char* buffer, int offset, size_t end);

    // ---- writers (the caller has made room) --------------------------------
    static void set(unsigned char* buffer, int& offset, const long& value) {
        writeInteger(buffer, offset, value, ITEM_POSINT, ITEM_NEGINT);
    }
    static void set(unsigned char* buffer, int& offset, const unsigned long& value);
    static void set(unsigned char* buffer, int& offset, const bool& value);
    static void set(unsigned char* buffer, int& offset, const long& mantissa, int scale);
    static void set(unsigned char* buffer, int& offset, const char* digits, size_t len, int scale);
    static void set(unsigned char* buffer, int& offset, const std::string& digits, int scale);
    static void set(unsigned char* buffer, int& offset, const double& value, bool compDouble) {
        if (compDouble) return setCompactDouble(buffer, offset, value);
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        const int at = addListLengthAndType(buffer, offset, 8, ITEM_DOUBLE);
        writeLE(buffer + at, bits, 8);
    }
    static void set(unsigned char* buffer, int& offset, const unsigned char* data, size_t len, bool bUnicode,
                    bool isOref);
    // 8-bit text is stored as it is, whatever the character set.
    static void set(unsigned char* buffer, int& offset, const char* text, size_t len, bool isOref, VARNLocale) {
        if (text == nullptr) len = 0;
        const int at = addListLengthAndType(buffer, offset, len, isOref ? ITEM_OREF_BYTES : ITEM_BYTES);
        if (len) std::memcpy(buffer + at, text, len);
    }
    static void set(unsigned char* buffer, int& offset, const char* text, bool isOref, VARNLocale locale);
    static void set(unsigned char* buffer, int& offset, const std::string& text, bool isOref, VARNLocale locale);
    static void set(unsigned char* buffer, int& offset, const wchar_t* text, size_t len, bool isOref,
                    VARNLocale locale);
    static void set(unsigned char* buffer, int& offset, const std::wstring& text, bool isOref, VARNLocale locale);
    static void set(unsigned char* buffer, int& offset, const char16_t* text, size_t len, bool isOref,
                    VARNLocale locale);
    static void set(unsigned char* buffer, int& offset, const std::u16string& text, bool isOref, VARNLocale locale);
    static void set(unsigned char* buffer, int& offset, const COREF& oref);
    static void set(unsigned char* buffer, int& offset, const WOREF& oref, VARNLocale locale);
    static void set(unsigned char* buffer, int& offset, const UOREF& oref, VARNLocale locale);
    static void setUndefined(unsigned char* buffer, int& offset) { buffer[offset++] = 1; }
    static void setNull(unsigned char* buffer, int& offset) {
        buffer[offset] = 2;
        buffer[offset + 1] = ITEM_BYTES;
        offset += 2;
    }
    static void setEmpty(unsigned char* buffer, int& offset);
    static void setSQLEmptyString(unsigned char* buffer, int& offset);
    // Any Variable; ARRAY writes its elements in turn.
    static void set(unsigned char* buffer, int& offset, const Variable* value, VARNLocale locale, bool compDouble);
    static void set_saved_offset_type_as_pass_by_reference(unsigned char* buffer, int offset);

    // Upper bound of the bytes `set(Variable)` writes for `value` (all
    // elements of an ARRAY together).
    static size_t estimateSize(const Variable* value);

    // ---- readers of one element's data -------------------------------------
    static void read(const unsigned char* data, int len, ListType type, double& value);
    static void read(const unsigned char* data, int len, ListType type, long& value);
    static void read(const unsigned char* data, int len, ListType type, long& mantissa, int& exponent);
    // The pointer forms point into the element.
    static void read(const unsigned char* data, int len, ListType type, const char** text, size_t& textLen);
    static void read(const unsigned char* data, int len, ListType type, std::string& text);
    static void read(const unsigned char* data, int len, ListType type, const wchar_t** text, size_t& textLen);
    static void read(const unsigned char* data, int len, ListType type, std::wstring& text);
    static void read(const unsigned char* data, int len, ListType type, const char16_t** text, size_t& textLen);
    static void read(const unsigned char* data, int len, ListType type, std::u16string& text);
    static void read(const unsigned char* data, int len, ListType type, COREF& oref);
    static void read(const unsigned char* data, int len, ListType type, WOREF& oref);
    static void read(const unsigned char* data, int len, ListType type, UOREF& oref);

    // ---- cross-type getters on the element under a cursor ------------------
    static void get(const ListItem* item, bool& value);
    static void get(const ListItem* item, long& value, std::string& bigint);
    static void get(const ListItem* item, unsigned long& value);
    static void get(const ListItem* item, double& value);
    static void get(const ListItem* item, long& mantissa, int& exponent, std::string& notFinite);
    // Pointer getters hand out new arrays (delete[]) except that, with
    // BORROW_BUFFER_ELEMENTS on, text elements are returned in place; see
    // returnsBorrowed().
    static void get(const ListItem* item, const char** text, size_t& len, VARNLocale locale);
    static void get(const ListItem* item, std::string& text, VARNLocale locale);
    static void get(const ListItem* item, const unsigned char** bytes, size_t& len, bool& bUnicode);
    static void get(const ListItem* item, const wchar_t** text, size_t& len, VARNLocale locale);
    static void get(const ListItem* item, std::wstring& text, VARNLocale locale);
    static void get(const ListItem* item, const char16_t** text, size_t& len, VARNLocale locale);
    static void get(const ListItem* item, std::u16string& text, VARNLocale locale);
    static void get(const ListItem* item, COREF& oref, VARNLocale locale);
    static void get(const ListItem* item, WOREF& oref, VARNLocale locale);
    static void get(const ListItem* item, UOREF& oref, VARNLocale locale);
    // True when the narrow and byte pointer getters return a pointer into the
    // element for this item (so the caller must not free it).
    static bool returnsBorrowed(const ListItem* item);

    // Untyped reading; null when the item holds no element.
    static Variable* get(const ListItem* item, VARNLocale locale, bool asBytes);
    // For a number element (integer, decimal or double), fills `into`, a NONE
    // Variable, with the value get() would make and returns true; false (and
    // `into` untouched) for any other element.
    static bool getNumber(const ListItem* item, Variable& into);
    // Reading as a declared type; null for TUPLE and unknown types.
    static Variable* get(MetaType type, const ListItem* item, VARNLocale locale, bool asBytes);

    // Narrow diagnostic text of a whole encoded list.
    static std::string toString(const unsigned char* buffer, size_t length, VARNLocale serverLocale);

    // ---- integer data --------------------------------------------------------
    // Fewest low-order bytes of `v` that read back to `v`: positive values
    // keep the top bit of their last byte clear; negative ones drop only FF
    // bytes (so -1 has none).
    static int integerBytes(int64_t v) {
        if (v >= 0) return v == 0 ? 0 : (64 - __builtin_clzll(static_cast<uint64_t>(v))) / 8 + 1;
        const uint64_t magnitude = ~static_cast<uint64_t>(v);
        return magnitude == 0 ? 0 : (64 - __builtin_clzll(magnitude) + 7) / 8;
    }
    static void writeLE(unsigned char* p, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            p[i] = static_cast<unsigned char>(v & 0xFF);
            v >>= 8;
        }
    }
    // An integer element, or a decimal one when `exponent` is given (its
    // byte goes before the mantissa bytes).
    static void writeInteger(unsigned char* buffer, int& offset, int64_t v, uint8_t posType, uint8_t negType,
                             bool withExponent = false, int8_t exponent = 0) {
        const int n = integerBytes(v);
        const size_t len = static_cast<size_t>(n) + (withExponent ? 1 : 0);
        int data = addListLengthAndType(buffer, offset, len, v >= 0 ? posType : negType);
        if (withExponent) buffer[data++] = static_cast<unsigned char>(exponent);
        writeLE(buffer + data, static_cast<uint64_t>(v), n);
    }

private:
    static void setCompactDouble(unsigned char* buffer, int& offset, double value);
};

}  // namespace pantu

#endif
