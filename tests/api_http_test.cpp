// The school's API as the window reaches it: the real hosted application, initialised and migrated by
// the shell's bootstrap with a launch token, served by the embedded server's six workers on loopback
// and spoken to in plain HTTP: cookies, headers, bodies, status codes and content types.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/fixture.hpp"
#include "backend/src/recovery_key.hpp"
#include "backend/src/security_state.hpp"
#include "desktop/backend_bootstrap.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/server.hpp"
#include "desktop/session_guard.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"
#include "webapp/application.hpp"
#include "webapp/load_path.hpp"

namespace {

namespace bootstrap = desktop::backend_bootstrap;
namespace crypto = desktop::backup_crypto;
namespace fs = std::filesystem;
using backend_test::bytes_of;
using nlohmann::json;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::names_in;
using test_support::TempDir;

constexpr const char* kStatus = "/api/v1/setup/status/";
constexpr const char* kSetUp = "/api/v1/setup/";
constexpr const char* kUnlock = "/api/v1/kilit/ac/";
constexpr const char* kLock = "/api/v1/kilit/kapat/";
constexpr const char* kPassword = "/api/v1/parola/";
constexpr const char* kBackups = "/api/v1/yedekler/";
constexpr const char* kSettings = "/api/v1/ayarlar/";

constexpr const char* kSchool = "Şehit Öğretmen Ayşe Kılıç Lisesi";
constexpr const char* kSecret = "Kırmızı elma 42";
// Built once at load time with nlohmann's dump, so the Turkish letters go out as raw UTF-8 in
// every set-up request. kSchool and kSecret are reused later to match the status text exactly and
// to search the log.
const std::string kSetUpBody = json({{"okul_adi", kSchool}, {"parola", kSecret}}).dump();

// One reply from the server. `body` is `text` parsed with exceptions off, so a non-JSON reply
// becomes a discarded value rather than a throw. `raw` keeps the headers for the cookie and
// content-type checks.
struct Answer {
  int status = 0;
  std::string text;
  json body;
  test_support::RawResponse raw;
};

// One keep-alive connection, as the window holds one; every request carries `fields` (the token's
// header or cookie, or nothing).
class Connection {
 public:
  Connection(int port, std::string fields) : client_(port), fields_(std::move(fields)) {}

  // Builds the HTTP/1.1 request by hand in this order: request line, Host, this connection's fixed
  // fields, then Content-Type and Content-Length for every method but GET. A POST with no body
  // therefore still sends Content-Length: 0.
  Answer send(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields_;
    if (method != "GET") {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // The blank line ends the headers. The body follows with no terminator, because Content-Length
    // bounds it.
    request += "\r\n" + body;
    // A failed write or a close without a response throws, so one request that drops the
    // keep-alive connection fails the test at that request.
    if (!client_.send(request)) throw std::runtime_error("the server went away");
    auto raw = client_.read_response();
    if (!raw) throw std::runtime_error("closed without an answer: " + method + " " + target);
    Answer answer{raw->status, raw->body, json::parse(raw->body, nullptr, false), std::move(*raw)};
    // Every answer, refusals included, must be labelled application/json. The failure message
    // names the request.
    EXPECT_EQ(answer.raw.header("content-type"), "application/json") << method << " " << target;
    return answer;
  }

 private:
  test_support::LoopbackClient client_;
  std::string fields_;
};

// Builds a one-member object {member: secret}, so the same helper drives both the password unlock
// and the recovery-key unlock.
std::string unlock_body(const char* member, const std::string& secret) { return json({{member, secret}}).dump(); }

// Recognises a sealed backup only by its leading bytes. The rest of the content is not opened.
bool is_sealed(const std::string& content) { return content.starts_with("TSBAK"); }

class ApiOverHttp : public ::testing::Test {
 protected:
  // The data directory and the log target are set up before start(), so log_text() later sees
  // everything the application logged during the whole test.
  void SetUp() override {
    // The shell makes the directories before the application starts.
    fs::create_directories(data);
    desktop::logging_setup::configure_logging(temp / "logs");
    start();
  }
  void TearDown() override {
    stop();
    // load_path is process-wide state. Clearing it after the server has stopped keeps one test's
    // entries out of the next test.
    webapp::load_path::process().clear();
  }

