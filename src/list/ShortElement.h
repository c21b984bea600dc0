// ShortElement — the data of the common short list elements (integers,
// decimals and doubles of at most 8 bytes, text) decoded where a row reader
// stands, without a cursor: the readers of fetched rows decode most of their
// values with these and leave every other element to DBList.
//
// Each takes the element's data (`p`, `n` bytes, wholly inside its buffer)
// and `back`, how many bytes of the buffer lie before `p`: a value is loaded
// as one 8-byte word ending at its last byte whenever that word lies inside
// the buffer (an element's own header always precedes its data).
#ifndef PANTU_LIST_SHORTELEMENT_H
#define PANTU_LIST_SHORTELEMENT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "list/ListType.h"
#include "pantucore.h"

namespace pantu {

struct ShortElement {
    static uint64_t littleEndian(uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return __builtin_bswap64(word);
#else
        return word;
#endif
    }

    // The `n` (at most 8) little-endian bytes as an integer, sign-extended
    // when `negative` (as DBList reads an integer element).
    [[gnu::always_inline]] static int64_t integer(const unsigned char* p, unsigned n, bool negative, size_t back) {
        uint64_t v = 0;
        if (n == 0) {
        } else if (back + n >= 8) {
            uint64_t word;
            std::memcpy(&word, p + n - 8, 8);
            v = littleEndian(word) >> (64 - 8 * n);
        } else {
            for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
        }
        if (negative && n < 8) v |= ~uint64_t{0} << (8 * n);
        return static_cast<int64_t>(v);
    }

    // The double of the `n` (at most 8) bytes: all eight bytes of it, or its
    // most significant bytes, of a double (ITEM_COMPACT_DOUBLE) or of a
    // single (as DBList reads a double element).
    static double real(const unsigned char* p, unsigned n, ListType type, size_t back) {
        if (n == 0) return 0.0;
        const uint64_t word = static_cast<uint64_t>(integer(p, n, false, back)) << (8 * (8 - n));
        if (n == 8 || type == ITEM_COMPACT_DOUBLE) {
            double d;
            std::memcpy(&d, &word, sizeof d);
            return d;
        }
        const uint32_t single = static_cast<uint32_t>(word >> 32);
        float f;
        std::memcpy(&f, &single, sizeof f);
        return static_cast<double>(f);
    }

    // The number a short integer, decimal or double element of type `t`
    // holds, written into `v` (INT64, DECIMAL or DOUBLE, owning nothing);
    // false, `v` untouched, for any other element or length. `v` is a
    // Variable, or a plain record with the same fields where a value is
    // only looked at before a Variable is made of it.
    template <typename Number>
    [[gnu::always_inline]] static bool number(ListType t, const unsigned char* p, unsigned n, size_t back, Number& v) {
        switch (t) {
            case ITEM_POSINT:
            case ITEM_NEGINT:
                if (n > 8) return false;
                v.m_iData = integer(p, n, t == ITEM_NEGINT, back);
                v.m_iType = Variable::INT64;
                break;
            case ITEM_POSNUM:
            case ITEM_NEGNUM:
                if (n < 1 || n > 9) return false;
                v.m_iData = integer(p + 1, n - 1, t == ITEM_NEGNUM, back + 1);
                v.m_iScale = static_cast<int8_t>(p[0]);
                v.m_iType = Variable::DECIMAL;
                break;
            case ITEM_DOUBLE:
            case ITEM_COMPACT_DOUBLE:
                if (n > 8) return false;
                v.m_dData = real(p, n, t, back);
                v.m_iType = Variable::DOUBLE;
                break;
            default:
                return false;
        }
        v.m_iLength = 0;
        return true;
    }

    // The fields of a number number() writes, when no Variable is wanted
    // yet.
    struct Number {
        Variable::Type m_iType = Variable::NONE;
        uint64_t m_iLength = 0;
        int m_iScale = 0;
        union {
            int64_t m_iData = 0;
            double m_dData;
        };
    };

    // The length of a text element's `n` bytes as text: the server sends the
    // SQL empty string as the one byte 0.
    static size_t textLength(const unsigned char* p, unsigned n) { return n == 1 && p[0] == 0 ? 0 : n; }
};

}  // namespace pantu

#endif
