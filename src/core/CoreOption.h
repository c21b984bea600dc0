// Process-wide options set by the host. Plain values: the host sets them
// before it starts threads that read them.
#ifndef PANTU_CORE_COREOPTION_H
#define PANTU_CORE_COREOPTION_H

#include <atomic>
#include <cstddef>

namespace pantu {

class CoreOption {
public:
    // Decoded text comes out as UTF-16 (UCHARS) instead of wide (WCHARS).
    static bool get_CHAR16_OUT() { return bool_CHAR16_OUT; }
    static void set_CHAR16_OUT(bool new_value) { bool_CHAR16_OUT = new_value; }
    // Byte strings and lists read out of a list buffer borrow the buffer.
    static bool get_BORROW_BUFFER_ELEMENTS() { return bool_BORROW_BUFFER_ELEMENTS; }
    static void set_BORROW_BUFFER_ELEMENTS(bool new_value) { bool_BORROW_BUFFER_ELEMENTS = new_value; }

    // Server-prepared statements each connection keeps (0: none).
    static constexpr size_t s_DEFAULT_PREPARED_CACHE_SIZE = 1000;
    static size_t get_PREPARED_CACHE_SIZE() { return size_PREPARED_CACHE.load(std::memory_order_relaxed); }
    static void set_PREPARED_CACHE_SIZE(size_t n) { size_PREPARED_CACHE.store(n, std::memory_order_relaxed); }

private:
    static inline std::atomic<size_t> size_PREPARED_CACHE{s_DEFAULT_PREPARED_CACHE_SIZE};
    static inline bool bool_CHAR16_OUT = false;
    static inline bool bool_BORROW_BUFFER_ELEMENTS = false;
};

}  // namespace pantu

#endif