  // One start of the program's serving half, on the same data directory every time.
  void start() {
    // Each start runs the same sequence against the same data directory: prepare the backend from
    // the source tree, migrate, check the session guard, then build and serve the application.
    // wait_until_ready returns before any request is sent.
    bootstrap::prepare_backend(fs::path(TS_SOURCE_DIR) / "backend", data);
    bootstrap::run_migrations();
    bootstrap::assert_session_guard_installed();
    server = std::make_unique<desktop::server::BackgroundServer>(bootstrap::build_application());
    server->start();
    server->wait_until_ready();
  }

  // Tolerates an empty `server`, so a test that has already stopped and restarted is torn down the
  // same way. application::reset lets the next start() initialise a new application.
  void stop() {
    if (server) server->stop();
    server.reset();
    webapp::application::reset();
  }

  // The header carrier: every request on this connection carries the exact launch token.
  Connection with_token() const { return Connection(server->port(), "X-TS-Token: " + token + "\r\n"); }
  Connection with_fields(const std::string& fields) const { return Connection(server->port(), fields); }

  // Set-up over `connection`; returns the recovery key as shown.
  std::string set_up(Connection& connection) {
    const Answer answer = connection.send("POST", kSetUp, kSetUpBody);
    EXPECT_EQ(answer.status, 201) << answer.text;
    return answer.body.value("kurtarma_anahtari", "");
  }

  std::string log_text() const { return read_file(temp / "logs" / "uygulama.log"); }

  TempDir temp;
  // The tests look for backups here, beside `data` under the same parent, although only `data` is
  // handed to the bootstrap.
  fs::path data = temp / "kok" / "data";
  fs::path backups = temp / "kok" / "backups";
  // Members initialise in declaration order, so the token exists before token_env puts it into the
  // environment under the guard's variable.
  std::string token = desktop::session_guard::generate_session_token();
  ScopedEnv token_env{desktop::session_guard::ENV_TOKEN, token};
  // These variables are held at nullopt for the test's lifetime, so values on the machine running
  // the tests cannot steer the settings module, the data or backup directory, or the frontend.
  ScopedEnv selector_env{"WEBAPP_SETTINGS_MODULE", std::nullopt};
  ScopedEnv data_env{bootstrap::ENV_DATA_DIR, std::nullopt};
  ScopedEnv backup_env{"TS_BACKUP_DIR", std::nullopt};
  ScopedEnv frontend_env{"TS_FRONTEND_DIR", std::nullopt};
  // A fixed version lets the status body be compared as an exact string containing "9.8.7".
  ScopedEnv version_env{"TS_APP_VERSION", "9.8.7"};
  std::unique_ptr<desktop::server::BackgroundServer> server;
};

TEST_F(ApiOverHttp, WithoutTheLaunchTokenEveryRouteIsRefusedAndNothingHappens) {
  struct Route {
    const char* method;
    const char* path;
    std::string body;
  };
  const Route routes[] = {
      {"GET", kStatus, ""},
      {"POST", kSetUp, kSetUpBody},
      {"POST", kUnlock, unlock_body("parola", kSecret)},
      {"POST", kLock, ""},
      {"POST", kPassword, json({{"mevcut", kSecret}, {"yeni_parola", "Mavi deniz 2025"}}).dump()},
      {"GET", kBackups, ""},
      {"POST", kBackups, ""},
      {"GET", kSettings, ""},
      {"PUT", kSettings, R"({"tema": "koyu", "okul_adi": "Başka Okul"})"},
  };
  // A token differing only in its last character. The flip picks 'B' when the token ends in 'A'
  // and 'A' otherwise, so the character always changes.
  std::string near = token;
  near.back() = near.back() == 'A' ? 'B' : 'A';
  const std::string carriers[] = {
      "",
      "X-TS-Token: " + near + "\r\n",
      "Cookie: ts_oturum=" + near + "\r\n",
      // A wrong cookie is not rescued by the right header: the first carrier present counts.
      "Cookie: ts_oturum=" + near + "\r\nX-TS-Token: " + token + "\r\n",
  };
  // The guard's own refusal body is the expected text, so every refused route must answer with it
  // byte for byte.
  const std::string denied = desktop::session_guard::denied().body;
  // One connection per carrier sends all nine routes in turn. A refusal that closed the keep-alive
  // connection would make the next send throw.
  for (const auto& carrier : carriers) {
    Connection connection = with_fields(carrier);
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " with [" + carrier + "]");
      const Answer answer = connection.send(route.method, route.path, route.body);
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.text, denied);
      // No refusal may hand out the session cookie.
      EXPECT_EQ(answer.raw.header("set-cookie"), std::nullopt);
    }
  }
  // The token in the address must be the whole token, too.
  Connection bare = with_fields("");
  EXPECT_EQ(bare.send("GET", std::string(kStatus) + "?t=" + near).status, 403);
  // substr(1) drops the first character, so a token one character short is refused as well.
  EXPECT_EQ(bare.send("GET", std::string(kStatus) + "?t=" + token.substr(1)).status, 403);

  Connection allowed = with_token();
  // After every refusal the program is still fresh: not set up, and with the default theme.
  EXPECT_EQ(allowed.send("GET", kStatus).text,
            R"({"kurulum_tamam": false, "kilitli": false, "okul_adi": null, "surum": "9.8.7", "tema": "acik"})");
  // No refused set-up wrote the security file, and no refused backup request wrote a file.
  EXPECT_FALSE(fs::exists(data / "guvenlik.json"));
  EXPECT_TRUE(names_in(backups, "").empty());
}

