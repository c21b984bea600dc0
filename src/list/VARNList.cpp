#include "list/VARNList.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "list/DBList.h"

namespace pantu {

namespace {

unsigned char* allocateBytes(size_t n, bool zeroed) {
    void* p = zeroed ? std::calloc(n ? n : 1, 1) : std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<unsigned char*>(p);
}

// Nested lists deeper than this are displayed as their text: a crafted
// buffer could otherwise nest once per two bytes and exhaust the stack.
constexpr int kMaxDisplayDepth = 32;

void encodeVariable(const VARNList& list, const Variable* value, unsigned char* buffer, int& offset) {
    if (value == nullptr || value->is_none()) {
        DBList::setUndefined(buffer, offset);  // "no value" is the undefined element, not a null
        return;
    }
    DBList::set(buffer, offset, value, list.getCharSet(), list.isCompactDoubleEnabled());
}

void encodeNull(const VARNList&, const Variable*, unsigned char* buffer, int& offset) {
    DBList::setNull(buffer, offset);
}

void encodeEmpty(const VARNList&, const Variable*, unsigned char* buffer, int& offset) {
    DBList::setEmpty(buffer, offset);
}

void encodeUndefined(const VARNList&, const Variable*, unsigned char* buffer, int& offset) {
    DBList::setUndefined(buffer, offset);
}

size_t roomFor(const Variable* value) {
    return (value == nullptr || value->is_none()) ? 1 : DBList::estimateSize(value);
}

}  // namespace

void VARNList::FreeBytes::operator()(unsigned char* p) const { std::free(p); }

VARNList::VARNList(VARNLocale locale, bool compactDouble)
    : m_item(std::make_unique<ListItem>(nullptr, 0)), m_locale(locale), m_compactDouble(compactDouble) {
    m_offsetList.reserve(m_allocatedSize);
}

VARNList::VARNList(const unsigned char* buffer, size_t bufferLen, VARNLocale locale, bool compactDouble)
    : VARNList(locale, compactDouble) {
    if (buffer == nullptr || bufferLen == 0) return;
    if (bufferLen > static_cast<size_t>(INT_MAX)) throw CoreException(ERROR_LARGE_ARG);
    // Index first, straight off the caller's bytes: nothing is copied for a
    // buffer that turns out not to be a list.
    std::vector<int> offsets;
    offsets.reserve(m_allocatedSize);
    indexElements(buffer, 0, bufferLen, 0, offsets);
    m_buffer.reset(allocateBytes(bufferLen, false));
    std::memcpy(m_buffer.get(), buffer, bufferLen);
    m_BucketSize = bufferLen;
    m_listSize = bufferLen;
    m_offsetList = std::move(offsets);
    m_lastIndex = static_cast<int>(m_offsetList.size());
    m_item->resetBuffer(m_buffer.get(), m_listSize);
}

VARNList::VARNList(const VARNList& other)
    : CoreObject(),
      m_offsetList(other.m_offsetList),
      m_item(std::make_unique<ListItem>(*other.m_item)),
      m_allocatedSize(other.m_allocatedSize),
      m_BucketSize(other.m_listSize),
      m_listSize(other.m_listSize),
      m_lastIndex(other.m_lastIndex),
      m_currentIndex(other.m_currentIndex),
      m_locale(other.m_locale),
      m_compactDouble(other.m_compactDouble) {
    if (other.m_buffer) {
        m_buffer.reset(allocateBytes(m_listSize, false));
        if (m_listSize) std::memcpy(m_buffer.get(), other.m_buffer.get(), m_listSize);
    } else {
        m_BucketSize = m_initialBucketSize;
    }
    m_item->resetBuffer(m_buffer.get(), m_listSize);
    m_item->setNextOffset(other.m_item->getNextOffset());
}

VARNList::~VARNList() = default;

unsigned char* VARNList::getBuffer() const {
    if (!m_buffer) return nullptr;
    auto* copy = new unsigned char[m_listSize ? m_listSize : 1];
    if (m_listSize) std::memcpy(copy, m_buffer.get(), m_listSize);
    return copy;
}

bool VARNList::equals(const VARNList* other) const {
    if (other == nullptr) return false;
    if (count() != other->count() || m_listSize != other->m_listSize) return false;
    return m_listSize == 0 || std::memcmp(m_buffer.get(), other->m_buffer.get(), m_listSize) == 0;
}

// ---- room and indexing ---------------------------------------------------------------

void VARNList::ensureRoom(size_t n) {
    if (n > static_cast<size_t>(INT_MAX) - m_listSize) {
        throw CoreException(ERROR_LARGE_ARG, "list of more than " + std::to_string(INT_MAX) + " bytes");
    }
    const uint64_t needed = m_listSize + n;
    if (m_buffer && needed <= m_BucketSize) return;
    uint64_t capacity = m_BucketSize ? m_BucketSize : 1;
    while (capacity < needed) capacity *= 2;
    void* grown = std::realloc(m_buffer.get(), capacity);
    if (grown == nullptr) throw std::bad_alloc();  // the old buffer is still ours
    (void)m_buffer.release();
    m_buffer.reset(static_cast<unsigned char*>(grown));
    m_BucketSize = capacity;
    m_item->resetBuffer(m_buffer.get(), m_listSize);
}

void VARNList::ensureScratch(size_t n) {
    if (m_ptempBuffer && n <= m_tempSize) return;
    size_t capacity = m_tempSize ? m_tempSize : 64;
    while (capacity < n) capacity *= 2;
    m_ptempBuffer.reset(new unsigned char[capacity]);
    m_tempSize = capacity;
}

namespace {

// Below this many bytes a list is indexed in one pass.
constexpr size_t kSplitIndexingFrom = 16384;

// The offset after a medium or long element at `o`, or 0 when there is
// none inside `to` (the same checks as the full decoder, without throwing).
__attribute__((noinline)) size_t longStep(const unsigned char* bytes, size_t o, size_t to) {
    if (to - o < 3) return 0;
    uint64_t length = bytes[o + 1] | (static_cast<uint64_t>(bytes[o + 2]) << 8);
    size_t typeAt = o + 3;
    if (length == 0) {
        if (to - o < 7) return 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | bytes[o + 3 + static_cast<size_t>(i)];
        typeAt = o + 7;
        if (length == 0) return 0;
    }
    return length <= to - typeAt ? typeAt + static_cast<size_t>(length) : 0;
}

// The offset after the element at `o` (< `to`), or 0 when it does not fit
// (0 is never the offset after an element).
inline size_t step(const unsigned char* bytes, size_t o, size_t to) {
    const unsigned a = bytes[o];
    if (a >= 2) return a <= to - o ? o + a : 0;
    return a == 1 ? o + 1 : longStep(bytes, o, to);
}

}  // namespace

// One pass with every check; the element at `o` must be a real start.
size_t VARNList::indexFrom(const unsigned char* bytes, size_t o, size_t to, int base, std::vector<int>& out,
                           const int* guess, size_t guessCount, size_t guessEnd) {
    size_t j = 0;
    while (o < to) {
        if (guess != nullptr) {
            // Once this walk lands on a start the guessed run also found,
            // the rest of that run is the same walk: take it as it is.
            while (j < guessCount && static_cast<size_t>(guess[j] - base) < o) ++j;
            if (j == guessCount) return o;  // it never will: continue from here
            if (static_cast<size_t>(guess[j] - base) == o) {
                out.insert(out.end(), guess + j, guess + guessCount);
                return guessEnd;
            }
        }
        out.push_back(base + static_cast<int>(o));
        const unsigned a = bytes[o];
        if (a >= 2 && a <= to - o) {  // short form, the common case
            o += a;
        } else if (a == 1) {  // undefined
            ++o;
        } else {  // medium or long form, or an element that does not fit
            const int next = DBList::next(bytes, static_cast<int>(o), to);
            if (next < 0) throw CoreException(ERROR_NOT_LIST);
            o = static_cast<size_t>(next);
        }
    }
    return o;
}

namespace {

// Offsets found by one walk, written through a plain pointer: room is made
// for a batch of steps at a time instead of checked at every step.
struct OffsetRun {
    std::unique_ptr<int[]> data;
    size_t count = 0;
    size_t capacity = 0;

