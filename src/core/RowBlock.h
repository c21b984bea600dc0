// RowBlock — a fetched row made with one allocation.
//
// A row handed out by fetchall or fetchmany is an ARRAY Variable of its
// values. Made one Variable and one text buffer at a time, a row of five
// values cost about ten allocations; a RowBlock puts the row itself, its
// item pointers, its value Variables and a text area for short text in one
// block:
//
//   [ row ARRAY | item pointers (n) | value Variables (n) | text area ]
//
// The row's m_vaData points just after the row, and the ARRAY's otherwise
// unused small integer (m_iScale) marks it, so that the library's own code
// frees it correctly:
// - destroying the row destroys the values held in the block in place,
//   deletes any item that was stored from outside, and frees the block once;
// - set_array_item() on the row hands back a value of the block moved into a
//   Variable of its own, owning a copy of any text it borrowed, so the caller
//   may delete it and keep it after the row is gone.
// A value's text in the text area is not owned by the value (owns_buffer()
// is false) but lives as long as the row; text that does not fit in the area
// gets a buffer of its own, as in any other Variable.
//
// A row that sits in its block cannot be deleted as a Variable of its own, so
// it only ever reaches the host inside a row list (newRowList(), marked the
// same way): deleting the list destroys such rows in place, and
// set_array_item() on the list hands a row back moved into a Variable of its
// own, which deleting frees the block. Everything else (clones, equality,
// conversions, reading the items) sees ordinary ARRAYs.
#ifndef PANTU_CORE_ROWBLOCK_H
#define PANTU_CORE_ROWBLOCK_H

#include <cstddef>

#include "pantucore.h"

namespace pantu {

class RowBlock {
public:
    // A row of `count` NONE values with `textRoom` bytes for short text.
    RowBlock(size_t count, size_t textRoom);
    // Frees the row unless release() handed it over.
    ~RowBlock();
    RowBlock(const RowBlock&) = delete;
    RowBlock& operator=(const RowBlock&) = delete;

    // The value at `index` (< count), NONE until filled; it belongs to the row.
    Variable& value(size_t index) const { return *m_row->m_vaData[index]; }
    // `length` bytes of the text area, or null when too few are left.
    char* takeText(size_t length);
    // Fills value(index) with a Variable made elsewhere, which is deleted (a
    // null one leaves a null entry).
    void adopt(size_t index, Variable* made) const;
    // The finished row, now the caller's: to be stored in a row list, or
    // freed with discard().
    Variable* release();

    // An ARRAY of `count` null entries for rows made here (and any other
    // Variable the host stores in it).
    static Variable* newRowList(size_t count);
    // Frees a row release() handed out that went into no row list.
    static void discard(Variable* row);

    // Whether `array` is a row made here (in its block or moved out of it).
    static bool holds(const Variable* array);
    // Frees what such a row holds (the destructor of a row moved out of its
    // block calls this).
    static void destroy(Variable* array);
    // Stores `fresh` at `index` of such a row and hands back the previous
    // item, moved out of the block when it lived there.
    static Variable* exchange(Variable* array, size_t index, Variable* fresh);

    // Whether `array` is a row list.
    static bool holdsRows(const Variable* array);
    // Frees a row list's rows and entries (its destructor calls this).
    static void destroyRows(Variable* array);
    // Stores `fresh` at `index` of a row list and hands back the previous
    // row, moved out of its block when it lived there.
    static Variable* exchangeRow(Variable* array, size_t index, Variable* fresh);

private:
    Variable* m_row;
    char* m_text;       // the next free byte of the text area
    size_t m_textLeft;  // bytes left in the text area
};

}  // namespace pantu

#endif
