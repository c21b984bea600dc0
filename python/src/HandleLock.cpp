#include "Extension.h"

namespace pantu_py {

HandleLock::HandleLock() : m_lock(PyThread_allocate_lock()) {}

HandleLock::~HandleLock() {
    if (m_lock) PyThread_free_lock(m_lock);
}

bool HandleLock::acquire() {
    if (m_lock == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    if (PyThread_acquire_lock(m_lock, NOWAIT_LOCK)) return true;
    // Another thread drives this handle: wait for it without holding the GIL.
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(m_lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS
    return true;
}

void HandleLock::release() { PyThread_release_lock(m_lock); }

}  // namespace pantu_py
