/*
 * Writes a session trace file. createLogFile opens it and writes a start banner, and logHeader and
 * logMessage then add a titled hex dump per message. Every writer takes m_lock_fs, builds its text
 * in ss, and flushss writes that text and flushes it at once, so entries from different threads
 * are not interleaved. m_open mirrors whether a file is open, so isOpen can be checked without
 * taking the lock.
 */
#include "protocol/LogFileStream.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <cwchar>

#include "convert/TextUtilities.h"

namespace pantu {

namespace {

const wchar_t kRule[] = L"=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-";
constexpr size_t kPrintableColumn = 76;
const wchar_t kHex[] = L"0123456789ABCDEF";

std::string filePath(const std::wstring& wide) {
    std::string utf8;
    UTF16wideStringtoUTF8(wide, utf8);
    // One trailing NUL is dropped so the path handed to open ends at the last real character.
    if (!utf8.empty() && utf8.back() == '\0') utf8.pop_back();
    return utf8;
}

// Width of the offset column: 4 digits up to 0xFFFE bytes, else the number of
// hexadecimal digits of the length (floor(log16(length)) + 1, computed exactly).
int offsetWidth(size_t length) {
    if (length <= 0xFFFE) return 4;
    int digits = 1;
    // For example, length 0x12345 divides down through 0x1234, 0x123, 0x12 and 0x1, giving 5
    // digits.
    for (size_t v = length; v >= 16; v /= 16) ++digits;
    return digits;
}

void appendHex(std::wstring& out, uint64_t value, int width) {
    wchar_t digits[17];
    // Digits fill from the right, so value 0xAB with width 4 becomes "00AB"; width must not exceed
    // 16, the size of digits.
    for (int i = width - 1; i >= 0; --i, value >>= 4) digits[i] = kHex[value & 0xF];
    out.append(digits, static_cast<size_t>(width));
}

// A wide stream converts through the locale; a character the locale cannot
// encode would end the write there and lose the rest of the entry.
void makeEncodable(std::wstring& text) {
    for (wchar_t& c : text) {
        // ASCII is treated as always encodable and is not tested.
        if (static_cast<uint32_t>(c) < 0x80) continue;
        char bytes[MB_LEN_MAX];
        // A fresh conversion state for each character keeps one failed character from affecting
        // the next.
        std::mbstate_t state{};
        if (std::wcrtomb(bytes, c, &state) == static_cast<size_t>(-1)) c = L'?';
    }
}

// A trace holds every message of a session: it is created readable by its
// owner only, and a name that is a symbolic link is refused rather than
// followed (someone else's link must not make us write over its target).
// The stream is in the process locale's encoding, as files written by
// earlier releases are (glibc never honoured their ", ccs=" mode with its
// blank), so appending keeps them readable.
FILE* openPrivate(const std::string& path, bool truncate) {
    // The 0600 mode applies only when the file is created; an existing file keeps its permissions.
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, truncate ? "w+" : "a+");
    // If fdopen fails, the descriptor is closed so it does not leak.
    if (!file) ::close(fd);
    return file;
}

}  // namespace

LogFileStream::~LogFileStream() { closeLogFile(); }

const wchar_t* LogFileStream::label(LogType type) {
    switch (type) {
        case RECEIVED: return L"Received";
        case SENT: return L"Sent";
        case ACTION: return L"Action";
    }
    // Values outside the three cases also get the "Action" label.
    return L"Action";
}

void LogFileStream::createLogFile(const std::wstring& fileName) {
    // An empty name or one starting with '-' opens nothing and leaves any open file alone; a
    // leading '+' means truncate and is stripped from the path.
    if (fileName.empty() || fileName[0] == L'-') return;
    const bool truncate = fileName[0] == L'+';
    const std::string path = filePath(truncate ? fileName.substr(1) : fileName);
    FILE* file = openPrivate(path, truncate);
    {
        std::lock_guard<std::mutex> lock(m_lock_fs);
        // Re-opening must not leak the file already open.
        if (m_pLogFile) std::fclose(m_pLogFile);
        m_pLogFile = file;
        // The release store pairs with the acquire load in isOpen, so a reader that sees true also
        // sees m_pLogFile set.
        m_open.store(file != nullptr, std::memory_order_release);
        // Pending text meant for the previous file is discarded rather than written to the new
        // one.
        ss.clear();
    }
    // Called after the lock is released because logStart takes the same non-recursive mutex.
    logStart();
}

void LogFileStream::setLogFile(const std::wstring& fileName) {
    // Closing first means a name that opens nothing turns logging off.
    closeLogFile();
    createLogFile(fileName);
}

void LogFileStream::closeLogFile() {
    std::lock_guard<std::mutex> lock(m_lock_fs);
    if (!m_pLogFile) return;
    std::fflush(m_pLogFile);
    std::fclose(m_pLogFile);
    m_pLogFile = nullptr;
    m_open.store(false, std::memory_order_release);
}

bool LogFileStream::isOpen() { return m_open.load(std::memory_order_acquire); }

void LogFileStream::flushss() {
    // Callers must hold m_lock_fs and have checked that m_pLogFile is non-null.
    makeEncodable(ss);
    std::fwprintf(m_pLogFile, L"%ls", ss.c_str());
    std::fflush(m_pLogFile);
    ss.clear();
}

