// A server executable run as a child process, with its console read line by line,
// and a TCP client for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class ServerProcess {
public:
    ServerProcess(const std::string& executable, const std::vector<std::string>& arguments, uint16_t port);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    uint16_t port() const { return port_; }

    // The next console line without its line end; "" with timedOut() set when none comes in time.
    std::string nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Skips lines until one starts with prefix; returns it, or "" when none comes in time.
    std::string lineStartingWith(const std::string& prefix,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool timedOut() const { return timedOut_; }
    // Waits for the process to end; its exit code, or -1 on a signal or a timeout.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    uint16_t port_;
    std::string pending_;
    bool timedOut_ = false;
    bool exited_ = false;
};

// A port on the loopback interface that nothing listens on at the moment.
uint16_t freePort();

// Opens a connection to 127.0.0.1:port, retrying while it is refused; -1 on failure.
int connectTo(uint16_t port);

// Sends message on a new connection, half-closes it (the message is whole) and
// reads until the server closes it.
std::string exchange(uint16_t port, const std::string& message,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Reads from fd until the peer closes (or the timeout passes; then timedOut is set).
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout, bool* timedOut = nullptr);
