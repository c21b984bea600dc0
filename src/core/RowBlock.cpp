#include "core/RowBlock.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace pantu {

namespace {

// The ARRAY small integer of a row made by RowBlock ("RowB"); arrays made any
// other way carry 0 there.
constexpr int kRowBlockMark = 0x526F7742;

static_assert(alignof(Variable) <= alignof(Variable*), "the value Variables follow the item pointers aligned");

static_assert(sizeof(int) == sizeof(VARNLocale) && sizeof(int) == sizeof(MetaType),
              "the small integer is one 32-bit field whatever it holds");
static_assert(sizeof(void*) == sizeof(int64_t) && sizeof(double) == sizeof(int64_t),
              "the payload is one 64-bit field whatever it holds");

// The value Variables of a row, after its item pointers.
Variable* valuesOf(const Variable* array) { return reinterpret_cast<Variable*>(array->m_vaData + array->m_iLength); }

bool within(const void* p, const void* begin, const void* end) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= reinterpret_cast<uintptr_t>(begin) && at < reinterpret_cast<uintptr_t>(end);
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

RowBlock::RowBlock(size_t count, size_t textRoom) : m_row(nullptr), m_text(nullptr), m_textLeft(textRoom) {
    if (textRoom > SIZE_MAX / 2 || count > (SIZE_MAX / 2 - textRoom) / (sizeof(Variable*) + sizeof(Variable)))
        throw std::bad_array_new_length();
    char* block = static_cast<char*>(::operator new(count * (sizeof(Variable*) + sizeof(Variable)) + textRoom));
    Variable** items = reinterpret_cast<Variable**>(block);
    Variable* values = reinterpret_cast<Variable*>(items + count);
    for (size_t i = 0; i < count; ++i) items[i] = new (values + i) Variable(Variable::NONE);
    m_text = reinterpret_cast<char*>(values + count);
    try {
        m_row = new Variable(Variable::ARRAY);
    } catch (...) {
        ::operator delete(block);
        throw;
    }
    m_row->m_iLength = count;
    m_row->m_vaData = items;
    m_row->m_iScale = kRowBlockMark;
    m_row->m_bOwnsBuffer = true;
}

RowBlock::~RowBlock() { delete m_row; }

char* RowBlock::takeText(size_t length) {
    if (length > m_textLeft) return nullptr;
    char* text = m_text;
    m_text += length;
    m_textLeft -= length;
    return text;
}

void RowBlock::adopt(size_t index, Variable* made) const {
    moveValue(*made, value(index));
    delete made;
}

Variable* RowBlock::release() {
    Variable* row = m_row;
    m_row = nullptr;
    return row;
}

bool RowBlock::holds(const Variable* array) {
    return array->m_iType == Variable::ARRAY && array->m_iScale == kRowBlockMark && array->m_vaData != nullptr;
}

void RowBlock::destroy(Variable* array) {
    Variable* values = valuesOf(array);
    const uint64_t count = array->m_iLength;
    for (uint64_t i = 0; i < count; ++i) {
        Variable* item = array->m_vaData[i];
        if (!within(item, values, values + count)) delete item;  // stored from outside
    }
    for (uint64_t i = 0; i < count; ++i) values[i].~Variable();
    ::operator delete(array->m_vaData);
    array->m_vaData = nullptr;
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

}  // namespace pantu
