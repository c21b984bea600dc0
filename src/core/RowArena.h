// RowArena — the large shared blocks ("pages") the rows of one fetch are made in.
//
// A fetch of a million rows made one allocation a row, and the time went to
// the allocator and to the page faults of a heap grown a row at a time. The
// arena hands out the rows' memory from a few large pages instead: the first
// small (a fetchmany of ten rows takes no megabytes), each next one twice as
// large up to s_LARGEST_PAGE. (Huge pages were tried for the largest: on a
// virtual machine their first touch cost more than the small pages saved.)
//
// Each page counts the rows carved from it that are still alive. The host
// may take rows out of their list and keep them, in any thread: a row keeps
// its page alive, and the last row of a page to go frees it. While the arena
// still carves from a page it holds it too, so rows that go early never free
// a page under it; the count is settled once, when the page is retired, so
// making a row costs no atomic operation.
//
// Pages of s_MAPPED_PAGE bytes and more are mapped from the system with their
// memory made present at once: touched a 4 KiB page at a time, the rows'
// memory cost a page fault each, about a third of a large fetch's time.
#ifndef PANTU_CORE_ROWARENA_H
#define PANTU_CORE_ROWARENA_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pantu {

// The header at the start of every page.
struct RowPage {
    std::atomic<uint64_t> rows;  // live rows, plus the arena's hold while it carves
    size_t bytes;                // the whole page, header included
};

class RowArena {
public:
    static constexpr size_t s_FIRST_PAGE = size_t(16) << 10;
    static constexpr size_t s_LARGEST_PAGE = size_t(1) << 20;
    // Room before the first row of a page, keeping the rows 16-byte aligned.
    static constexpr size_t s_PAGE_HEADER = 32;
    static constexpr size_t s_MAPPED_PAGE = size_t(256) << 10;

    // Pages start at `firstPage` bytes (0: each page as large as its one
    // carve needs, for a row made on its own).
    explicit RowArena(size_t firstPage = s_FIRST_PAGE);
    // Retires the current page: it lives on while rows carved from it do.
    ~RowArena();
    RowArena(const RowArena&) = delete;
    RowArena& operator=(const RowArena&) = delete;

    // `bytes` (a multiple of 8) for one row, from the current page or a new
    // one; `page` is the page the row now holds one count of.
    char* carve(size_t bytes, RowPage*& page);
    // The last `bytes` (a multiple of 8) of a carve that ends at `end`,
    // unused: they serve the next carve when nothing was carved since.
    void giveBack(const char* end, size_t bytes);
    // Drops `rows` rows' counts on `page`; the last count frees it.
    static void release(RowPage* page, uint64_t rows);

private:
    void retire();
    static RowPage* newPage(size_t bytes);
    static void freePage(RowPage* page);

    RowPage* m_page = nullptr;
    char* m_next = nullptr;
    size_t m_left = 0;
    uint64_t m_carved = 0;  // rows carved from the current page
    size_t m_nextSize;
};

}  // namespace pantu

#endif
