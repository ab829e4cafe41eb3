// HTTP servers on 127.0.0.1 for the calls that fetch a URL: one that accepts every connection
// and never answers, one that answers every request at once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

// Listens on a free loopback port and hands every accepted connection to `serve` on its own
// thread, one after the other.
class LoopbackListener {
  public:
    explicit LoopbackListener(std::function<void(int)> serve) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 256);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) serve(c);
        });
    }
    ~LoopbackListener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/usage"; }

  private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

// Accepts every connection and never answers; counts the connections.
class SilentServer {
  public:
    SilentServer()
        : listener_(std::make_unique<LoopbackListener>([this](int c) {
              std::lock_guard lock(mu_);
              held_.push_back(c);
          })) {}
    ~SilentServer() {
        listener_.reset();  // accepts nothing more
        for (int c : held_) ::close(c);
    }
    std::string url() const { return listener_->url(); }
    size_t connections() {
        std::lock_guard lock(mu_);
        return held_.size();
    }

  private:
    std::mutex mu_;
    std::vector<int> held_;
    std::unique_ptr<LoopbackListener> listener_;
};

// Answers every request with "204 No Content" as soon as its head has arrived.
class AnsweringServer {
  public:
    std::string url() const { return listener_.url(); }

  private:
    LoopbackListener listener_{[](int c) {
        std::string head;
        char buf[4096];
        for (ssize_t n;
             head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
            head.append(buf, size_t(n));
        const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
    }};
};

}  // namespace tw::test
