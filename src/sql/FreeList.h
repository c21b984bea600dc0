// FreeList — a per-thread list of freed blocks of one fixed size, so that the
// many small objects of a statement (tokens and their list nodes) are not
// each a trip through the general allocator. Blocks freed on another thread
// simply join that thread's list. Sanitizer builds bypass it, so that a use
// after free is still reported.
#ifndef PANTU_SQL_FREELIST_H
#define PANTU_SQL_FREELIST_H

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define PANTU_FREELIST_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PANTU_FREELIST_BYPASS 1
#endif
#endif

namespace pantu {

template <size_t BlockSize>
class FreeList {
public:
    FreeList() = default;
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;
    ~FreeList() {
        s_gone = true;  // later frees on this thread bypass the list
        while (m_head != nullptr) {
            Node* next = m_head->next;
            ::operator delete(m_head);
            m_head = next;
        }
    }

    static void* allocate(size_t size) {
#ifndef PANTU_FREELIST_BYPASS
        if (size == BlockSize && !s_gone) {
            FreeList& list = local();
            if (list.m_head != nullptr) {
                Node* block = list.m_head;
                list.m_head = block->next;
                --list.m_count;
                return block;
            }
        }
#endif
        return ::operator new(size < sizeof(Node) ? sizeof(Node) : size);
    }

    static void release(void* block, size_t size) {
        if (block == nullptr) return;
#ifndef PANTU_FREELIST_BYPASS
        if (size == BlockSize && !s_gone && local().m_count < s_limit) {
            FreeList& list = local();
            list.m_head = new (block) Node{list.m_head};
            ++list.m_count;
            return;
        }
#else
        (void)size;
#endif
        ::operator delete(block);
    }

private:
    struct Node {
        Node* next;
    };
    // Enough for a long statement; beyond it blocks go back to the allocator.
    static constexpr size_t s_limit = 1 << 16;
    // Trivially destructible, so still readable while the thread's other
    // thread-local objects are being destroyed.
    static inline thread_local bool s_gone = false;

    static FreeList& local() {
        thread_local FreeList list;
        return list;
    }

    Node* m_head = nullptr;
    size_t m_count = 0;
};

}  // namespace pantu

#endif
