// RowBlock — a fetched row made with one allocation besides the row itself.
//
// A row handed out by fetchall or fetchmany is an ARRAY Variable of its
// values. Made one Variable and one text buffer at a time, a row of five
// values cost about ten allocations; a RowBlock puts the row's item
// pointers, its value Variables and a text area for short text in one
// block:
//
//   [ item pointers (n) | value Variables (n) | text area ]
//
// The row's m_vaData points at the start of the block, and the ARRAY's
// otherwise unused small integer (m_iScale) marks it, so that the library's
// own code frees it correctly:
// - deleting the row destroys the values held in the block in place, deletes
//   any item that was stored from outside, and frees the block once;
// - set_array_item() on the row hands back a value of the block moved into a
//   Variable of its own, owning a copy of any text it borrowed, so the caller
//   may delete it and keep it after the row is gone.
// A value's text in the text area is not owned by the value (owns_buffer()
// is false) but lives as long as the row; text that does not fit in the area
// gets a buffer of its own, as in any other Variable. Everything else (clones,
// equality, conversions, reading the items) sees an ordinary ARRAY.
#ifndef PANTU_CORE_ROWBLOCK_H
#define PANTU_CORE_ROWBLOCK_H

#include <cstddef>

#include "pantucore.h"

namespace pantu {

class RowBlock {
public:
    // A row of `count` NONE values with `textRoom` bytes for short text.
    RowBlock(size_t count, size_t textRoom);
    // Deletes the row unless release() handed it over.
    ~RowBlock();
    RowBlock(const RowBlock&) = delete;
    RowBlock& operator=(const RowBlock&) = delete;

    // The value at `index` (< count), NONE until filled; it belongs to the row.
    Variable& value(size_t index) const { return *m_row->m_vaData[index]; }
    // `length` bytes of the text area, or null when too few are left.
    char* takeText(size_t length);
    // Fills value(index) with a Variable made elsewhere, which is deleted.
    void adopt(size_t index, Variable* made) const;
    // The finished row, now the caller's.
    Variable* release();

    // Whether `array` is a row made here.
    static bool holds(const Variable* array);
    // Frees what such a row holds (the row's destructor calls this).
    static void destroy(Variable* array);
    // Stores `fresh` at `index` of such a row and hands back the previous
    // item, moved out of the block when it lived there.
    static Variable* exchange(Variable* array, size_t index, Variable* fresh);

private:
    Variable* m_row;
    char* m_text;      // the next free byte of the text area
    size_t m_textLeft;  // bytes left in the text area
};

}  // namespace pantu

#endif
