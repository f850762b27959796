#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace test_support {
namespace {

constexpr int kReadLimitSeconds = 30;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Port 0 lets bind pick a free port; both fields are in network byte order.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void limit_reads(int fd) {
  // After this many seconds without data, recv fails with EAGAIN or EWOULDBLOCK instead of
  // blocking.
  const timeval limit{.tv_sec = kReadLimitSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::optional<std::string> RawResponse::header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE ending the
    // test process; partial sends loop over the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string read_request_head(int fd) {
  std::string head;
  char c;
  // One byte per recv, so nothing past the blank line is consumed and any body is left for the
  // test to read.
  while (!head.ends_with("\r\n\r\n")) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head += c;
  }
  return head;
}

LoopbackClient::LoopbackClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) fail("socket");
  limit_reads(fd_);
  const sockaddr_in address = loopback(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved before close can change it; the descriptor is closed here because no
    // destructor runs for a constructor that throws.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect");
  }
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

bool LoopbackClient::send(std::string_view bytes) { return send_all(fd_, bytes); }

bool LoopbackClient::fill() {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive timeout is thrown as an error, unlike end of file or reset, which return false as
    // the normal end.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("no answer within 30 s");
    if (n <= 0) return false;  // closed, or reset
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<RawResponse> LoopbackClient::read_response() {
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawResponse response;
  response.head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  // The status is the three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
  // Fields start after the first CRLF, and each runs to the next CRLF or the end of head. A value
  // skips spaces after the colon, and a repeated name keeps its last value.
  response.status = std::stoi(response.head.substr(response.head.find(' ') + 1, 3));
  size_t line = response.head.find("\r\n");
  while (line != std::string::npos) {
    const size_t next = response.head.find("\r\n", line + 2);
    const std::string field =
        response.head.substr(line + 2, next == std::string::npos ? next : next - line - 2);
    const size_t colon = field.find(':');
    if (colon != std::string::npos) {
      response.headers[lower(field.substr(0, colon))] = field.substr(field.find_first_not_of(' ', colon + 1));
    }
    line = next;
  }
  const size_t length =
      response.header("content-length") ? std::stoul(*response.header("content-length")) : 0;
  // Without Content-Length the body is empty; bytes beyond the body stay in buffer_ for the next
  // read_response.
  while (buffer_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  response.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return response;
}

std::string LoopbackClient::read_to_end() {
  while (fill()) {
  }
  // Returns what was buffered and leaves buffer_ empty.
  return std::exchange(buffer_, {});
}

int LoopbackClient::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) fail("getsockname");
  return ntohs(address.sin_port);
}

std::string get_request(std::string_view target, std::string_view extra_fields) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_fields) +
         "\r\n";
}

LoopbackSocket::LoopbackSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) fail("socket");
  const sockaddr_in address = loopback(0);
  // getsockname reveals which port bind chose; bound but not listening, the port stays taken while
  // connections to it are refused.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) fail("getsockname");
  port_ = ntohs(bound.sin_port);
}

LoopbackSocket::~LoopbackSocket() { ::close(fd_); }

void LoopbackSocket::listen() {
  if (::listen(fd_, 16) != 0) fail("listen");
}

int LoopbackSocket::accept() {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail("accept");
  // Accepted descriptors get the same read limit as clients.
  limit_reads(fd);
  return fd;
}

}  // namespace test_support
