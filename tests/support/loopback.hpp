#pragma once
// Plain blocking sockets on 127.0.0.1 for tests that must send what no HTTP client would, or play a
// server that answers wrongly. Every read gives up after 30 s so that a fault fails the test instead
// of hanging it; tests never depend on that time.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

struct RawResponse {
  int status = 0;
  std::string head;                            // status line and fields, up to the blank line
  std::map<std::string, std::string> headers;  // names in lower case; the last of a repeated field
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
};

class LoopbackClient {
 public:
  explicit LoopbackClient(int port);
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // False when the peer has gone away.
  bool send(std::string_view bytes);
  // One answer, framed by Content-Length (none: no body); absent when the connection closes first.
  std::optional<RawResponse> read_response();
  // Everything until the peer closes (or resets) the connection.
  std::string read_to_end();
  // The local port of this connection, as the server sees it.
  int local_port() const;

 private:
  bool fill();  // one more read into buffer_; false at the end

  int fd_ = -1;
  std::string buffer_;
};

// "GET <target> HTTP/1.1" with Host and the given extra lines, each ending in CRLF.
std::string get_request(std::string_view target, std::string_view extra_fields = "");

// A TCP socket bound to a free loopback port. Until `listen` nobody accepts there, so a connection
// to the port is refused.
class LoopbackSocket {
 public:
  LoopbackSocket();
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int port() const { return port_; }
  void listen();
  // Waits for the next connection; the caller owns the descriptor.
  int accept();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Writes all of `bytes` to a descriptor; false when the peer has gone away.
bool send_all(int fd, std::string_view bytes);

// Reads a request's head from a descriptor, up to and with the blank line; less when the peer closes.
std::string read_request_head(int fd);

}  // namespace test_support
