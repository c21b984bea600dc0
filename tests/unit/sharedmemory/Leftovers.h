// Channel segments still visible by name in /dev/shm: a test's way to see
// that neither end left one behind.
#ifndef PANTU_TEST_LEFTOVERS_H
#define PANTU_TEST_LEFTOVERS_H

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

namespace pantu_test {

inline std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    if (DIR* d = ::opendir("/dev/shm")) {
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, "zbusshm.", 8) == 0) found.push_back(e->d_name);
        ::closedir(d);
    }
    return found;
}

}  // namespace pantu_test

#endif
