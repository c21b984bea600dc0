#include "core/RowArena.h"

#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace pantu {

namespace {

// The arena's hold on the page it carves from: far above any number of rows
// a page can hold, so rows that go early never bring the count to zero.
constexpr uint64_t kCarvingHold = uint64_t(1) << 62;

static_assert(sizeof(RowPage) <= RowArena::s_PAGE_HEADER, "the page header fits before the first row");


}  // namespace

RowArena::RowArena(size_t firstPage) : m_nextSize(firstPage) {}

RowArena::~RowArena() { retire(); }

char* RowArena::carve(size_t bytes, RowPage*& page) {
    if (bytes > m_left || m_page == nullptr) {
        retire();
        if (bytes > SIZE_MAX - s_PAGE_HEADER) throw std::bad_array_new_length();
        size_t size = m_nextSize;
        if (size < s_PAGE_HEADER + bytes) size = s_PAGE_HEADER + bytes;  // a row larger than a page: its own
        m_page = newPage(size);
        m_next = reinterpret_cast<char*>(m_page) + s_PAGE_HEADER;
        m_left = size - s_PAGE_HEADER;
        m_carved = 0;
        if (m_nextSize != 0 && m_nextSize < s_LARGEST_PAGE) m_nextSize *= 2;
    }
    char* at = m_next;
    m_next += bytes;
    m_left -= bytes;
    ++m_carved;
    page = m_page;
    return at;
}

void RowArena::giveBack(const char* end, size_t bytes) {
    if (m_page == nullptr || end != m_next) return;
    m_next -= bytes;
    m_left += bytes;
}

void RowArena::release(RowPage* page, uint64_t rows) {
    if (rows != 0 && page->rows.fetch_sub(rows, std::memory_order_acq_rel) == rows) freePage(page);
}

void RowArena::retire() {
    if (m_page == nullptr) return;
    RowPage* page = m_page;
    m_page = nullptr;
    m_left = 0;
    // The hold becomes the rows carved: what is left counts the live ones.
    release(page, kCarvingHold - m_carved);
}

RowPage* RowArena::newPage(size_t bytes) {
    if (bytes >= s_MAPPED_PAGE) {
        void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        return new (at) RowPage{{kCarvingHold}, bytes};
    }
    return new (::operator new(bytes)) RowPage{{kCarvingHold}, bytes};
}

void RowArena::freePage(RowPage* page) {
    const size_t bytes = page->bytes;
    page->~RowPage();
    if (bytes >= s_MAPPED_PAGE) ::munmap(page, bytes);
    else ::operator delete(page);
}

}  // namespace pantu
