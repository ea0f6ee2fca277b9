#include "drr_server.h"

#include <asio.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "command_handler.h"
#include "message_assembler.h"

namespace {

using asio::ip::tcp;

// "CT(x)" and "PARA(": fewer bytes are never a command.
constexpr size_t shortestCommand = 5;

// The one thread that loads and renders: commands run in the order they were queued.
class CommandQueue {
public:
    CommandQueue() : thread_([this] { run(); }) {}
    ~CommandQueue() = delete;  // lives as long as the process

    void push(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
};

struct ServerContext {
    DrrServer& server;
    asio::io_context& io;
    CommandQueue& commands;
};

// One connection: read one message within the receive timeout, have it handled,
// send the reply within its deadline, then half-close, drain and close. Kept
// alive by the handlers that refer to it; a timer or a failure ends it.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(ServerContext& context, tcp::socket socket)
        : context_(context),
          socket_(std::move(socket)),
          timer_(context.io),
          assembler_(static_cast<size_t>(std::max(context.server.recvSize - 1, 1))) {}

    void start() {
        armTimer(context_.server.receiveTimeout, &Session::receiveDeadline);
        read();
    }

private:
    // On expiry the deadline's action runs, unless the timer was cancelled or re-armed.
    void armTimer(std::chrono::steady_clock::duration timeout, void (Session::*onExpiry)()) {
        timer_.expires_after(timeout);
        timer_.async_wait([self = shared_from_this(), onExpiry](const asio::error_code& ec) {
            if (!ec) ((*self).*onExpiry)();
        });
    }

    // The receive allowance is over: what has come is the message if it can be a
    // command at all (clients that never send the closing bracket are still served).
    void receiveDeadline() {
        if (dispatched_) return;
        asio::error_code ignored;
        socket_.cancel(ignored);
        assembler_.finish();
        if (assembler_.message().size() >= shortestCommand)
            dispatch();
        else
            close();
    }

    void read() {
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const asio::error_code& ec,
                                                                                    size_t n) {
            if (self->dispatched_ || ec == asio::error::operation_aborted) return;  // the deadline took over
            if (ec == asio::error::eof) {
                self->assembler_.finish();
            } else if (ec) {
                self->close();
                return;
            } else {
                self->assembler_.add(self->buffer_.data(), n);
            }
            if (!self->assembler_.complete())
                self->read();
            else if (self->assembler_.message().size() < shortestCommand)
                self->close();  // no command is that short, as before
            else
                self->dispatch();
        });
    }

    void dispatch() {
        dispatched_ = true;
        timer_.cancel();
        auto self = shared_from_this();
        context_.commands.push([self] {
            auto reply = std::make_shared<CommandReply>(handleMessage(self->context_.server,
                                                                      self->assembler_.message()));
            asio::post(self->context_.io, [self, reply] { self->send(reply); });
        });
    }

    void send(const std::shared_ptr<CommandReply>& reply) {
        if (!reply->data) {
            finish();
            return;
        }
        const double seconds = static_cast<double>(reply->size) / context_.server.minimumReplyRate;
        armTimer(context_.server.receiveTimeout + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)),
                 &Session::close);
        asio::async_write(socket_, asio::buffer(reply->data.get(), reply->size),
                          [self = shared_from_this(), reply](const asio::error_code& ec, size_t) {
                              self->timer_.cancel();
                              if (reply->report) reply->report(!ec);
                              if (ec)
                                  self->close();
                              else
                                  self->finish();
                          });
    }

    // The reply is whole: tell the client, and read what it still sends so that
    // closing does not reset the connection before the reply has arrived.
    void finish() {
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        armTimer(context_.server.drainTimeout, &Session::close);
        drain();
    }

    void drain() {
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const asio::error_code& ec,
                                                                                    size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ >= self->context_.server.drainBytes)
                self->close();
            else
                self->drain();
        });
    }

    void close() {
        asio::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

    ServerContext& context_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    MessageAssembler assembler_;
    std::array<char, 4096> buffer_{};
    size_t drained_ = 0;
    bool dispatched_ = false;
};

class Listener {
public:
    Listener(ServerContext& context, tcp::acceptor& acceptor)
        : context_(context), acceptor_(acceptor), retry_(context.io) {}

    void accept() {
        // The peer's address as accept gives it: the client may already be gone.
        acceptor_.async_accept(peer_, [this](const asio::error_code& ec, tcp::socket socket) {
            if (ec) {
                // Out of descriptors or an aborted handshake: wait a moment and go on.
                retry_.expires_after(std::chrono::milliseconds(50));
                retry_.async_wait([this](const asio::error_code&) { accept(); });
                return;
            }
            std::printf("Accepted client:%s:%d\n", peer_.address().to_string().c_str(),
                        static_cast<int>(peer_.port()));
            std::make_shared<Session>(context_, std::move(socket))->start();
            accept();
        });
    }

private:
    ServerContext& context_;
    tcp::acceptor& acceptor_;
    asio::steady_timer retry_;
    tcp::endpoint peer_;
};

}  // namespace

void runServer(DrrServer& server) {
    // A client that leaves during a reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(server.port));
    acceptor.open(endpoint.protocol());
    // A restarted server can listen at once, without waiting out TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);

    static CommandQueue* commands = new CommandQueue();  // the render thread, for the life of the process
    ServerContext context{server, io, *commands};
    Listener listener(context, acceptor);
    listener.accept();
    for (;;) {
        io.run();
        io.restart();
    }
}
