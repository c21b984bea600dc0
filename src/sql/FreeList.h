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
    FreeList() = delete;

    static void* allocate(size_t size) {
#ifndef PANTU_FREELIST_BYPASS
        State& list = s_state;
        if (size == BlockSize && list.head != nullptr) {
            Node* block = list.head;
            list.head = block->next;
            --list.count;
            return block;
        }
#endif
        return ::operator new(size < sizeof(Node) ? sizeof(Node) : size);
    }

    static void release(void* block, size_t size) {
        if (block == nullptr) return;
#ifndef PANTU_FREELIST_BYPASS
        State& list = s_state;
        if (size == BlockSize && !list.gone && list.count < s_limit) {
            if (!list.enrolled) enroll();
            list.head = new (block) Node{list.head};
            ++list.count;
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
    // Trivially constructed and destroyed, so reaching it costs no guard and
    // it stays readable while the thread's other thread-local objects are
    // being destroyed.
    struct State {
        Node* head;
        size_t count;
        bool enrolled;  // a Drain will empty the list when the thread ends
        bool gone;      // the thread is ending: frees bypass the list
    };
    struct Drain {
        ~Drain() {
            State& list = s_state;
            list.gone = true;
            while (list.head != nullptr) {
                Node* next = list.head->next;
                ::operator delete(list.head);
                list.head = next;
            }
            list.count = 0;
        }
    };
    // Enough for a long statement; beyond it blocks go back to the allocator.
    static constexpr size_t s_limit = 1 << 16;
    static inline thread_local State s_state{};

    static void enroll() {
        thread_local Drain drain;
        (void)drain;
        s_state.enrolled = true;
    }
};

}  // namespace pantu

#endif
