/*
 * Asks the operating system for the user, host and process names and converts each from UTF-8 to a
 * wide string; each returns an empty string when its lookup fails.
 */
#include "protocol/PlatformInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "convert/TextUtilities.h"

namespace pantu {

namespace {

std::wstring fromUtf8(const std::string& text) {
    std::wstring wide;
    UTF8toUC2wideString(text, wide);
    return wide;
}

}  // namespace

std::wstring PlatformInfo::getUserName() {
    long limit = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; 16384 bytes is used then.
    std::vector<char> buffer(limit > 0 ? static_cast<size_t>(limit) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return L"";
    return fromUtf8(found->pw_name);
}

std::wstring PlatformInfo::getMachineName() {
    char name[65] = {};
    // On ENAMETOOLONG the truncated name in the buffer is still used.
    if (gethostname(name, 64) != 0 && errno != ENAMETOOLONG) return L"";
    name[64] = '\0';  // a name that is too long is cut at 64 bytes
    return fromUtf8(name);
}

std::wstring PlatformInfo::getExecutableName() {
    // One word is read, so the trailing newline is dropped; a name containing a space keeps only
    // its first word.
    std::ifstream comm("/proc/self/comm");
    std::string word;
    if (!(comm >> word)) return L"";
    size_t slash = word.find_last_of("/\\");
    if (slash != std::string::npos) word = word.substr(slash + 1);
    return fromUtf8(word);
}

}  // namespace pantu
