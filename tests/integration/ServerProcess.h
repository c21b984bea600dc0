// Starts the reference server as a child process on a free port and stops it
// again. Tests talk to it only through the public header.
#ifndef PANTU_TESTS_SERVERPROCESS_H
#define PANTU_TESTS_SERVERPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace pantu_test {

class ServerProcess {
public:
    // Extra command-line arguments go after "--port 0 --testing" (logins
    // may ask for faults).
    explicit ServerProcess(std::vector<std::string> extraArguments = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return m_port; }
    // The server's process id (for tests that make it die).
    pid_t pid() const { return m_pid; }
    // Everything the server wrote to its standard error so far.
    std::string errorOutput() const;

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_folder;  // the server's TMPDIR and error file, removed with it
    std::string m_errorFile;
};

}  // namespace pantu_test

#endif