void LogFileStream::logStart() {
    std::lock_guard<std::mutex> lock(m_lock_fs);
    if (!m_pLogFile) return;
    const time_t now = std::time(nullptr);
    char started[64] = "";
    // 64 bytes is more than the 26 that ctime_r writes.
    ctime_r(&now, started);  // ends with its own newline
    ss += L"\n";
    ss += kRule;
    ss += L"\n\tStarted At:\t";
    for (const char* p = started; *p; ++p) ss.push_back(static_cast<unsigned char>(*p));
    ss += L"\n\tPANTUCORE\tCompiled At:\t";
    for (const char* p = __DATE__ " " __TIME__; *p; ++p) ss.push_back(static_cast<unsigned char>(*p));
    ss += L"\n";
    ss += kRule;
    flushss();
}

char* LogFileStream::getMilliSecTime(char* buffer, size_t length) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char seconds[32];
    std::strftime(seconds, sizeof seconds, "%m/%d-%H:%M:%S", &local);
    // Microseconds become milliseconds: tv_usec 123456 prints as ":123".
    std::snprintf(buffer, length, "%s:%03ju", seconds, static_cast<uintmax_t>(now.tv_usec / 1000));
    return buffer;
}

void LogFileStream::logInfo(LogType type, const wchar_t* jobNumber, const void* deviceID) {
    std::lock_guard<std::mutex> lock(m_lock_fs);
    if (!m_pLogFile) return;
    char stamp[64];
    getMilliSecTime(stamp, sizeof stamp);
    ss += L"\n\n";
    ss += label(type);
    ss += L": (";
    for (const char* p = stamp; *p; ++p) ss.push_back(static_cast<unsigned char>(*p));
    ss += L") [ThreadID = ";
    ss += std::to_wstring(static_cast<unsigned long>(::pthread_self()));
    ss += L"]";
    if (jobNumber) {
        ss += L" [JobNumber = ";
        ss += jobNumber;
        ss += L"]";
    }
    if (deviceID) {
        wchar_t pointer[32];
        std::swprintf(pointer, 32, L"0x%" PRIxPTR, reinterpret_cast<uintptr_t>(deviceID));
        ss += L" [DeviceID = ";
        ss += pointer;
        ss += L"]";
    }
    ss += L"\n";
    flushss();
}

std::wstring LogFileStream::formatDump(const unsigned char* data, size_t length) {
    std::wstring out;
    const int width = offsetWidth(length);
    // Reserves roughly one line of printable column plus characters per dump line, so the string
    // seldom reallocates.
    out.reserve((length / s_N_BYTES_PER_DUMP_LINE + 1) * (kPrintableColumn + s_N_BYTES_PER_DUMP_LINE + 1) + 1);
    for (size_t line = 0; line < length; line += s_N_BYTES_PER_DUMP_LINE) {
        const size_t count = std::min(s_N_BYTES_PER_DUMP_LINE, length - line);
        out += L"  ";
        appendHex(out, line, width);
        out += L':';
        for (size_t i = 0; i < count; ++i) {
            out += L"  ";
            appendHex(out, data[line + i], 2);
        }
        // width + 3 counts the two leading spaces and the colon, and each byte adds two spaces and
        // two digits; a line of 8 bytes with width 4 is 39 wide, so 37 spaces pad it to column 76.
        const size_t written = static_cast<size_t>(width) + 3 + 4 * count;
        // A line already at or past the column gets no padding, and its characters follow
        // directly.
        if (written <= kPrintableColumn - 1) out.append(kPrintableColumn - written, L' ');
        for (size_t i = 0; i < count; ++i) {
            const unsigned char b = data[line + i];
            // Only printable ASCII is shown as itself; every other byte shows as '.'.
            out += (b >= 32 && b <= 126) ? static_cast<wchar_t>(b) : L'.';
        }
        out += L'\n';
    }
    out += L'\n';
    return out;
}

void LogFileStream::dumpLocked(const wchar_t* title, const unsigned char* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_lock_fs);
    if (!m_pLogFile) return;
    if (title) ss += title;
    ss += formatDump(data, length);
    flushss();
}

void LogFileStream::logHeader(const unsigned char* header, LogType type, const wchar_t* jobNumber,
                              const void* deviceID) {
    logInfo(type, jobNumber, deviceID);
    // A header dump always covers exactly s_HEADER_SIZE bytes.
    if (header) dumpLocked(L"Header:\n", header, s_HEADER_SIZE);
}

void LogFileStream::logMessage(const unsigned char* message, size_t blen) {
    if (message) dumpLocked(L"Message:\n", message, blen);
}

void LogFileStream::logBuffer(const unsigned char* dumpbuf, size_t length) {
    // A null buffer with a nonzero length writes nothing; with length 0 it writes only the closing
    // blank line.
    if (dumpbuf || length == 0) dumpLocked(nullptr, dumpbuf, dumpbuf ? length : 0);
}

void LogFileStream::log(const char* text, const char* message) {
    std::lock_guard<std::mutex> lock(m_lock_fs);
    if (!m_pLogFile) return;
    // The message goes before the text, so a prefix such as "ERROR: " leads the entry.
    for (const char* p = message; p && *p; ++p) ss.push_back(static_cast<unsigned char>(*p));
    for (const char* p = text; p && *p; ++p) ss.push_back(static_cast<unsigned char>(*p));
    flushss();
}

void LogFileStream::log(const wchar_t* text, const wchar_t* message) {
    std::lock_guard<std::mutex> lock(m_lock_fs);
    if (!m_pLogFile) return;
    // Written straight to the file, but through the same encoding guard.
    std::wstring entry;
    if (message) entry += message;
    if (text) entry += text;
    makeEncodable(entry);
    std::fwprintf(m_pLogFile, L"%ls", entry.c_str());
    std::fflush(m_pLogFile);
}

void LogFileStream::logError(const wchar_t* errorMessage) { log(errorMessage, L"ERROR: "); }

}  // namespace pantu