TEST_F(ApiOverHttp, TheTokenFromTheAddressBecomesACookieThatCarriesTheFollowingRequests) {
  // The window opens the address with the token once; the page's own requests carry the cookie.
  Connection first = with_fields("");
  // With no header and no cookie, the token in the query of the first GET is accepted. The answer
  // sets a cookie carrying that token.
  const Answer opened = first.send("GET", std::string(kStatus) + "?t=" + token);
  EXPECT_EQ(opened.status, 200) << opened.text;
  // The exact attribute string is checked: Path=/, SameSite=Strict and HttpOnly, in this order.
  EXPECT_EQ(opened.raw.header("set-cookie"), "ts_oturum=" + token + "; Path=/; SameSite=Strict; HttpOnly");

  // On a new connection, beside a cookie of the page's own.
  Connection page = with_fields("Cookie: tema=koyu; ts_oturum=" + token + "\r\n");
  const Answer made = page.send("POST", kSetUp, kSetUpBody);
  EXPECT_EQ(made.status, 201) << made.text;
  EXPECT_EQ(made.raw.header("set-cookie"), std::nullopt) << "only a token from the address is turned into a cookie";
  const Answer status = page.send("GET", kStatus);
  EXPECT_EQ(status.body["kurulum_tamam"], true);
  EXPECT_EQ(status.body["okul_adi"], kSchool);
  // A PUT holding only `tema` keeps the stored school name, which is echoed back in the answer.
  const Answer settings = page.send("PUT", kSettings, R"({"tema": "koyu"})");
  EXPECT_EQ(settings.status, 200) << settings.text;
  EXPECT_EQ(settings.text, std::string(R"({"okul_adi": ")") + kSchool + R"(", "tema": "koyu"})");
}

TEST_F(ApiOverHttp, SetUpThenTheLockOpensWithEitherSecretAndEveryStartBeginsLocked) {
  Connection connection = with_token();
  const Answer fresh = connection.send("GET", kStatus);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body["kurulum_tamam"], false);

  // A body that is no JSON object is answered, not failed.
  for (const std::string body : {"", "okul_adi=x&parola=y", "[1, 2]", "{\"okul_adi\": \"\xC3\x28\"}"}) {
    SCOPED_TRACE(body);
    const Answer bad = connection.send("POST", kSetUp, body);
    EXPECT_EQ(bad.status, 400) << bad.text;
    EXPECT_EQ(bad.body["code"], "gecersiz_istek");
    EXPECT_EQ(bad.body["fields"], json::object());
  }
  // Both field errors come back in one answer: a name that is a single space and a seven-character
  // password.
  const Answer short_password =
      connection.send("POST", kSetUp, json({{"okul_adi", " "}, {"parola", "şifre12"}}).dump());
  EXPECT_EQ(short_password.status, 400);
  EXPECT_EQ(short_password.body["fields"],
            json({{"okul_adi", "Okul adı boş olamaz."}, {"parola", "Parola en az 8 karakter olmalı."}}));

  // parse() accepts the key as shown and yields its canonical form, which the log check at the end
  // also searches for.
  const std::string shown = set_up(connection);
  const auto canonical = backend::recovery_key::parse(shown);
  ASSERT_TRUE(canonical.has_value()) << shown;
  // A second set-up is refused with 409 while the first still stands.
  EXPECT_EQ(connection.send("POST", kSetUp, kSetUpBody).status, 409);
  // Texts go out as UTF-8, not escaped.
  const Answer set = connection.send("GET", kStatus);
  EXPECT_EQ(set.text, std::string(R"({"kurulum_tamam": true, "kilitli": false, "okul_adi": ")") + kSchool +
                          R"(", "surum": "9.8.7", "tema": "acik"})");

  const Answer closed = connection.send("POST", kLock);
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.text, R"({"kilitli": true})");

  struct Shut {
    const char* method;
    const char* path;
    std::string body;
  };
  // kLock is on the list because closing an already closed lock is also answered 423.
  const Shut shut[] = {
      {"POST", kLock, ""},
      {"POST", kPassword, json({{"mevcut", kSecret}, {"yeni_parola", "Mavi deniz 2025"}}).dump()},
      {"GET", kBackups, ""},
      {"POST", kBackups, ""},
      {"GET", kSettings, ""},
      {"PUT", kSettings, R"({"tema": "koyu"})"},
  };
  for (const auto& s : shut) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path);
    const Answer answer = connection.send(s.method, s.path, s.body);
    EXPECT_EQ(answer.status, 423) << answer.text;
    EXPECT_EQ(answer.body["code"], "kilitli");
  }
  // The refused backup POST wrote no manual backup.
  EXPECT_TRUE(names_in(backups, "elle-").empty());
  EXPECT_EQ(connection.send("GET", kStatus).body["kilitli"], true);
  // Set-up stays refused with 409 while the lock is closed.
  EXPECT_EQ(connection.send("POST", kSetUp, kSetUpBody).status, 409);

  struct Wrong {
    const char* member;
    std::string secret;
  };
  // A password differing only in the case of its first letter, and a well-formed but wrong
  // recovery key. Both get the same code and message.
  const Wrong wrong[] = {
      {"parola", "kırmızı elma 42"},
      {"kurtarma_anahtari", "2345-6789-ABCD-EFGH-JKLM-NPQR-STUV"},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.member);
    const Answer refused = connection.send("POST", kUnlock, unlock_body(w.member, w.secret));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body["code"], "yanlis_sir");
    EXPECT_EQ(refused.body["message"], "Parola ya da kurtarma anahtarı yanlış.");
  }
  EXPECT_EQ(connection.send("GET", kStatus).body["kilitli"], true);

  const Answer by_password = connection.send("POST", kUnlock, unlock_body("parola", kSecret));
  EXPECT_EQ(by_password.status, 200) << by_password.text;
  EXPECT_EQ(by_password.text, R"({"kilitli": false, "uyari": null})");
  EXPECT_EQ(connection.send("GET", kSettings).status, 200);

  ASSERT_EQ(connection.send("POST", kLock).status, 200);
  std::string typed;
  // Retypes the key as it might be copied from paper: dashes become spaces and letters lower case.
  // The unlock must still accept it.
  for (const char c : shown) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  const Answer by_key = connection.send("POST", kUnlock, unlock_body("kurtarma_anahtari", typed));
  EXPECT_EQ(by_key.status, 200) << by_key.text;
  EXPECT_EQ(connection.send("GET", kStatus).body["kilitli"], false);

  // The next start of the program finds the lock closed, whatever it was when the last one ended.
  stop();
  start();
  Connection after_restart = with_token();
  EXPECT_EQ(after_restart.send("GET", kStatus).body["kilitli"], true);
  EXPECT_EQ(after_restart.send("GET", kSettings).status, 423);
  EXPECT_EQ(after_restart.send("POST", kUnlock, unlock_body("parola", kSecret)).status, 200);

  // None of the secrets reached the log.
  const std::string log = log_text();
  // The password, the key as shown, its canonical form and the launch token must each be absent
  // from the log file.
  for (const std::string& secret : {std::string(kSecret), shown, *canonical, token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // The unlock itself is logged.
  EXPECT_NE(log.find("Kilit açıldı."), std::string::npos) << log;
}

TEST_F(ApiOverHttp, APasswordChangeLeavesATransitionBackupAndKeepsTheRecoveryKey) {
  Connection connection = with_token();
  const std::string shown = set_up(connection);
  // The security file before any change, used as the baseline for both the refused change and the
  // successful one.
  const std::string before = read_file(data / "guvenlik.json");

  const Answer refused = connection.send(
      "POST", kPassword, json({{"mevcut", "tahmin edilen"}, {"yeni_parola", "Mavi deniz 2025"}}).dump());
  EXPECT_EQ(refused.status, 401) << refused.text;
  EXPECT_EQ(refused.body["code"], "yanlis_sir");
  // A change with the wrong current password writes no transition backup and leaves the security
  // file byte for byte as before.
  EXPECT_TRUE(names_in(backups, "gecis-").empty());
  EXPECT_EQ(read_file(data / "guvenlik.json"), before);

  const Answer changed = connection.send(
      "POST", kPassword, json({{"mevcut", kSecret}, {"yeni_parola", "Mavi deniz 2025"}}).dump());
  EXPECT_EQ(changed.status, 200) << changed.text;
  EXPECT_EQ(changed.text, R"({"uyari": null})");

  // The transition backup, sealed, carries the state of before the change as its recovery header.
  const auto transitions = names_in(backups, "gecis-");
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_TRUE(transitions[0].ends_with(".tsbak")) << transitions[0];
  const std::string transition = read_file(backups / transitions[0]);
  ASSERT_TRUE(is_sealed(transition));
  // The header embedded in the sealed transition backup equals the security file as it was before
  // the change.
  EXPECT_EQ(crypto::embedded_recovery_metadata(bytes_of(transition)), bytes_of(before));
  // The change also archived exactly one earlier copy of the security file under the data folder.
  EXPECT_EQ(names_in(data, "guvenlik-arsiv-").size(), 1u);

  ASSERT_EQ(connection.send("POST", kLock).status, 200);
  // After the change the old password is refused, the new one opens the lock, and the key shown at
  // set-up still opens it.
  EXPECT_EQ(connection.send("POST", kUnlock, unlock_body("parola", kSecret)).status, 401);
  EXPECT_EQ(connection.send("POST", kUnlock, unlock_body("parola", "Mavi deniz 2025")).status, 200);
  ASSERT_EQ(connection.send("POST", kLock).status, 200);
  EXPECT_EQ(connection.send("POST", kUnlock, unlock_body("kurtarma_anahtari", shown)).status, 200);
}

TEST_F(ApiOverHttp, BackupsTakenNowLandBesideTheDataSealedAndAreListedNewestFirst) {
  Connection connection = with_token();
  // Before set-up there is no lock, so listing is allowed, and an empty folder lists as "[]".
  EXPECT_EQ(connection.send("GET", kBackups).text, "[]");
  set_up(connection);

  const Answer taken = connection.send("POST", kBackups);
  ASSERT_EQ(taken.status, 201) << taken.text;
  const std::string name = taken.body["ad"];
  EXPECT_TRUE(name.starts_with("elle-") && name.ends_with(".tsbak")) << name;
  // The backups folder is the data folder's sibling, where the program's own start puts them.
  const std::string content = read_file(backups / name);
  ASSERT_TRUE(is_sealed(content));
  // The sealed backup carries the current security file as its embedded recovery header.
  EXPECT_EQ(crypto::embedded_recovery_metadata(bytes_of(content)), bytes_of(read_file(data / "guvenlik.json")));

  // Backdating the first file by an hour makes the newest-first order certain, even when both
  // backups are taken within one clock tick.
  fs::last_write_time(backups / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const Answer later = connection.send("POST", kBackups);
  ASSERT_EQ(later.status, 201) << later.text;
  const Answer listed = connection.send("GET", kBackups);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), 2u) << listed.text;
  EXPECT_EQ(listed.body[0]["ad"], later.body["ad"]);
  EXPECT_EQ(listed.body[1]["ad"], name);
  // `boyut` is the file's size in bytes, and `sifreli` reports that it is sealed.
  EXPECT_EQ(listed.body[1]["boyut"], content.size());
  EXPECT_EQ(listed.body[1]["sifreli"], true);
}