    int* roomFor(size_t n) {
        if (capacity - count < n) {
            const size_t grown = std::max(capacity * 2, count + n);
            std::unique_ptr<int[]> bigger(new int[grown]);
            if (count) std::memcpy(bigger.get(), data.get(), count * sizeof(int));
            data = std::move(bigger);
            capacity = grown;
        }
        return data.get() + count;
    }
};

}  // namespace

void VARNList::indexElements(const unsigned char* bytes, size_t from, size_t to, int base, std::vector<int>& out) {
    const size_t n = to - from;
    if (n < kSplitIndexingFrom) {
        indexFrom(bytes, from, to, base, out, nullptr, 0, 0);
        return;
    }
    // Walking is one dependent load per element. To overlap several walks,
    // the bytes are cut in four parts and each part after the first is
    // walked from its first byte as if an element started there. Such a
    // guessed walk may begin inside an element, so none of it is trusted:
    // the walk from the real start takes a guessed run over only from an
    // offset both reached, where the two walks are the same from then on.
    // A guessed walk that meets bytes that are no element starts again one
    // byte further on.
    const size_t part = n / 4;
    size_t a0 = from, a1 = from + part, a2 = from + 2 * part, a3 = from + 3 * part;
    const size_t l0 = a1, l1 = a2, l2 = a3, l3 = to;
    OffsetRun run[4];
    constexpr size_t kBatch = 256;
    // Room once for rows of small values (about 12 bytes an element); more
    // elements than that grow it.
    for (OffsetRun& r : run) r.roomFor(part / 12 + kBatch);
    bool realWalkStopped = false;
    while (!realWalkStopped && a0 < l0 && a1 < l1 && a2 < l2 && a3 < l3) {
        int* p0 = run[0].roomFor(kBatch);
        int* p1 = run[1].roomFor(kBatch);
        int* p2 = run[2].roomFor(kBatch);
        int* p3 = run[3].roomFor(kBatch);
        int* const s1 = run[1].data.get();
        int* const s2 = run[2].data.get();
        int* const s3 = run[3].data.get();
        for (size_t r = 0; r < kBatch && a0 < l0 && a1 < l1 && a2 < l2 && a3 < l3; ++r) {
            const size_t n0 = step(bytes, a0, to);
            if (n0 == 0) {
                realWalkStopped = true;  // the checked walk decides what it is
                break;
            }
            *p0++ = static_cast<int>(a0);
            a0 = n0;
            const size_t n1 = step(bytes, a1, to);
            const size_t n2 = step(bytes, a2, to);
            const size_t n3 = step(bytes, a3, to);
            if (n1 != 0) {
                *p1++ = static_cast<int>(a1);
                a1 = n1;
            } else {  // not an element: start again one byte on
                p1 = s1;
                ++a1;
            }
            if (n2 != 0) {
                *p2++ = static_cast<int>(a2);
                a2 = n2;
            } else {  // not an element: start again one byte on
                p2 = s2;
                ++a2;
            }
            if (n3 != 0) {
                *p3++ = static_cast<int>(a3);
                a3 = n3;
            } else {  // not an element: start again one byte on
                p3 = s3;
                ++a3;
            }
        }
        run[0].count = static_cast<size_t>(p0 - run[0].data.get());
        run[1].count = static_cast<size_t>(p1 - s1);
        run[2].count = static_cast<size_t>(p2 - s2);
        run[3].count = static_cast<size_t>(p3 - s3);
    }
    // Each walk on to the end of its part.
    size_t at[4] = {a0, a1, a2, a3};
    const size_t limit[4] = {l0, l1, l2, l3};
    for (int k = 0; k < 4; ++k) {
        while (at[k] < limit[k]) {
            const size_t next = step(bytes, at[k], to);
            if (next == 0) {
                if (k == 0) break;
                run[k].count = 0;
                ++at[k];
                continue;
            }
            *run[k].roomFor(1) = static_cast<int>(at[k]);
            ++run[k].count;
            at[k] = next;
        }
    }

    // Offsets are recorded from the start of `bytes`; `base` goes on at the end.
    if (base != 0) {
        for (OffsetRun& r : run) {
            for (size_t i = 0; i < r.count; ++i) r.data[i] += base;
        }
    }

    // The first part started at a real start; join the others to it.
    out.reserve(out.size() + run[0].count + run[1].count + run[2].count + run[3].count + 1);
    out.insert(out.end(), run[0].data.get(), run[0].data.get() + run[0].count);
    size_t o = at[0];
    for (int k = 1; k < 4; ++k) o = indexFrom(bytes, o, to, base, out, run[k].data.get(), run[k].count, at[k]);
    indexFrom(bytes, o, to, base, out, nullptr, 0, 0);
}

// ---- writing -----------------------------------------------------------------------------

void VARNList::append(const Variable* value, size_t room, Encoder encode) {
    ensureRoom(room);
    const size_t start = m_listSize;
    int end = static_cast<int>(start);
    encode(*this, value, m_buffer.get(), end);  // a failure leaves size and offsets untouched
    if (value != nullptr && value->get_type() == Variable::ARRAY) {
        // An ARRAY writes each of its values as an element of its own.
        std::vector<int> added;
        indexElements(m_buffer.get(), start, static_cast<size_t>(end), 0, added);
        m_offsetList.insert(m_offsetList.begin() + m_lastIndex, added.begin(), added.end());
    } else {
        m_offsetList.insert(m_offsetList.begin() + m_lastIndex, static_cast<int>(start));
    }
    m_listSize = static_cast<uint64_t>(end);
    m_lastIndex = static_cast<int>(m_offsetList.size());
    m_item->setListBufferEnd(m_listSize);
}

void VARNList::replace(int index, const Variable* value, size_t room, Encoder encode) {
    // Encode aside first, so a value that cannot be written leaves the list whole.
    if (room > static_cast<size_t>(INT_MAX)) throw CoreException(ERROR_LARGE_ARG);
    ensureScratch(room);
    int written = 0;
    encode(*this, value, m_ptempBuffer.get(), written);
    std::vector<int> added;
    if (value != nullptr && value->get_type() == Variable::ARRAY) {
        indexElements(m_ptempBuffer.get(), 0, static_cast<size_t>(written), 0, added);
    } else {
        added.push_back(0);
    }

    const size_t pos = static_cast<size_t>(index - 1);
    const size_t start = static_cast<size_t>(m_offsetList[pos]);
    const size_t oldEnd = pos + 1 < m_offsetList.size() ? static_cast<size_t>(m_offsetList[pos + 1]) : m_listSize;
    const size_t tail = m_listSize - oldEnd;
    const size_t newEnd = start + static_cast<size_t>(written);
    if (newEnd > oldEnd) ensureRoom(newEnd - oldEnd);
    unsigned char* b = m_buffer.get();
    if (tail && newEnd != oldEnd) std::memmove(b + newEnd, b + oldEnd, tail);
    if (written) std::memcpy(b + start, m_ptempBuffer.get(), static_cast<size_t>(written));

    // Only the tail moves; an element of the same size moves nothing.
    const int shift = static_cast<int>(static_cast<long long>(newEnd) - static_cast<long long>(oldEnd));
    if (shift != 0) {
        for (size_t i = pos + 1; i < m_offsetList.size(); ++i) m_offsetList[i] += shift;
    }
    for (int& offset : added) offset += static_cast<int>(start);
    m_offsetList.erase(m_offsetList.begin() + static_cast<long>(pos));
    m_offsetList.insert(m_offsetList.begin() + static_cast<long>(pos), added.begin(), added.end());
    m_listSize = newEnd + tail;
    m_lastIndex = static_cast<int>(m_offsetList.size());
    m_item->setListBufferEnd(m_listSize);
}

void VARNList::put(int index, const Variable* value, size_t room, Encoder encode) {
    if (index <= 0) throw CoreException(ERROR_WRONG_INDEX, "Index in getItem");
    if (static_cast<size_t>(index) <= count()) {
        replace(index, value, room, encode);
        return;
    }
    while (count() + 1 < static_cast<size_t>(index)) addUndefined();
    append(value, room, encode);
}

void VARNList::add(const Variable* value) { append(value, roomFor(value), encodeVariable); }
void VARNList::set(int index, const Variable* value) { put(index, value, roomFor(value), encodeVariable); }
void VARNList::addNull() { append(nullptr, 2, encodeNull); }
void VARNList::addEmpty() { append(nullptr, 2, encodeEmpty); }
void VARNList::addUndefined() { append(nullptr, 1, encodeUndefined); }
void VARNList::setNull(int index) { put(index, nullptr, 2, encodeNull); }
void VARNList::setEmpty(int index) { put(index, nullptr, 2, encodeEmpty); }
void VARNList::setUndefined(int index) { put(index, nullptr, 1, encodeUndefined); }

bool VARNList::remove(int index) {
    if (index < 1 || static_cast<size_t>(index) > count()) return false;
    const size_t pos = static_cast<size_t>(index - 1);
    const size_t start = static_cast<size_t>(m_offsetList[pos]);
    const size_t end = pos + 1 < m_offsetList.size() ? static_cast<size_t>(m_offsetList[pos + 1]) : m_listSize;
    const size_t tail = m_listSize - end;
    if (tail) std::memmove(m_buffer.get() + start, m_buffer.get() + end, tail);
    const int shift = static_cast<int>(end - start);
    for (size_t i = pos + 1; i < m_offsetList.size(); ++i) m_offsetList[i] -= shift;
    m_offsetList.erase(m_offsetList.begin() + static_cast<long>(pos));
    m_listSize -= end - start;
    m_lastIndex = static_cast<int>(m_offsetList.size());
    m_item->setListBufferEnd(m_listSize);
    return true;
}

void VARNList::clear() {
    m_offsetList.clear();
    m_listSize = 0;
    m_lastIndex = 0;
    m_currentIndex = 0;
    m_BucketSize = m_initialBucketSize;
    m_buffer.reset(allocateBytes(m_BucketSize, true));
    m_item->resetBuffer(m_buffer.get(), 0);
}

// ---- reading -------------------------------------------------------------------------------

void VARNList::checkIndex(int index) const {
    if (index < 1 || static_cast<size_t>(index) > count()) {
        throw CoreException(ERROR_WRONG_INDEX, "Index " + std::to_string(index) + " of a list of " +
                                                   std::to_string(count()) + " elements");
    }
}

Variable* VARNList::get(int index, MetaType type) {
    checkIndex(index);
    m_item->reset(m_listSize);
    m_item->setNextOffset(m_offsetList[static_cast<size_t>(index - 1)]);
    m_item->next();
    m_currentIndex = index - 1;
    Variable* value = DBList::get(type, m_item.get(), m_locale, false);
    // A value handed out must not point into a list that may change under it.
    if (value != nullptr && CoreOption::get_BORROW_BUFFER_ELEMENTS()) value->persist();
    return value;
}

std::wstring VARNList::toString() { return toString(0); }

std::wstring VARNList::toString(int depth) {
    std::wstring out = L"$lb(";
    ListItem item(m_buffer.get(), m_listSize);
    for (size_t i = 0; i < m_offsetList.size(); ++i) {
        if (i) out += L",";
        item.setNextOffset(m_offsetList[i]);
        item.next();
        out += elementText(item, depth);
    }
    return out + L")";
}

std::wstring VARNList::elementText(const ListItem& item, int depth) {
    std::unique_ptr<Variable> value;
    try {
        value.reset(DBList::get(&item, m_locale, false));
    } catch (const CoreException&) {
        return L"(null)";
    }
    if (!value) return L"(null)";
    if (item.isNull()) return L"\"\"";
    if (item.getType() == ITEM_BYTES && depth < kMaxDisplayDepth) {
        try {
            VARNList nested(item.data(), static_cast<size_t>(item.getDataLength()), Unicode, false);
            return nested.toString(depth + 1);
        } catch (const CoreException&) {
            // not a list: the text itself
        }
    }
    return value->toString();
}

}  // namespace pantu
