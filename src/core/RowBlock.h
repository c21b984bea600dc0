// RowBlock — a fetched row made in place, on a page shared with the other
// rows of its fetch (see RowArena).
//
// A row handed out by fetchall or fetchmany is an ARRAY Variable of its
// values. Made one Variable and one text buffer at a time, a row of five
// values cost about ten allocations; a RowBlock puts the row itself, its
// page, its item pointers, its value Variables and a text area for short
// text side by side on a page of the fetch's arena:
//
//   [ row ARRAY | page | item pointers (n) | value Variables (n) | text area ]
//
// The row's m_vaData points at the item pointers, and the ARRAY's otherwise
// unused small integer (m_iScale) marks it, so that the library's own code
// frees it correctly:
// - destroying the row destroys the values held on the page in place,
//   deletes any item that was stored from outside, and gives up the row's
//   count on its page;
// - set_array_item() on the row hands back a value of the page moved into a
//   Variable of its own, owning a copy of any text it borrowed, so the caller
//   may delete it and keep it after the row is gone.
// A value's text in the text area is not owned by the value (owns_buffer()
// is false) but lives as long as the row; text that does not fit in the area
// gets a buffer of its own, as in any other Variable.
//
// A row that sits on its page cannot be deleted as a Variable of its own, so
// it only ever reaches the host inside a row list (newRowList(), marked the
// same way): deleting the list destroys such rows in place, and
// set_array_item() on the list hands a row back moved into a Variable of its
// own, which keeps the page alive until it is deleted. Everything else
// (clones, equality, conversions, reading the items) sees ordinary ARRAYs.
#ifndef PANTU_CORE_ROWBLOCK_H
#define PANTU_CORE_ROWBLOCK_H

#include <cstddef>
#include <memory>

#include "core/RowArena.h"
#include "pantucore.h"

namespace pantu {

class RowBlock {
public:
    // A row of `count` NONE values with `textRoom` bytes for short text, on
    // the arena's current page.
    RowBlock(RowArena& arena, size_t count, size_t textRoom);
    // The same on a page of its own.
    RowBlock(size_t count, size_t textRoom);
    // Frees the row unless release() handed it over.
    ~RowBlock();
    RowBlock(const RowBlock&) = delete;
    RowBlock& operator=(const RowBlock&) = delete;

    // The value at `index` (< count), NONE until filled; it belongs to the row.
    Variable& value(size_t index) const { return *m_row->m_vaData[index]; }
    // `length` bytes of the text area, or null when too few are left.
    char* takeText(size_t length);
    // Where the next takeText() starts, when `length` bytes are left there
    // (null otherwise): text written there in place is then taken.
    char* freeText(size_t length) const { return length <= m_textLeft ? m_text : nullptr; }
    // Fills value(index) with a Variable made elsewhere, which is deleted (a
    // null one leaves a null entry).
    void adopt(size_t index, Variable* made) const;
    // The finished row, now the caller's: to be stored in a row list, or
    // freed with discard(). The text area it did not use goes back to the arena.
    Variable* release();

    // An ARRAY of `count` null entries for rows made here (and any other
    // Variable the host stores in it).
    static Variable* newRowList(size_t count);
    // A row list whose `count` entries are `entries`, allocated with
    // std::malloc or std::realloc and now the list's (left to the caller
    // when making the list fails).
    static Variable* newRowList(Variable** entries, size_t count);
    // Frees a row release() handed out that went into no row list.
    static void discard(Variable* row);

    // Whether `array` is a row made here (on its page or moved out of it).
    static bool holds(const Variable* array);
    // Frees what such a row holds (the destructor of a row moved out of its
    // page calls this).
    static void destroy(Variable* array);
    // Stores `fresh` at `index` of such a row and hands back the previous
    // item, moved out of the page when it lived there.
    static Variable* exchange(Variable* array, size_t index, Variable* fresh);

    // Whether `array` is a row list.
    static bool holdsRows(const Variable* array);
    // Frees a row list's rows and entries (its destructor calls this).
    static void destroyRows(Variable* array);
    // Stores `fresh` at `index` of a row list and hands back the previous
    // row, moved out of its page when it lived there.
    static Variable* exchangeRow(Variable* array, size_t index, Variable* fresh);

private:
    void make(size_t count, size_t textRoom);

    // The page of a row made on its own (none for a row of a fetch, which
    // makes many: they are not to pay for an arena each).
    std::unique_ptr<RowArena> m_ownArena;
    RowArena& m_arena;
    Variable* m_row;
    char* m_text;       // the next free byte of the text area
    size_t m_textLeft;  // bytes left in the text area
};

}  // namespace pantu

#endif
