#include "core/RowBlock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pantu {

namespace {

// The ARRAY small integers of a row made by RowBlock ("RowB") and of a row
// list ("RowL"); arrays made any other way carry 0 there.
constexpr int kRowBlockMark = 0x526F7742;
constexpr int kRowListMark = 0x526F774C;

static_assert(sizeof(Variable) % alignof(Variable*) == 0, "the page pointer follows the row aligned");
static_assert(alignof(Variable) <= alignof(Variable*), "the value Variables follow the item pointers aligned");
static_assert(sizeof(int) == sizeof(VARNLocale) && sizeof(int) == sizeof(MetaType),
              "the small integer is one 32-bit field whatever it holds");
static_assert(sizeof(void*) == sizeof(int64_t) && sizeof(double) == sizeof(int64_t),
              "the payload is one 64-bit field whatever it holds");

// Before a row's item pointers: the row's own place on the page, then the
// page it holds a count of.
constexpr size_t kRowHead = sizeof(Variable) + sizeof(RowPage*);

size_t roundUp8(size_t n) { return (n + 7) & ~size_t(7); }

// The row's own place on its page, just before its page pointer.
Variable* placeOf(const Variable* array) {
    return reinterpret_cast<Variable*>(reinterpret_cast<char*>(array->m_vaData) - kRowHead);
}

RowPage* pageOf(const Variable* array) { return reinterpret_cast<RowPage* const*>(array->m_vaData)[-1]; }

// The value Variables of a row, after its item pointers.
Variable* valuesOf(const Variable* array) { return reinterpret_cast<Variable*>(array->m_vaData + array->m_iLength); }

bool within(const void* p, const void* begin, const void* end) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= reinterpret_cast<uintptr_t>(begin) && at < reinterpret_cast<uintptr_t>(end);
}

// Whether `v` is a row still on its page (not moved out into a Variable of
// its own).
bool inItsBlock(const Variable* v) { return v != nullptr && RowBlock::holds(v) && v == placeOf(v); }

// Frees what the values of a row hold, and any item stored from outside;
// the row's count on its page stays.
void destroyValues(Variable* array) {
    Variable* values = valuesOf(array);
    const uint64_t count = array->m_iLength;
    // One pass: an item is its own value on the page (the common case), a
    // Variable stored from outside, or null; a value moved out owns nothing.
    for (uint64_t i = 0; i < count; ++i) {
        Variable* item = array->m_vaData[i];
        if (item != values + i && !within(item, values, values + count)) delete item;  // stored from outside
        if (values[i].m_bOwnsBuffer) values[i].~Variable();
    }
}

// Moves every field of `from` into `to` (whose own content is dropped without
// being freed); `from` is left NONE, owning nothing.
void moveValue(Variable& from, Variable& to) {
    to.m_iType = from.m_iType;
    to.m_iLength = from.m_iLength;
    to.m_bOwnsBuffer = from.m_bOwnsBuffer;
    std::memcpy(&to.m_iScale, &from.m_iScale, sizeof(int));
    std::memcpy(&to.m_iData, &from.m_iData, sizeof(int64_t));
    from.m_iType = Variable::NONE;
    from.m_iLength = 0;
    from.m_bOwnsBuffer = false;
}

}  // namespace

RowBlock::RowBlock(RowArena& arena, size_t count, size_t textRoom)
    : m_arena(arena), m_row(nullptr), m_text(nullptr), m_textLeft(0) {
    make(count, textRoom);
}

RowBlock::RowBlock(size_t count, size_t textRoom)
    : m_ownArena(std::make_unique<RowArena>(0)), m_arena(*m_ownArena), m_row(nullptr), m_text(nullptr), m_textLeft(0) {
    make(count, textRoom);
}

void RowBlock::make(size_t count, size_t textRoom) {
    const size_t perValue = sizeof(Variable*) + sizeof(Variable);
    if (textRoom > SIZE_MAX / 4 || count > (SIZE_MAX / 4 - textRoom) / perValue) throw std::bad_array_new_length();
    RowPage* page = nullptr;
    char* block = m_arena.carve(kRowHead + count * perValue + roundUp8(textRoom), page);
    *reinterpret_cast<RowPage**>(block + sizeof(Variable)) = page;
    Variable** items = reinterpret_cast<Variable**>(block + kRowHead);
    Variable* values = reinterpret_cast<Variable*>(items + count);
    for (size_t i = 0; i < count; ++i) items[i] = new (values + i) Variable(Variable::NONE);
    m_text = reinterpret_cast<char*>(values + count);
    m_textLeft = textRoom;
    m_row = new (block) Variable(Variable::ARRAY);
    m_row->m_iLength = count;
    m_row->m_vaData = items;
    m_row->m_iScale = kRowBlockMark;
    m_row->m_bOwnsBuffer = true;
}

