// A new folder for a test's temporary files, in TMPDIR when it is set (the
// test command gives the tests a folder of their own there, and checks that
// it is empty afterwards), else in /tmp. The caller removes it.
#ifndef PANTU_TESTS_TEMPORARYFOLDER_H
#define PANTU_TESTS_TEMPORARYFOLDER_H

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pantu_test {

inline std::string makeTemporaryFolder(const std::string& prefix) {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot create a folder like " + pattern);
    return path.data();
}

}  // namespace pantu_test

#endif
