// Helpers shared by the list tests: literal bytes written as hex text, and
// owning wrappers for results.
#ifndef PANTU_TESTS_LIST_LISTTESTSUPPORT_H
#define PANTU_TESTS_LIST_LISTTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "list/ListWriter.h"
#include "pantucore.h"

namespace listtest {

using Bytes = std::vector<unsigned char>;

// "03 04 01" -> {0x03, 0x04, 0x01}
inline Bytes hex(const std::string& text) {
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0) continue;
        value = value * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<unsigned char>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string show(const Bytes& b) {
    std::string s;
    char part[4];
    for (unsigned char c : b) {
        std::snprintf(part, sizeof part, "%02X ", c);
        s += part;
    }
    return s;
}

// What a writer holds so far.
inline Bytes written(const pantu::ListWriter& w) {
    return Bytes(w.getBuffer(), w.getBuffer() + w.getOffset());
}

using Owned = std::unique_ptr<pantu::Variable>;

// Runs `body` and returns the CoreException it throws (fails the test when none).
inline pantu::CoreException thrown(const std::function<void()>& body) {
    try {
        body();
    } catch (const pantu::CoreException& e) {
        return e;
    }
    ADD_FAILURE() << "no CoreException was thrown";
    return pantu::CoreException();
}

// Restores the process options a test changed.
struct OptionGuard {
    OptionGuard() : char16(pantu::CoreOption::get_CHAR16_OUT()), borrow(pantu::CoreOption::get_BORROW_BUFFER_ELEMENTS()) {}
    ~OptionGuard() {
        pantu::CoreOption::set_CHAR16_OUT(char16);
        pantu::CoreOption::set_BORROW_BUFFER_ELEMENTS(borrow);
    }
    bool char16;
    bool borrow;
};

}  // namespace listtest

#endif
