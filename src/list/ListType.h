// The type byte of a list element.
#ifndef PANTU_LIST_LISTTYPE_H
#define PANTU_LIST_LISTTYPE_H

#include <cstdint>

namespace pantu {

enum ListType : uint8_t {
    ITEM_PLACEHOLDER = 0,      // no data, always null
    ITEM_BYTES = 1,            // 8-bit characters or raw bytes
    ITEM_UNICODE = 2,          // UTF-16 code units, little-endian
    ITEM_POSINT = 4,           // non-negative integer, 0-8 bytes
    ITEM_NEGINT = 5,           // negative integer, 0-8 bytes
    ITEM_POSNUM = 6,           // decimal, non-negative mantissa
    ITEM_NEGNUM = 7,           // decimal, negative mantissa
    ITEM_DOUBLE = 8,           // IEEE double (8 bytes) or compacted single
    ITEM_COMPACT_DOUBLE = 9,   // compacted IEEE double
    ITEM_OREF_BYTES = 25,      // 8-bit text of a server object reference
    ITEM_OREF_UNICODE = 26,    // UTF-16 text of a server object reference
    ITEM_UNDEF = 255,          // the one-byte undefined element; never written as a type byte
};

// Added to an argument's type byte when the server must treat it as passed by reference.
constexpr uint8_t PASS_BY_REFERENCE_MARK = 32;

}  // namespace pantu

#endif
