#include "ServerProcess.h"

#include "TemporaryFolder.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pantu_test {

namespace {

// How long the server may take to print its port, and to stop.
constexpr int kStartSeconds = 60;
constexpr int kStopSeconds = 15;

// Reads one line from the pipe, byte by byte, so nothing after it is consumed.
// Gives up after the deadline: a server that never prints must fail the test,
// not hang it.
std::string readLine(int fd, int seconds) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return line;
        char c;
        if (read(fd, &c, 1) != 1 || c == '\n') return line;
        line.push_back(c);
    }
}

// Waits for the child to end; false if it is still running at the deadline.
bool reaped(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Removes a folder and everything in it.
void removeTree(const std::string& path) {
    nftw(path.c_str(), [](const char* name, const struct stat*, int, FTW*) { return ::remove(name); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// The server's environment: the test's own, with its temporary files (the
// embedded database among them) in the given folder, except that in a sanitizer build
// the server's Python may load an instrumented library (the shared-memory
// channel's), which the runtime allows only without its link-order check;
// whatever else the test run asked of the runtime stays.
std::vector<std::string> serverEnvironment(const std::string& temporaryFolder) {
    std::vector<std::string> environment;
    std::string asanOptions;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) asanOptions = *e + 13;
        else if (std::strncmp(*e, "TMPDIR=", 7) != 0) environment.emplace_back(*e);
    }
    environment.push_back("TMPDIR=" + temporaryFolder);
#if defined(__SANITIZE_ADDRESS__)
    asanOptions += (asanOptions.empty() ? "" : ":") + std::string("verify_asan_link_order=0:detect_leaks=0");
#endif
    if (!asanOptions.empty()) environment.push_back("ASAN_OPTIONS=" + asanOptions);
    return environment;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> extraArguments) {
    // Everything the server leaves on disk goes into one folder that the
    // harness removes, however the server ended (a test may kill it).
    m_folder = makeTemporaryFolder("pantu-server");
    m_errorFile = m_folder + "/stderr.log";
    int errorFd = open(m_errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errorFd < 0) {
        removeTree(m_folder);
        throw std::runtime_error("cannot create the server's error file");
    }

    int out[2];
    if (pipe(out) != 0) {
        close(errorFd);
        removeTree(m_folder);
        throw std::runtime_error("pipe failed");
    }
    // The argument vector is built before the fork: the child of a threaded
    // process may only make async-signal-safe calls, and allocating is not one.
    // The tests ask for faults through their logins' namespaces.
    std::vector<std::string> args = {"python3", "-m", "server", "--port", "0", "--testing"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = serverEnvironment(m_folder);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    m_pid = fork();
    if (m_pid < 0) {
        close(errorFd);
        close(out[0]);
        close(out[1]);
        removeTree(m_folder);
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(errorFd, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(PANTU_SOURCE_DIR) != 0) _exit(126);
        execvpe("python3", argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(errorFd);
    std::string line = readLine(out[0], kStartSeconds);
    close(out[0]);
    m_port = std::atoi(line.c_str());
    if (m_port <= 0) {
        std::string err = errorOutput();
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        removeTree(m_folder);
        throw std::runtime_error("the reference server did not start: '" + line + "' " + err);
    }
}

ServerProcess::~ServerProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (!reaped(m_pid, kStopSeconds)) {
            std::fprintf(stderr, "the reference server did not stop on SIGTERM; killing it\n%s\n",
                         errorOutput().c_str());
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    removeTree(m_folder);
}

std::string ServerProcess::errorOutput() const {
    std::ifstream in(m_errorFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace pantu_test