TEST_F(ApiOverHttp, BackupsAskedForAtOnceOnManyConnectionsEachGetAWholeFileOfTheirOwn) {
  Connection connection = with_token();
  const std::string shown = set_up(connection);

  // More connections than workers, all asking in the same second.
  constexpr int kClients = 8;
  std::vector<Connection> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(with_token());
  std::vector<Answer> answers(kClients);
  // The latch releases all eight threads together, so the backup requests overlap.
  std::latch ready(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes only its own slot of `answers`, and the vector is read only after every
    // join.
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      answers[i] = clients[i].send("POST", kBackups);
    });
  }
  for (auto& thread : threads) thread.join();

  // Unwraps the data key through the recovery-key slot with the key shown at set-up. Each backup
  // is then decrypted here, without the server.
  const auto state = backend::security_state::read(data);
  ASSERT_TRUE(state.has_value());
  const auto data_key = backend::security_state::unwrap(*state, backend::security_state::Slot::recovery_key,
                                                        *backend::recovery_key::parse(shown));
  ASSERT_TRUE(data_key.has_value());
  std::vector<std::string> names;
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 201) << answer.text;
    names.push_back(answer.body["ad"]);
    const std::string content = read_file(backups / names.back());
    const auto image = crypto::decrypt_bytes(bytes_of(content), data_key->bytes());
    // The first 16 bytes of each decrypted image must be SQLite's file header, including its
    // trailing NUL.
    EXPECT_EQ(std::string(image.begin(), image.begin() + 16), std::string("SQLite format 3\0", 16));
  }
  std::sort(names.begin(), names.end());
  // After sorting, std::unique finds no adjacent equal names, so the eight answers named eight
  // different files.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "two answers name the same file";
  // Matching the sorted list means the folder holds exactly these manual backups, with no extra or
  // leftover one.
  EXPECT_EQ(names_in(backups, "elle-"), names);
  EXPECT_EQ(connection.send("GET", kBackups).body.size(), static_cast<std::size_t>(kClients));
}

}  // namespace
