// The protocol trace log, byte for byte: banner, head lines, hex dumps and
// free text, the file-name modes, and entries from several threads.
#include "protocol/LogFileStream.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
// GCC 12 warns, wrongly, about std::function members inside libstdc++'s
// regex engine when optimising; the time stamps are matched with a regex all
// the same.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pantu;

namespace {

// The rule line printed above and below the banner block.
const std::string kRule = "=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-";

// Creates the directory on each call; create_directories does nothing if it already exists.
std::string tempPath(const std::string& name) {
    const std::string dir = std::string(PANTU_BINARY_DIR) + "/temp/protocol-log";
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

// Widens byte by byte, so it is only suitable for ASCII paths.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Reads the whole file in binary mode, so newlines and bytes are compared exactly.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The banner every opened file starts with.
const std::regex kBanner("\n" + kRule +
                         "\n\tStarted At:\t\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n"
                         "\n\tPANTUCORE\tCompiled At:\t\\w{3} [ \\d]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d\n" +
                         kRule);

// A log opened on a fresh file; `body()` is what followed the banner.
class TraceLog : public ::testing::Test {
protected:
    // Each test writes to a file named after itself. The "+" prefix truncates the file, so output
    // from earlier runs never appears.
    void SetUp() override {
        m_path = tempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
        log.createLogFile(L"+" + wide(m_path));
    }
    std::string body() {
        const std::string all = contents(m_path);
        std::smatch banner;
        // match_continuous requires the banner at the very start of the file. If it is missing,
        // the whole file is returned so the later comparison shows it.
        EXPECT_TRUE(std::regex_search(all, banner, kBanner, std::regex_constants::match_continuous)) << all;
        return banner.empty() ? all : all.substr(static_cast<size_t>(banner.length(0)));
    }

    LogFileStream log;
    std::string m_path;
};

}  // namespace

// Each row has 16 bytes: "  0000:" takes 7 columns and the 16 "  XX" cells take 64 more. After 5
// spaces the printable column starts at 76. A short row is padded with spaces to keep that column.
// Bytes 00, 7F and 80 print as '.', while a space prints as itself.
TEST_F(TraceLog, TwentyByteDumpHasTwoLinesWithThePrintableColumnAt76) {
    const unsigned char bytes[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                     'A', 'B', 'C', 'D', 'E', '~', 0x00, 0x7F, 0x80, 0x20};
    log.logBuffer(bytes, sizeof bytes);
    EXPECT_EQ(body(),
              "  0000:  30  31  32  33  34  35  36  37  38  39  41  42  43  44  45  7E     0123456789ABCDE~\n"
              "  0010:  00  7F  80  20                                                     ... \n"
              "\n");
}

TEST_F(TraceLog, EmptyAndSixteenByteDumps) {
    // An empty dump writes only the blank line that ends every dump.
    log.logBuffer(nullptr, 0);
    const unsigned char sixteen[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    log.logBuffer(sixteen, 16);
    EXPECT_EQ(body(),
              "\n"
              "  0000:  61  62  63  64  65  66  67  68  69  6A  6B  6C  6D  6E  6F  70     abcdefghijklmnop\n"
              "\n");
}

// 70000 bytes pass 0xFFFF, so offsets take 5 hex digits. The gap before the printable column
// shrinks to 4 spaces so it still starts at 76. There are 70000/16 = 4375 rows, and the last one
// starts at 4374×16 = 69984 = 0x11160. The extra newline is the blank line that ends the dump.
TEST_F(TraceLog, LargeDumpWidensTheOffsetColumn) {
    const std::vector<unsigned char> zeros(70000, 0);
    log.logBuffer(zeros.data(), zeros.size());
    const std::string text = body();
    const std::string first =
        "  00000:  00  00  00  00  00  00  00  00  00  00  00  00  00  00  00  00    ................\n";
    EXPECT_EQ(text.substr(0, first.size()), first);
    EXPECT_EQ(text.substr(text.size() - first.size() - 1),
              "  11160:  00  00  00  00  00  00  00  00  00  00  00  00  00  00  00  00    ................\n\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4375 + 1);
}

TEST_F(TraceLog, HeaderEntryWithHeadLineAndMessage) {
    const unsigned char header[14] = {0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x80, 0x48, 0x53};
    const unsigned char message[5] = {'h', 'e', 'l', 'l', 'o'};
    int device = 0;
    log.logHeader(header, SENT, L"4711", &device);
    log.logMessage(message, sizeof message);
    // A null message writes nothing, whatever length is given.
    log.logMessage(nullptr, 10);  // nothing
    // A null job number and a null device are left out of the head line; the thread ID is always
    // printed.
    log.logInfo(RECEIVED, nullptr, nullptr);
    log.logInfo(ACTION, L"-1", nullptr);

    char pointer[32];
    // The device pointer is formatted with %p, the same way the expected head line shows it.
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(&device));
    const std::string thread = std::to_string(static_cast<unsigned long>(pthread_self()));
    // A time stamp of the form (dd/dd-hh:mm:ss:mmm), ending in milliseconds.
    const std::string stamp = "\\(\\d\\d/\\d\\d-\\d\\d:\\d\\d:\\d\\d:\\d{3}\\)";
    const std::regex expected(
        "\n\nSent: " + stamp + " \\[ThreadID = " + thread + "\\] \\[JobNumber = 4711\\] \\[DeviceID = " + pointer +
        "\\]\n"
        "Header:\n"
        "  0000:  05  00  00  00  03  00  00  00  07  00  00  80  48  53             \\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.HS\n"
        "\n"
        "Message:\n"
        "  0000:  68  65  6C  6C  6F                                                 hello\n"
        "\n"
        "\n\nReceived: " + stamp + " \\[ThreadID = " + thread + "\\]\n"
        "\n\nAction: " + stamp + " \\[ThreadID = " + thread + "\\] \\[JobNumber = -1\\]\n");
    const std::string text = body();
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(TraceLog, FreeTextEntries) {
    // The prefix is written before the text, and no newline is added after either.
    log.log("narrow text", " >> ");
    log.log("\n<no prefix>");
    log.log(L" wide text", L"\n >> ");
    // An error is written with an "ERROR: " prefix and no newline.
    log.logError(L"it broke");
    // Characters that cannot be encoded come out as '?', one for each character.
    log.log(L"|caf\u00E9 \u4E2D|");  // not encodable in this process's C locale
    log.log(L"|end|");
    EXPECT_EQ(body(), " >> narrow text\n<no prefix>\n >>  wide textERROR: it broke|caf? ?||end|");
}

TEST_F(TraceLog, NothingIsWrittenAfterClosing) {
    // After closing, every log call does nothing and a second close is harmless.
    log.closeLogFile();
    const std::string before = contents(m_path);
    const unsigned char byte = 1;
    log.logInfo(SENT, L"1", nullptr);
    log.logBuffer(&byte, 1);
    log.log("text");
    log.logError(L"error");
    log.closeLogFile();
    EXPECT_EQ(contents(m_path), before);
    EXPECT_FALSE(log.isOpen());
}

TEST(TraceLogModes, PlusTruncatesPlainAppendsMinusAndEmptyTraceNothing) {
    const std::string path = tempPath("modes.log");
    { std::ofstream(path, std::ios::trunc) << "OLD CONTENT"; }
    {
        LogFileStream log;
        // A name with no prefix appends: the old content stays and the banner follows it after a
        // newline.
        log.createLogFile(wide(path));  // append
        log.log("first");
    }
    std::string text = contents(path);
    EXPECT_EQ(text.rfind("OLD CONTENT\n" + kRule, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "first");
    {
        LogFileStream log;
        log.createLogFile(L"+" + wide(path));  // truncate
        log.log("second");
    }
    text = contents(path);
    EXPECT_EQ(text.find("OLD CONTENT"), std::string::npos);
    EXPECT_EQ(text.rfind("\n" + kRule, 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 6), "second");

    const std::string minus = tempPath("minus.log");
    std::filesystem::remove(minus);
    LogFileStream off;
    // A "-" prefix or an empty name opens nothing and creates no file.
    off.createLogFile(L"-" + wide(minus));
    off.createLogFile(L"");
    off.log("ignored");
    EXPECT_FALSE(off.isOpen());
    EXPECT_FALSE(std::filesystem::exists(minus));
    // A path that cannot be opened leaves tracing off without throwing.
    off.createLogFile(L"/nonexistent-dir/x.log");  // cannot open: tracing stays off, no error
    EXPECT_FALSE(off.isOpen());
}

// A trace holds every message of a session: a new file is its owner's alone
// whatever the umask, and a name that is a symbolic link is not followed
// (the link's target, someone else's file, stays as it was).
TEST(TraceLogModes, NewFilesArePrivateAndLinksAreNotFollowed) {
    // A umask of 0 means the file mode depends on the logger alone; the old umask is restored at
    // the end. Both the append and the truncate modes are checked.
    const mode_t previous = ::umask(0);
    for (const char* mode : {"", "+"}) {
        SCOPED_TRACE(mode);
        const std::string path = tempPath("private.log");
        std::filesystem::remove(path);
        {
            LogFileStream log;
            log.createLogFile(wide(mode) + wide(path));
            log.log("entry");
            EXPECT_TRUE(log.isOpen());
        }
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        const std::string target = tempPath("target.txt"), link = tempPath("link.log");
        { std::ofstream(target, std::ios::trunc) << "SOMEONE ELSE'S FILE"; }
        std::filesystem::remove(link);
        // The log name is a link to an existing file, so opening is refused, isOpen stays false
        // and the target is unchanged.
        std::filesystem::create_symlink(target, link);
        LogFileStream linked;
        linked.createLogFile(wide(mode) + wide(link));
        linked.log("must not land anywhere");
        EXPECT_FALSE(linked.isOpen());
        EXPECT_EQ(contents(target), "SOMEONE ELSE'S FILE");
    }
    ::umask(previous);
}

TEST(TraceLogModes, ReopeningSwitchesFiles) {
    const std::string a = tempPath("a.log"), b = tempPath("b.log");
    LogFileStream log;
    log.createLogFile(L"+" + wide(a));
    // setLogFile switches files just as createLogFile does, and each file gets only the entries
    // written while it was current.
    log.setLogFile(L"+" + wide(b));
    log.log("only in b");
    log.createLogFile(L"+" + wide(a));  // replaces b without leaking it
    log.log("only in a");
    EXPECT_NE(contents(b).find("only in b"), std::string::npos);
    EXPECT_EQ(contents(b).find("only in a"), std::string::npos);
    EXPECT_NE(contents(a).find("only in a"), std::string::npos);
}

TEST_F(TraceLog, EntriesFromSeveralThreadsNeverInterleave) {
    // Four threads each write 150 text entries and 150 dumps. Only intact copies of each entry are
    // counted, so any interleaving makes a count fall short.
    constexpr int kThreads = 4, kEntries = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            const char letter = static_cast<char>('A' + t);
            const std::vector<unsigned char> body(40, static_cast<unsigned char>(letter));
            const std::string text = "<" + std::string(300, letter) + ">";
            for (int i = 0; i < kEntries; ++i) {
                log.log(text.c_str());
                log.logMessage(body.data(), body.size());
            }
        });
    }
    for (auto& t : threads) t.join();
    const std::string text = body();
    for (int t = 0; t < kThreads; ++t) {
        const char letter = static_cast<char>('A' + t);
        const std::string hex = letter == 'A' ? "41" : letter == 'B' ? "42" : letter == 'C' ? "43" : "44";
        std::string row;
        for (int i = 0; i < 16; ++i) row += "  " + hex;
        // 40 bytes give two full rows and one row of 8 bytes. That last row holds 8×4 = 32
        // characters of cells and is padded with 76−7−32 = 37 spaces to reach the printable
        // column.
        const std::string dump = "Message:\n  0000:" + row + "     " + std::string(16, letter) + "\n  0010:" + row +
                                 "     " + std::string(16, letter) + "\n  0020:" + row.substr(0, 32) +
                                 std::string(76 - 7 - 32, ' ') + std::string(8, letter) + "\n\n";
        std::string entry(1, '<');
        entry.append(300, letter).push_back('>');
        size_t dumps = 0, entries = 0;
        // Searching again from at+1 counts every occurrence, one at a time.
        for (size_t at = text.find(dump); at != std::string::npos; at = text.find(dump, at + 1)) ++dumps;
        for (size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) ++entries;
        EXPECT_EQ(dumps, static_cast<size_t>(kEntries)) << letter;
        EXPECT_EQ(entries, static_cast<size_t>(kEntries)) << letter;
    }
}
