// A page for tests: a plain Unix socket client that speaks the bridge's JSON lines.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json_util.h"

namespace tw::test {

class PageClient {
  public:
    explicit PageClient(const std::filesystem::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~PageClient() { ::close(fd_); }
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    bool connected() const { return connected_; }

    void send_line(const std::string& line) {
        std::string data = line + "\n";
        (void)!::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    void send(const Json& message) { send_line(message.dump()); }
    // Sends `bytes` over and over for `how_long`, as much as the program takes without making
    // the page wait; the bytes it took.
    size_t flood(const std::string& bytes, std::chrono::milliseconds how_long) {
        size_t taken = 0, at = 0;
        auto until = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < until) {
            ssize_t n =
                ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            if (n <= 0) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 20);
                continue;
            }
            taken += size_t(n);
            at = (at + size_t(n)) % bytes.size();
        }
        return taken;
    }
    // Sends nothing more (the socket's writing half is shut, as `nc -N` does) and keeps reading.
    void end_sending() { ::shutdown(fd_, SHUT_WR); }
    // Bytes as they are, with no end of line added.
    void send_raw(const std::string& bytes) {
        (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The next line, or nothing at end of stream or after the timeout.
    std::optional<std::string> read_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // A line of many megabytes arrives in many reads: each part is searched once.
        for (size_t searched = 0;;) {
            if (auto nl = buffer_.find('\n', searched); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char buf[65536];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                eof_ = true;
                return std::nullopt;
            }
            searched = buffer_.size();
            buffer_.append(buf, size_t(n));
        }
    }
    std::optional<Json> read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto line = read_line(timeout);
        if (!line) return std::nullopt;
        return Json::parse(*line);
    }
    bool at_eof() const { return eof_; }

    // Reads at most `max_bytes` more into the line buffer, as a page that reads slowly does;
    // 0 at end of stream or after the timeout.
    size_t take(size_t max_bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0) return 0;
        std::string buf(max_bytes, '\0');
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) {
            eof_ = true;
            return 0;
        }
        buffer_.append(buf, 0, size_t(n));
        return size_t(n);
    }
    bool has_line() const { return buffer_.find('\n') != std::string::npos; }
    // Reads and throws away what has arrived; the bytes.
    size_t discard() {
        size_t n = 0;
        char buf[65536];
        for (ssize_t got; (got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) n += size_t(got);
        return n;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffer_;
};

}  // namespace tw::test
