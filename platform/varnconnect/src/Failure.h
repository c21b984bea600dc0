// Failure - an error code and its text, as the library reports them.
#ifndef VARNCONNECT_FAILURE_H
#define VARNCONNECT_FAILURE_H

#include <cerrno>
#include <cstring>
#include <string>

#include "varnconnect.h"

namespace varnconnect {

struct Failure {
    int code = VARNCONNECT_OK;
    std::string text;

    bool failed() const { return code != VARNCONNECT_OK || !text.empty(); }

    static Failure none() { return Failure{}; }
    static Failure system(int error) {
        return Failure{VARNCONNECT_ERROR_SYSTEM + error, std::strerror(error)};
    }
    static Failure timeout() { return Failure{VARNCONNECT_ERROR_TIMEOUT, "Timeout"}; }
    static Failure of(int code, std::string text) { return Failure{code, std::move(text)}; }
};

}  // namespace varnconnect

#endif
