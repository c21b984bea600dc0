// The catch frame that every exported function with a failure value runs its
// work in: a CoreException or any other standard exception becomes the calling
// thread's last error and the function returns its failure value. A success
// never touches the last error, so the host reads it only after a failure.
#ifndef PANTU_API_CALLFRAME_H
#define PANTU_API_CALLFRAME_H

#include <exception>
#include <utility>

#include "core/CoreException.h"
#include "pantucore.h"

namespace pantu {

// The calling thread's last error, created on first use.
ErrorDescriptor& threadLastError();

void recordError(const CoreException& e);
void recordError(const std::exception& e);

template <typename Result, typename Body>
Result callFrame(Result failure, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const CoreException& e) {
        recordError(e);
    } catch (const std::exception& e) {
        recordError(e);
    }
    return failure;
}

template <typename Body>
void callFrameVoid(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const CoreException& e) {
        recordError(e);
    } catch (const std::exception& e) {
        recordError(e);
    }
}

}  // namespace pantu

#endif
