/*
 * Starts a server executable as a child process with its standard output piped back, then lets
 * tests read that console one line at a time, wait for the child to end and talk to it over
 * loopback TCP. nextLine buffers raw reads in pending_ and splits them on newlines;
 * lineStartingWith builds on it, and callers check timedOut() to tell an empty result from an
 * empty line. The free functions are the client side: freePort picks a port to hand to the server,
 * connectTo retries until the server listens, and exchange sends one message, half-closes and
 * collects the reply through readUntilClosed. The destructor kills and reaps a child that
 * waitForExit has not seen end.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, so a passed deadline makes poll return at once instead of getting a negative
// value, which poll would take as waiting forever.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& executable, const std::vector<std::string>& arguments,
                             uint16_t port)
    : port_(port) {
    // fds[0] is the read end the parent keeps; fds[1] is the write end the child turns into its
    // standard output.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child only the write end stays open, as descriptor 1; if execv fails the child exits
    // with 127, which waitForExit then returns.
    if (pid_ == 0) {
        // The console is standard output; library warnings on stderr stay out of it.
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        // argv[0] is the executable path itself, then the arguments, then the null pointer execv
        // needs to find the end.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(executable.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closed its write end just above, so a read here returns 0 once the child closes
    // its output, instead of blocking.
    stdoutFd_ = fds[0];
}

ServerProcess::~ServerProcess() {
    // Only a started child that waitForExit has not reaped is killed; the waitpid after SIGKILL
    // collects it.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

std::string ServerProcess::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Reset on each call, so timedOut() describes only the latest call.
    timedOut_ = false;
    for (;;) {
        // A whole line left over from an earlier read is returned before reading more: with
        // pending_ "a\nb" the call returns "a" and keeps "b".
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        pollfd p{stdoutFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        // An interrupted poll is retried with only the time that is left.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut_ = true;
            return "";
        }
        char chunk[4096];
        const ssize_t n = ::read(stdoutFd_, chunk, sizeof(chunk));
        // A last line without '\n' stays in pending_ and is never returned.
        if (n <= 0) {
            timedOut_ = true;  // the process closed its output
            return "";
        }
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

// Each nextLine gets only what is left of this call's deadline, so skipped lines do not extend it;
// an empty prefix matches the first line.
std::string ServerProcess::lineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string line = nextLine(std::chrono::milliseconds(remainingMs(deadline)));
        // Checking the flag rather than an empty line keeps a blank console line from ending the
        // search.
        if (timedOut_) return "";
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
}

// Polls with WNOHANG every 10 ms instead of blocking, so the timeout holds.
int ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // exited_ keeps the destructor from killing or waiting for a pid already collected.
        if (r == pid_) {
            exited_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (remainingMs(deadline) == 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Binding port 0 lets the kernel choose an unused loopback port, read back with getsockname; the
// socket is closed before returning, so the port is known free only at this moment.
uint16_t freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}

int connectTo(uint16_t port) {
    // A server that has just started may not listen yet.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return s;
        const int error = errno;
        ::close(s);
        // Only a refused connection is retried, every 20 ms for up to 10 s; any other error
        // returns -1 at once.
        if (error != ECONNREFUSED || remainingMs(deadline) == 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Collects bytes until recv returns 0 or fails; on a timeout it returns what came so far, with
// *timedOut set when the pointer is given.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout, bool* timedOut) {
    const auto deadline = Clock::now() + timeout;
    std::string data;
    if (timedOut) *timedOut = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (timedOut) *timedOut = true;
            return data;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return data;
        data.append(chunk, static_cast<size_t>(n));
    }
}

// Throws only when it cannot connect; a reply cut short by the timeout is returned as it stands,
// because no timedOut flag is passed.
std::string exchange(uint16_t port, const std::string& message, std::chrono::milliseconds timeout) {
    const int s = connectTo(port);
    if (s < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    ::send(s, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(s, SHUT_WR);  // the message is whole, as clients say it
    std::string reply = readUntilClosed(s, timeout);
    ::close(s);
    return reply;
}
