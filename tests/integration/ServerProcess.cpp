#include "ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pantu_test {

namespace {

// Reads one line from the pipe, byte by byte, so nothing after it is consumed.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> extraArguments) {
    char errorTemplate[] = "/tmp/pantu-server-XXXXXX";
    int errorFd = mkstemp(errorTemplate);
    if (errorFd < 0) throw std::runtime_error("cannot create the server's error file");
    m_errorFile = errorTemplate;

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(errorFd, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(PANTU_SOURCE_DIR) != 0) _exit(126);
        std::vector<std::string> args = {"python3", "-m", "server", "--port", "0"};
        args.insert(args.end(), extraArguments.begin(), extraArguments.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("python3", argv.data());
        _exit(127);
    }
    close(out[1]);
    close(errorFd);
    std::string line = readLine(out[0]);
    close(out[0]);
    m_port = std::atoi(line.c_str());
    if (m_port <= 0) {
        std::string err = errorOutput();
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        throw std::runtime_error("the reference server did not start: '" + line + "' " + err);
    }
}

ServerProcess::~ServerProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    if (!m_errorFile.empty()) unlink(m_errorFile.c_str());
}

std::string ServerProcess::errorOutput() const {
    std::ifstream in(m_errorFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace pantu_test
