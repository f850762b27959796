// The pieces of bench/load that wrk cannot do: the bare server to compare the program with, and the
// clients for idle and slow connections. The session cookie ("ts_oturum=...") comes from the
// environment variable LOAD_COOKIE, so that the launch token stays off the command line; no output
// carries it.
//
//   load_bench bare BYTES [HEAD_DEADLINE_MS]   the embedded server with six workers and a handler that
//       answers every request with the same JSON body of BYTES bytes; prints "URL <base url>" and
//       serves until its standard input ends
//   load_bench probe PORT PATH                 one GET; prints "status <code> body <bytes>"
//   load_bench set-up PORT                     sets the school up (POST /api/v1/setup/) with the password
//       in LOAD_PASSWORD; the recovery key of the answer is dropped
//   load_bench idle PORT PATH IDLE ROUNDS      IDLE connections each make one request and then stay
//       open and idle; then ROUNDS times connect, request, read the answer, close; prints the
//       median and p99 of those rounds
//   load_bench slow PORT PATH CONNS LIMIT_S    CONNS connections each send a request head one byte a
//       second; prints how many the server closed and when, waiting at most LIMIT_S seconds
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/http_server.hpp"
#include "webapp/http.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* USAGE =
    "kullanım: load_bench bare BYTES [HEAD_DEADLINE_MS] | probe PORT PATH | idle PORT PATH IDLE ROUNDS"
    " | slow PORT PATH CONNS LIMIT_S | set-up PORT\n";

[[noreturn]] void fail_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value at quantile q of sorted values (nearest rank).
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Serves until standard input ends.
int bare(std::size_t body_bytes, std::chrono::milliseconds head_deadline) {
  const std::string body = "{\"x\":\"" + std::string(body_bytes > 8 ? body_bytes - 8 : 0, 'a') + "\"}";
  desktop::http_server::Options options;
  options.limits.read_timeout = head_deadline;
  desktop::http_server::Server server(
      [&body](const webapp::http::Request&) { return webapp::http::json_response(200, body); }, options);
  std::thread loop([&server] { server.run(); });
  std::cout << "URL http://127.0.0.1:" << server.port() << std::endl;
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  server.close();
  loop.join();
  return 0;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fail_errno("connect");
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("send");
    }
    sent += static_cast<std::size_t>(n);
  }
}

std::string request_head(const std::string& path) {
  const char* cookie = std::getenv("LOAD_COOKIE");
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (cookie != nullptr && *cookie != '\0') head += std::string("Cookie: ") + cookie + "\r\n";
  return head + "\r\n";
}

struct Answer {
  int status = 0;
  std::size_t body_bytes = 0;
};

// One answer with a Content-Length body.
Answer read_answer(int fd) {
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto field = head.find("\r\ncontent-length:");
        if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
        head_end += 4;
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + length) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("recv");
    if (n == 0) throw std::runtime_error("bağlantı yanıt bitmeden kapandı");
    data.append(buffer, static_cast<std::size_t>(n));
  }
  Answer answer;
  if (data.size() > 12) answer.status = std::atoi(data.c_str() + 9);
  answer.body_bytes = length;
  return answer;
}

int probe(int port, const std::string& path) {
  const int fd = connect_to(port);
  send_all(fd, request_head(path));
  const Answer answer = read_answer(fd);
  ::close(fd);
  std::cout << "status " << answer.status << " body " << answer.body_bytes << "\n";
  return answer.status == 200 ? 0 : 1;
}

int set_up(int port) {
  const char* password = std::getenv("LOAD_PASSWORD");
  if (password == nullptr || *password == '\0') throw std::runtime_error("LOAD_PASSWORD boş");
  const std::string body = std::string("{\"okul_adi\": \"Yük Okulu\", \"parola\": \"") + password + "\"}";
  std::string head = request_head("/api/v1/setup/");
  head.replace(0, 3, "POST");
  head.insert(head.size() - 2, "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
  const int fd = connect_to(port);
  send_all(fd, head + body);
  const Answer answer = read_answer(fd);
  ::close(fd);
  std::cout << "set-up status " << answer.status << "\n";
  return answer.status == 201 ? 0 : 1;
}

// Whether the peer has closed (or reset) the connection, without waiting.
bool closed_by_peer(int fd) {
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&watched, 1, 0) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n <= 0;
}

