#include "Extension.h"

namespace pantu_py {

HandleLock::HandleLock(bool reentrant) : m_lock(PyThread_allocate_lock()), m_reentrant(reentrant) {}

HandleLock::~HandleLock() {
    if (m_lock) PyThread_free_lock(m_lock);
}

bool HandleLock::acquire() {
    if (m_lock == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    const unsigned long me = PyThread_get_thread_ident();
    if (m_owner.load() == me) {
        if (m_reentrant) {
            ++m_depth;  // host code called back while this thread waits on the handle
            return true;
        }
        // Python code run inside one of this handle's calls (a value's own
        // conversion, say) calls the handle again: waiting for the lock would
        // wait for ourselves forever.
        raiseNamed("ProgrammingError", "the cursor is already running a call in this thread");
        return false;
    }
    if (!PyThread_acquire_lock(m_lock, NOWAIT_LOCK)) {
        // Another thread drives this handle: wait for it without holding the GIL.
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(m_lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
    m_owner.store(me);
    m_depth = 1;
    return true;
}

void HandleLock::release() {
    if (--m_depth > 0) return;
    m_owner.store(0);
    PyThread_release_lock(m_lock);
}

}  // namespace pantu_py
