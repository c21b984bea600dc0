// LogFileStream - the protocol trace log: every message sent and received,
// with a hex dump of header and body, plus free-text entries, in a fixed text
// format. When no file is open every entry point returns at once.
#ifndef PANTU_PROTOCOL_LOGFILESTREAM_H
#define PANTU_PROTOCOL_LOGFILESTREAM_H

#include <cstdio>
#include <atomic>
#include <mutex>
#include <string>

namespace pantu {

enum LogType : int {
    RECEIVED = 0,
    SENT = 1,
    ACTION = 2,
};

class LogFileStream {
public:
    static constexpr size_t s_N_BYTES_PER_DUMP_LINE = 16;
    static constexpr size_t s_HEADER_SIZE = 14;

    LogFileStream() = default;
    LogFileStream(const LogFileStream&) = delete;
    LogFileStream& operator=(const LogFileStream&) = delete;
    ~LogFileStream();

    // "" or "-..." traces nothing; "+name" truncates name; "name" appends.
    // A file that cannot be opened leaves tracing off, silently.
    void createLogFile(const std::wstring& fileName);
    void setLogFile(const std::wstring& fileName);
    void closeLogFile();
    bool isOpen();

    void logStart();
    void logInfo(LogType type, const wchar_t* jobNumber, const void* deviceID);
    // Head line, then the 14 header bytes as a labelled dump.
    void logHeader(const unsigned char* header, LogType type, const wchar_t* jobNumber, const void* deviceID);
    // The body as a labelled dump; a null message writes nothing.
    void logMessage(const unsigned char* message, size_t blen);
    void logBuffer(const unsigned char* dumpbuf, size_t length);
    // Free text: `message` first (when not null), then `text`.
    void log(const char* text, const char* message = nullptr);
    void log(const wchar_t* text, const wchar_t* message = nullptr);
    void logError(const wchar_t* errorMessage);

    // Local time as "%m/%d-%H:%M:%S" followed by ":" and the milliseconds
    // (three digits); returns `buffer`.
    static char* getMilliSecTime(char* buffer, size_t length);

    // Pure formatting, used by the entry points above.
    static std::wstring formatDump(const unsigned char* data, size_t length);
    static const wchar_t* label(LogType type);

private:
    // Writes `ss` to the file as one entry and empties it. Lock held.
    void flushss();
    void dumpLocked(const wchar_t* title, const unsigned char* data, size_t length);

    FILE* m_pLogFile = nullptr;
    // Whether m_pLogFile is set, read without the lock: every message of
    // every connection asks, and almost always no file is open.
    std::atomic<bool> m_open{false};
    // The entry being assembled.
    std::wstring ss;
    std::mutex m_lock_fs;
};

}  // namespace pantu

#endif
