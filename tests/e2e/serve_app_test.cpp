// The serve_app test tool, as browser and socket tests use it: the URL line, a guarded server behind
// it, and a clean stop when its input ends or SIGTERM comes.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "e2e/program.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// serve_app on `data_dir`, in the small known environment the program's own scenarios use.
class ServeApp : public test_support::PipedProcess {
 public:
  ServeApp(const TempDir& temp, const fs::path& data_dir)
      : PipedProcess({std::string(TS_TEST_PROGRAMS_DIR) + "/serve_app", data_dir.string()},
                     e2e::base_environ(temp)) {}
};

test_support::RawResponse get(int port, const std::string& target) {
  test_support::LoopbackClient client(port);
  if (!client.send(test_support::get_request(target))) throw std::runtime_error("the server went away");
  auto response = client.read_response();
  if (!response) throw std::runtime_error("closed without an answer");
  return *response;
}

}  // namespace

TEST(ServeApp, PrintsTheWindowUrlServesTheGuardedApplicationAndStopsCleanly) {
  const struct {
    const char* name;
    void (*stop)(ServeApp&);
  } ways[] = {
      {"input ends", [](ServeApp& app) { app.close_input(); }},
      {"SIGTERM", [](ServeApp& app) { app.kill(SIGTERM); }},
  };
  TempDir temp;
  const fs::path root = temp / "veri";
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    ServeApp app(temp, root);
    // "URL http://127.0.0.1:<port>/?t=<43 characters of the token's alphabet>"
    const std::string line = app.read_line();
    const std::string prefix = "URL http://127.0.0.1:";
    const size_t query = line.find("/?t=");
    ASSERT_TRUE(line.starts_with(prefix) && query != std::string::npos) << line;
    const int port = std::stoi(line.substr(prefix.size(), query - prefix.size()));
    const std::string token = line.substr(query + 4);
    ASSERT_EQ(token.size(), 43u) << line;
    ASSERT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << line;

    EXPECT_EQ(get(port, "/api/v1/setup/status/").status, 403);
    const auto served = get(port, "/api/v1/setup/status/?t=" + token);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("set-cookie"), "ts_oturum=" + token + "; Path=/; SameSite=Strict; HttpOnly");
    EXPECT_EQ(served.header("cache-control"), "no-store");

    way.stop(app);
    // Stopped as after the window: exit 0, and the lock is free again for the next round.
    const int status = app.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_THROW(test_support::LoopbackClient{port}, std::system_error);
    EXPECT_EQ(test_support::read_file(root / "logs" / "uygulama.log").find(token), std::string::npos);
  }
}