RowBlock::~RowBlock() {
    if (m_row != nullptr) discard(m_row);
}

char* RowBlock::takeText(size_t length) {
    if (length > m_textLeft) return nullptr;
    char* text = m_text;
    m_text += length;
    m_textLeft -= length;
    return text;
}

void RowBlock::adopt(size_t index, Variable* made) const {
    if (made == nullptr) {  // no value: a null entry, the page's Variable unused
        m_row->m_vaData[index] = nullptr;
        return;
    }
    moveValue(*made, value(index));
    delete made;
}

Variable* RowBlock::release() {
    Variable* row = m_row;
    m_row = nullptr;
    // The text area's unused whole words (the carve ends with the area).
    const uintptr_t usedEnd = roundUp8(reinterpret_cast<uintptr_t>(m_text));
    const uintptr_t areaEnd = roundUp8(reinterpret_cast<uintptr_t>(m_text) + m_textLeft);
    m_arena.giveBack(reinterpret_cast<char*>(areaEnd), areaEnd - usedEnd);
    m_textLeft = 0;
    return row;
}

// A row list's entries come from std::malloc (see destroyRows): a fetch
// gathers them in a block it grows with std::realloc, which moves the pages
// of a large block instead of copying them.
Variable* RowBlock::newRowList(size_t count) {
    if (count > SIZE_MAX / sizeof(Variable*)) throw std::bad_array_new_length();
    auto* entries = static_cast<Variable**>(std::calloc(count == 0 ? 1 : count, sizeof(Variable*)));
    if (entries == nullptr) throw std::bad_alloc();
    try {
        return newRowList(entries, count);
    } catch (...) {
        std::free(entries);
        throw;
    }
}

Variable* RowBlock::newRowList(Variable** entries, size_t count) {
    Variable* list = new Variable(Variable::ARRAY);
    list->m_iLength = count;
    list->m_vaData = entries;
    list->m_bOwnsBuffer = true;
    list->m_iScale = kRowListMark;
    return list;
}

void RowBlock::discard(Variable* row) {
    if (inItsBlock(row)) destroy(row);  // the row's place on its page goes with its count
    else delete row;
}

bool RowBlock::holds(const Variable* array) {
    return array->m_iType == Variable::ARRAY && array->m_iScale == kRowBlockMark && array->m_vaData != nullptr;
}

void RowBlock::destroy(Variable* array) {
    destroyValues(array);
    RowPage* page = pageOf(array);
    array->m_vaData = nullptr;
    RowArena::release(page, 1);
}

Variable* RowBlock::exchange(Variable* array, size_t index, Variable* fresh) {
    Variable* values = valuesOf(array);
    Variable* previous = array->m_vaData[index];
    if (!within(previous, values, values + array->m_iLength)) {
        array->m_vaData[index] = fresh;
        return previous;
    }
    // The caller deletes what it gets back and may keep it past the row: it
    // gets a Variable of its own, owning a copy of any text it borrowed (the
    // block's text area, or a reply buffer when elements are borrowed).
    Variable* moved = new Variable(Variable::NONE);
    moveValue(*previous, *moved);
    try {
        moved->persist();
    } catch (...) {
        moveValue(*moved, *previous);
        delete moved;
        throw;
    }
    array->m_vaData[index] = fresh;
    return moved;
}

bool RowBlock::holdsRows(const Variable* array) {
    return array->m_iType == Variable::ARRAY && array->m_iScale == kRowListMark && array->m_vaData != nullptr;
}

void RowBlock::destroyRows(Variable* array) {
    // Neighbouring rows share a page: its count drops once for all of them.
    RowPage* page = nullptr;
    uint64_t rows = 0;
    for (uint64_t i = 0; i < array->m_iLength; ++i) {
        Variable* row = array->m_vaData[i];
        if (!inItsBlock(row)) {
            delete row;  // moved out of its page, or stored from outside
            continue;
        }
        destroyValues(row);
        RowPage* its = pageOf(row);
        if (its != page) {
            if (page != nullptr) RowArena::release(page, rows);
            page = its;
            rows = 0;
        }
        ++rows;
    }
    if (page != nullptr) RowArena::release(page, rows);
    std::free(array->m_vaData);
    array->m_vaData = nullptr;
}

Variable* RowBlock::exchangeRow(Variable* array, size_t index, Variable* fresh) {
    Variable* previous = array->m_vaData[index];
    if (inItsBlock(previous)) {
        // The caller deletes what it gets back: a row of its own, whose
        // deletion gives up its count on the page. The row's place on the
        // page stays unused.
        Variable* moved = new Variable(Variable::NONE);
        moveValue(*previous, *moved);
        previous = moved;
    }
    array->m_vaData[index] = fresh;
    return previous;
}

}  // namespace pantu