int idle(int port, const std::string& path, int idle_count, int rounds) {
  const std::string head = request_head(path);
  std::vector<int> idle_fds;
  for (int i = 0; i < idle_count; ++i) {
    const int fd = connect_to(port);
    send_all(fd, head);
    if (read_answer(fd).status != 200) throw std::runtime_error("boşta bağlantının isteği 200 almadı");
    idle_fds.push_back(fd);
  }
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto begin = Clock::now();
    const int fd = connect_to(port);
    send_all(fd, head);
    const Answer answer = read_answer(fd);
    times.push_back(milliseconds(Clock::now() - begin));
    ::close(fd);
    if (answer.status != 200) ++failed;
  }
  const auto still_open = std::count_if(idle_fds.begin(), idle_fds.end(), [](int fd) { return !closed_by_peer(fd); });
  for (const int fd : idle_fds) ::close(fd);
  std::printf("idle connections: %d (still open at the end: %ld); fresh rounds: %d, not 200: %d\n", idle_count,
              static_cast<long>(still_open), rounds, failed);
  std::printf("fresh connection round: median %.3f ms, p99 %.3f ms, max %.3f ms\n", quantile(times, 0.5),
              quantile(times, 0.99), quantile(times, 1.0));
  return failed == 0 ? 0 : 1;
}

int slow(int port, const std::string& path, int count, int limit_seconds) {
  const std::string head = request_head(path);
  struct Slow {
    int fd = -1;
    std::size_t sent = 0;
    bool open = true;
    bool answered = false;  // the server wrote something before closing
    double closed_after_s = 0;
  };
  std::vector<Slow> connections;
  for (int i = 0; i < count; ++i) connections.push_back(Slow{.fd = connect_to(port)});
  const auto begin = Clock::now();
  const auto limit = begin + std::chrono::seconds(limit_seconds);
  auto next_byte = begin;
  int open = count;
  while (open > 0 && Clock::now() < limit) {
    if (Clock::now() >= next_byte) {
      for (auto& c : connections) {
        if (!c.open || c.sent >= head.size() - 1) continue;  // never the last byte: the head stays unfinished
        if (::send(c.fd, head.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
      }
      next_byte += std::chrono::seconds(1);
    }
    std::vector<pollfd> watched;
    std::vector<Slow*> owners;
    for (auto& c : connections) {
      if (!c.open) continue;
      watched.push_back(pollfd{.fd = c.fd, .events = POLLIN, .revents = 0});
      owners.push_back(&c);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - Clock::now()).count();
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::max<long long>(wait, 0)) + 1);
    if (ready < 0 && errno != EINTR) fail_errno("poll");
    for (std::size_t i = 0; ready > 0 && i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Slow& c = *owners[i];
      char buffer[4096];
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        c.answered = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      c.open = false;
      c.closed_after_s = std::chrono::duration<double>(Clock::now() - begin).count();
      ::close(c.fd);
      --open;
    }
  }
  std::vector<double> times;
  int answered = 0;
  for (const auto& c : connections) {
    if (c.open) {
      ::close(c.fd);
      continue;
    }
    times.push_back(c.closed_after_s);
    if (c.answered) ++answered;
  }
  std::printf("slow connections: %d, closed by the server: %zu (%d after writing an answer), still open after %d s: %d\n",
              count, times.size(), answered, limit_seconds, open);
  if (!times.empty())
    std::printf("closed after the first byte: min %.2f s, median %.2f s, max %.2f s\n", quantile(times, 0),
                quantile(times, 0.5), quantile(times, 1.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "bare")
      return bare(std::stoul(args[1]), std::chrono::milliseconds(args.size() == 3 ? std::stol(args[2]) : 15000));
    if (args.size() == 3 && args[0] == "probe") return probe(std::stoi(args[1]), args[2]);
    if (args.size() == 2 && args[0] == "set-up") return set_up(std::stoi(args[1]));
    if (args.size() == 5 && args[0] == "idle")
      return idle(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]));
    if (args.size() == 5 && args[0] == "slow")
      return slow(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]));
    std::cerr << USAGE;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "load_bench: " << error.what() << "\n";
    return 1;
  }
}
