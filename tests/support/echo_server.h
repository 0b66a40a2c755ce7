// A loopback TCP echo server for tunnel tests: accepts on a free port of
// 127.0.0.1 and sends every connection's bytes back until it ends. Owns its
// threads and sockets; header-only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::testing {

// One thread accepts and each connection gets a thread of its own. A connection's descriptor stays
// open until the destructor, even after its echo loop has ended.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind picks a free port, which getsockname then reads back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 64);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        open_.push_back(c);
        conns_.emplace_back([c] {
          std::vector<char> buf(65536);
          for (;;) {
            const ssize_t n = ::read(c, buf.data(), buf.size());
            // A read of 0 means the peer finished sending; a failed or short send ends the echo
            // too.
            if (n <= 0 || ::send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  // Joining the accept thread first means open_ and conns_ can no longer grow. The shutdowns then
  // wake threads blocked in read so that their joins return, and closing comes last so that no
  // descriptor number is reused while a thread still holds it.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    std::lock_guard lock(mu_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
};

}  // namespace kovra::testing
