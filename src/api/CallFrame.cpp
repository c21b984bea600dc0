/*
 * Fills the calling thread's last-error record from a caught exception: a CoreException keeps its
 * code, message and sqlcode, others become ERROR_SYSTEM with sqlcode 0.
 */
#include "api/CallFrame.h"

namespace pantu {

ErrorDescriptor& threadLastError() {
    thread_local ErrorDescriptor lastError;
    return lastError;
}

void recordError(const CoreException& e) {
    ErrorDescriptor& last = threadLastError();
    last.errorCode = e.code();
    last.errorMessage = e.wwhat();
    last.sqlcode = e.sqlcode;
}

void recordError(const std::exception& e) {
    ErrorDescriptor& last = threadLastError();
    last.errorCode = ERROR_SYSTEM;
    last.errorMessage = CoreException::widen(e.what());
    last.sqlcode = 0;
}

}  // namespace pantu
