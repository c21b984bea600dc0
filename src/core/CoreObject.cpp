#include "pantucore.h"

#include <atomic>

namespace pantu {

static_assert(std::atomic_ref<int32_t>::required_alignment <= alignof(int32_t),
              "the reference count can be updated atomically in place");

CoreObject::~CoreObject() = default;

// Threads sharing a connection take and drop references on it (cursors,
// native executors, registry entries) at the same time: the count is changed
// atomically, so no increment is lost and exactly one decrement sees zero.
// The member stays a plain integer in the public layout.
void CoreObject::increment_reference_count() {
    std::atomic_ref<int32_t>(m_reference_count).fetch_add(1, std::memory_order_relaxed);
}

void CoreObject::decrement_reference_count() {
    // Release pairs with the acquire below: whatever a thread wrote to the
    // object before dropping its reference is seen by the one that deletes it.
    if (std::atomic_ref<int32_t>(m_reference_count).fetch_sub(1, std::memory_order_acq_rel) <= 1) delete this;
}

}  // namespace pantu
