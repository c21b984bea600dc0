/*
 * Decides whether a library file may be loaded and loads it: the file is opened once, checked with
 * fstat, the directory holding it checked with stat, and only then passed to dlopen through
 * /proc/self/fd. refusal and open share refusalOf, which returns the first rule broken as text, or
 * an empty string when none is.
 */
#include "transport/TrustedLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pantu {

namespace {

bool ownedByUsOrRoot(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The reason the opened file `fd`, named `path`, is not trusted, or "".
std::string refusalOf(int fd, const std::string& path) {
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) return path + " is not a regular file";
    if (!ownedByUsOrRoot(file)) return path + " belongs to another user";
    if (writableByOthers(file)) return path + " is writable by group or others";
    const size_t slash = path.rfind('/');
    // The directory is the text before the last slash: "lib/x.so" gives "lib", "/x.so" gives "/",
    // and "x.so" with no slash gives ".".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat holder {};
    if (::stat(dir.c_str(), &holder) != 0 || !S_ISDIR(holder.st_mode)) return dir + " cannot be examined";
    if (!ownedByUsOrRoot(holder)) return dir + " belongs to another user";
    // A sticky directory may be writable by others, since they cannot replace a file they do not
    // own.
    if (writableByOthers(holder) && (holder.st_mode & S_ISVTX) == 0) return dir + " is writable by group or others";
    return {};
}

// Closes the descriptor when the calling function returns on any path, including after dlopen.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string TrustedLibrary::refusal(const std::string& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return path + " cannot be opened";
    return refusalOf(file.fd, path);
}

void* TrustedLibrary::open(const std::string& path, std::string& why) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        why = path + " cannot be opened";
        return nullptr;
    }
    why = refusalOf(file.fd, path);
    if (!why.empty()) return nullptr;
    // Loaded through the descriptor just examined, not by name again.
    const std::string opened = "/proc/self/fd/" + std::to_string(file.fd);
    void* handle = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        why = reason ? reason : path + " cannot be loaded";
    }
    return handle;
}

}  // namespace pantu
