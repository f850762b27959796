// Restore mode of the built program: on a real terminal, without one, and as the way back after the
// start refused a damaged database.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "backend/src/api.hpp"
#include "backend/src/key_derivation.hpp"
#include "backend/src/okul.hpp"
#include "desktop/lock.hpp"
#include "desktop/sqlite_db.hpp"
#include "e2e/program.hpp"
#include "support/terminal.hpp"
#include "support/test_support.hpp"
#include "webapp/application.hpp"
#include "webapp/http.hpp"
#include "webapp/registry.hpp"

using test_support::read_file;
using test_support::TempDir;
using test_support::TerminalProgram;
namespace fs = std::filesystem;

namespace {

// A non-ASCII password, so multi-byte input goes through the terminal and the key derivation; the
// tests also search output and the log for it to show it is never written out.
constexpr const char* kPassword = "Kırmızı elma 42";
// wait_for matches these prompts as exact text, so any change to the program's wording must be
// made here too.
constexpr const char* kNumberPrompt = "Geri yüklenecek yedeğin numarası (vazgeçmek için boş bırakın): ";
constexpr const char* kPasswordPrompt = "Uygulama parolası (kurtarma anahtarıyla açmak için boş bırakın): ";
constexpr const char* kKeyPrompt = "Kurtarma anahtarı (yazdırdığınız kâğıttaki): ";
constexpr const char* kConfirmPrompt = "Devam edilsin mi? [e/H] ";
constexpr const char* kCancelled = "Geri yükleme iptal edildi.\n";
// Ctrl+D: a terminal in line mode turns this byte into end of input for the reading program, so
// each prompt's end-of-file path can be driven by typing.
constexpr const char* kEndOfInput = "\x04";
// Argon2id at its cheapest; the cost travels in the security state, so the program uses it too.
constexpr backend::key_derivation::Params kFastKdf{.time_cost = 1, .memory_kib = 8, .parallelism = 1};

// Reads the name straight from a database file, opened read-only; it is used on the restored
// database and on the previous one kept aside, and gives an empty string when the query yields no
// value.
std::string school_name(const fs::path& db) {
  desktop::sqlite_db::Connection connection(db, {.read_only = true});
  return connection.query_text("SELECT okul_adi FROM okul_schoolconfig").value_or("");
}

// Sorted so results do not depend on directory order: callers count the 'db-onceki-' copies a
// restore keeps, or take the last daily backup in name order with back().
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The hosted application in this process, on the test's data directory: its own API renames the
// school, sets the password and takes the backups, as the user would in the window. Every call runs on
// a thread of its own, whose database connection closes with it, so nothing stays open on the
// database while the program works on it.
class School {
 public:
  // The application never reads the process environment here: one map points data and backups at
  // the test's folders, and the same lookup feeds both the component and the settings so they
  // agree.
  School(const fs::path& data, const fs::path& backups) {
    fs::create_directories(data);
    const std::map<std::string, std::string> values{{"WEBAPP_SETTINGS_MODULE", "config.settings"},
                                                    {"TS_DATA_DIR", data.string()},
                                                    {"TS_BACKUP_DIR", backups.string()}};
    // Captures the map by copy because the lookup is stored in the registry and the settings and
    // outlives this constructor's local map.
    const auto getenv = [values](const std::string& name) -> std::optional<std::string> {
      const auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
    // The component gets the cheap derivation cost, so setting up the password and sealing a
    // backup stay fast.
    registry_.add_component(backend::okul::COMPONENT_NAME, [getenv](webapp::registry::ComponentContext& context) {
      backend::okul::setup(context, {.getenv = getenv, .kdf = kFastKdf});
    });
    // reset first drops any application an earlier test left in this process; migrate creates the
    // tables before the handler serves its first request.
    on_own_thread([&] {
      webapp::application::reset();
      auto& application = webapp::application::initialise(
          {.registry = &registry_,
           .settings = {.getenv = getenv, .load_path = std::vector<fs::path>{fs::path(TS_SOURCE_DIR) / "backend"}}});
      application.migrate();
      handler_ = application.build_handler();
    });
  }
  // Resets the process-wide application so the next School, or the program's own tests, start with
  // none.
  ~School() { webapp::application::reset(); }

  void rename(const std::string& name) {
    EXPECT_EQ(call("PUT", backend::api::SETTINGS_PATH, nlohmann::json{{"okul_adi", name}}).first, 200);
  }
  // The recovery key as it is shown.
  std::string set_up_password(const std::string& name) {
    // 201 is the status of a first set-up; the key is taken as the response shows it and is later
    // typed at the key prompt.
    const auto [status, body] =
        call("POST", backend::api::SETUP_PATH, nlohmann::json{{"okul_adi", name}, {"parola", kPassword}});
    EXPECT_EQ(status, 201);
    return body.value("kurtarma_anahtari", "");
  }
  // The backup's file name.
  std::string take_backup() {
    // The request body is an empty object; "ad" is the file name inside the backup folder, and the
    // fixture joins it to the backup path later.
    const auto [status, body] = call("POST", backend::api::BACKUPS_PATH, nlohmann::json::object());
    EXPECT_EQ(status, 201);
    return body.value("ad", "");
  }

 private:
  // launch::async forces a new thread, and get() waits for it and rethrows anything the work
  // threw, so calls stay strictly one after another.
  template <class F>
  static void on_own_thread(F&& work) {
    std::async(std::launch::async, std::forward<F>(work)).get();
  }

  // The reply is filled by reference inside the thread; parse is told not to throw, so a body that
  // is not JSON becomes a discarded value instead of an exception.
  std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path, const nlohmann::json& body) {
    std::pair<int, nlohmann::json> reply;
    on_own_thread([&] {
      const auto response = handler_(webapp::http::make_request(method, path, {.body = body.dump()}));
      reply = {response.status, nlohmann::json::parse(response.body, nullptr, false)};
    });
    return reply;
  }

  // The application is given this registry's address, so the registry must stay alive as long as
  // the application does; the destructor resets the application before the members go.
  webapp::registry::Registry registry_;
  webapp::http::Handler handler_;
};

// A data directory with two backups the application took itself, a plain one and a newer sealed
// one, and a file of another kind beside them; the school has been renamed since.
class RestoreMode : public ::testing::Test {
 protected:
  // Order matters: the plain backup is taken before the password exists and the sealed one after
  // it, and the last rename makes the live database differ from both, so school_name shows which
  // one a restore brought back.
  void SetUp() override {
    School school(data, backups);
    school.rename("Düz Yedekteki Okul");
    plain = school.take_backup();
    recovery_key = school.set_up_password("Şifreli Yedekteki Okul");
    sealed = school.take_backup();
    school.rename("Bugünkü Okul");
    test_support::write_file(backups / "notlar.txt", "yedek değil");
    // The times are set an hour apart so the newest-first listing is fixed as sealed, then plain;
    // notlar.txt is the oldest, and it must still be left out of the list.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(backups / sealed, now - std::chrono::hours(1));
    fs::last_write_time(backups / plain, now - std::chrono::hours(2));
    fs::last_write_time(backups / "notlar.txt", now - std::chrono::hours(3));
    // Snapshot for expect_unchanged, taken when no connection is open, because every School call
    // closed its own with its thread.
    db_before = read_file(db);
  }

  // Putting the fake dialog program first in PATH means dialogs the program opens are recorded for
  // dialogs() to read rather than shown.
  std::map<std::string, std::string> environ() const {
    auto values = e2e::base_environ(temp);
    values["PATH"] = e2e::fake_zenity(temp).string() + ":" + values["PATH"];
    return values;
  }

  // The program, then --data-dir root, then the caller's arguments; root holds data, backups, logs
  // and instance.lock.
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> all{TS_PROGRAM, "--data-dir", root.string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // The program runs on a terminal so it can prompt, and echoes() can report whether that terminal
  // currently echoes typed keys.
  std::unique_ptr<TerminalProgram> on_terminal(const std::vector<std::string>& args) const {
    return std::make_unique<TerminalProgram>(argv(args), environ(), temp.path());
  }

  // A plain process with no terminal, for the runs where the program cannot ask anything.
  test_support::ProcessResult without_terminal(const std::vector<std::string>& args) const {
    return test_support::run_process(argv(args), {.environ = environ(), .working_dir = temp.path()});
  }

  std::string log() const { return read_file(root / "logs" / "uygulama.log"); }
  // Empty when no dialog was opened, since the record file only exists after one.
  std::string dialogs() const { return fs::exists(temp / "zenity.txt") ? read_file(temp / "zenity.txt") : ""; }

  // A run that stopped before restoring must leave the database byte for byte as it was and keep
  // no 'db-onceki-' copy, because a restore makes one of the previous database.
  void expect_unchanged() const {
    EXPECT_EQ(read_file(db), db_before);
    EXPECT_TRUE(names_starting(data, "db-onceki-").empty());
  }

  // Declared first because root, data, backups and db are built from it, and members are
  // initialised in declaration order.
  TempDir temp;
  fs::path root = temp / "veri";
  fs::path data = root / "data";
  fs::path backups = root / "backups";
  fs::path db = data / "db.sqlite3";
  std::string plain, sealed, recovery_key, db_before;
};

TEST_F(RestoreMode, PicksFromTheListWithThePasswordTypedUnseen) {
  auto program = on_terminal({"--geri-yukle"});
  ASSERT_TRUE(program->wait_for(kNumberPrompt)) << program->output();
  const std::string listing = program->output();
  // Entry 1 is the sealed backup because its time is newer; entry 2 is the plain one, and the
  // absence of a third entry shows notlar.txt is skipped.
  EXPECT_NE(listing.find(fmt::format("Tirvan Durov — yedekten geri yükleme\nVeri klasörü : {}\nYedek klasörü: {}\n\n"
                                     "Geri yüklenebilir yedekler (en yeniden eskiye):\n   1) {}  (şifreli, ",
                                     data.string(), backups.string(), sealed)),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find(fmt::format("\n   2) {}  (düz, ", plain)), std::string::npos) << listing;
  EXPECT_EQ(listing.find("   3) "), std::string::npos) << listing;
  EXPECT_EQ(listing.find("notlar.txt"), std::string::npos) << listing;

  // With two entries, 3 is out of range: the program repeats the prompt after the error instead of
  // ending.
  program->type("3\n");
  ASSERT_TRUE(program->wait_for(std::string("Geçersiz seçim; listedeki numaralardan birini yazın.\n") + kNumberPrompt))
      << program->output();
  program->type("1\n");
  ASSERT_TRUE(program->wait_for(kPasswordPrompt)) << program->output();
  // Echo is off while the password is read and back on by the confirmation prompt.
  EXPECT_FALSE(program->echoes());
  program->type(std::string(kPassword) + "\n");
  ASSERT_TRUE(program->wait_for(kConfirmPrompt)) << program->output();
  EXPECT_TRUE(program->echoes());
  program->type("E\n");
  const auto result = program->finish();

  EXPECT_EQ(result.exit_code, 0) << result.out;
  // Since echo was off, the typed password never appears in what the terminal showed.
  EXPECT_EQ(result.out.find(kPassword), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(std::string(kPasswordPrompt) +
                            fmt::format("\n\nYedek : {} (şifreli)\nHedef : {}\nMevcut veritabanı silinmez; "
                                        "'db-onceki-*' adıyla aynı klasörde saklanır.\n",
                                        sealed, db.string())),
            std::string::npos)
      << result.out;
  // The kept copy's name is not known in advance, so it is found by prefix and used to build the
  // expected closing message.
  const auto kept = names_starting(data, "db-onceki-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(result.out.ends_with(fmt::format("[e/H] E\n\nGeri yükleme tamamlandı.\n"
                                               "Önceki veritabanı kenara alındı: {}\n"
                                               "guvenlik.json yedekteki kurtarma başlığından yeniden yazıldı.\n"
                                               "Programı şimdi normal şekilde açabilirsiniz.\n",
                                               (data / kept[0]).string())))
      << result.out;
  EXPECT_TRUE(program->echoes());
  // The restored database carries the sealed backup's name and the kept copy carries today's, so
  // the copy is the previous database moved aside.
  EXPECT_EQ(school_name(db), "Şifreli Yedekteki Okul");
  EXPECT_EQ(school_name(data / kept[0]), "Bugünkü Okul");
  EXPECT_NE(log().find("INFO tirvan_vezav.restore Yedekten geri yükleme tamamlandı: " + sealed), std::string::npos);
  EXPECT_EQ(log().find(kPassword), std::string::npos);
}

TEST_F(RestoreMode, OpensWithTheRecoveryKeyTypedAtItsPrompt) {
  // A bare file name is enough; the backup is looked up in the backup folder.
  auto program = on_terminal({"--geri-yukle", sealed});
  ASSERT_TRUE(program->wait_for(kPasswordPrompt)) << program->output();
  // An empty password line switches to the recovery key prompt.
  program->type("\n");
  ASSERT_TRUE(program->wait_for(kKeyPrompt)) << program->output();
  EXPECT_TRUE(program->echoes()) << "the key is read from paper and may be seen";
  std::string typed = recovery_key;
  // Lower-cased and padded with blanks: the restore still succeeds, so the program trims the key
  // and ignores its letter case.
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
  program->type("  " + typed + " \n");
  ASSERT_TRUE(program->wait_for(kConfirmPrompt)) << program->output();
  program->type("evet\n");
  const auto result = program->finish();
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(result.out.find("guvenlik.json yedekteki kurtarma başlığından yeniden yazıldı.\n"), std::string::npos);
  EXPECT_EQ(school_name(db), "Şifreli Yedekteki Okul");
  EXPECT_EQ(log().find(recovery_key), std::string::npos);
  EXPECT_EQ(log().find(typed), std::string::npos);
}

TEST_F(RestoreMode, EveryPromptCanEndTheRun) {
  struct Step {
    const char* prompt;
    std::string keys;
  };
  // The error for a run with neither secret; such runs end with exit code 9, cancellations with 0.
  const auto no_secret = std::string("\nHATA: Parola ya da kurtarma anahtarı girilmedi.\n");
  const struct {
    const char* name;
    bool from_list;  // else the sealed backup by name
    std::vector<Step> steps;
    int exit_code;
    std::string ending;
  } cases[] = {
      {"cancel at the list", true, {{kNumberPrompt, "\n"}}, 0, kCancelled},
      {"end of input at the list", true, {{kNumberPrompt, kEndOfInput}}, 0, kCancelled},
      {"cancel at the confirmation", false, {{kPasswordPrompt, "yanlış da olsa\n"}, {kConfirmPrompt, "h\n"}}, 0,
       std::string("h\n") + kCancelled},
      {"end of input at the confirmation", false, {{kPasswordPrompt, "x\n"}, {kConfirmPrompt, kEndOfInput}}, 0,
       std::string(kConfirmPrompt) + kCancelled},
      {"end of input at the password and at the key", false, {{kPasswordPrompt, kEndOfInput}, {kKeyPrompt, kEndOfInput}},
       9, std::string(kKeyPrompt) + no_secret},
      {"no password, end of input at the key", false, {{kPasswordPrompt, "\n"}, {kKeyPrompt, kEndOfInput}}, 9,
       std::string(kKeyPrompt) + no_secret},
      {"no password, blanks for the key", false, {{kPasswordPrompt, "\n"}, {kKeyPrompt, "   \n"}}, 9,
       std::string(kKeyPrompt) + "   \n" + no_secret},
  };
  // Every case starts a fresh program on the same fixture, which is never reset, so
  // expect_unchanged also proves that the earlier cases changed nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = on_terminal(c.from_list ? std::vector<std::string>{"--geri-yukle"}
                                           : std::vector<std::string>{"--geri-yukle", sealed});
    for (const auto& step : c.steps) {
      ASSERT_TRUE(program->wait_for(step.prompt)) << program->output();
      program->type(step.keys);
    }
    const auto result = program->finish();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out;
    EXPECT_TRUE(result.out.ends_with(c.ending)) << result.out;
    // Echo must be on after the run even when it ended at a prompt that had turned echo off.
    EXPECT_TRUE(program->echoes());
    expect_unchanged();
  }
}

TEST_F(RestoreMode, AWrongPasswordGetsTheServicesOwnWords) {
  // A full path works as well as a bare name.
  auto program = on_terminal({"--geri-yukle", (backups / sealed).string()});
  ASSERT_TRUE(program->wait_for(kPasswordPrompt)) << program->output();
  program->type("Yanlış parola\n");
  ASSERT_TRUE(program->wait_for(kConfirmPrompt)) << program->output();
  program->type("e\n");
  const auto result = program->finish();
  // The password is tried only after the answer "e"; a wrong one gives exit 9 and the service's
  // message, with nothing restored.
  EXPECT_EQ(result.exit_code, 9) << result.out;
  EXPECT_TRUE(result.out.ends_with("e\n\nHATA: Parola ya da kurtarma anahtarı bu yedeği açmıyor.\n")) << result.out;
  EXPECT_EQ(result.out.find("Yanlış parola"), std::string::npos);
  EXPECT_TRUE(dialogs().empty()) << "a terminal gets the message, not a dialog";
  expect_unchanged();
  EXPECT_NE(log().find("ERROR tirvan_vezav.restore Geri yükleme başarısız: Parola ya da kurtarma anahtarı bu yedeği açmıyor."),
            std::string::npos);
}

TEST_F(RestoreMode, ASignalAtThePasswordPromptLeavesTheEchoOn) {
  const struct {
    const char* name;
    int signal;
    // Ctrl+C is typed as a byte, which the terminal turns into SIGINT; the other signals go
    // straight to the process.
    bool typed;  // Ctrl+C at the terminal, else sent to the process
  } cases[] = {{"Ctrl+C", SIGINT, true}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = on_terminal({"--geri-yukle", sealed});
    ASSERT_TRUE(program->wait_for(kPasswordPrompt)) << program->output();
    ASSERT_FALSE(program->echoes());
    program->type("yarım paro");
    if (c.typed) {
      program->type("\x03");
    } else {
      ::kill(program->pid(), c.signal);
    }
    const auto result = program->finish();
    // The program ends by the signal itself rather than a normal exit, yet echo is back on and the
    // half-typed text was never shown.
    EXPECT_EQ(result.signal, c.signal) << result.out;
    EXPECT_TRUE(program->echoes());
    EXPECT_EQ(result.out.find("yarım paro"), std::string::npos) << result.out;
    expect_unchanged();
    // Acquiring the instance lock shows the killed run did not leave it held.
    desktop::lock::SingleInstanceLock lock(root / "instance.lock");
    EXPECT_NO_THROW(lock.acquire());
  }
}

// Under a job-control shell: Ctrl+Z at the password prompt leaves the shell a terminal that echoes,
// and after "fg" the rest of the password is typed unseen again.
TEST_F(RestoreMode, AStopAtThePasswordPromptGivesTheEchoBackUntilTheJobContinues) {
  auto args = argv({"--geri-yukle", sealed});
  // The program runs under the job_control test program, which acts as the shell that receives the
  // stop.
  args.insert(args.begin(), std::string(TS_TEST_PROGRAMS_DIR) + "/job_control");
  TerminalProgram program(args, environ(), temp.path());
  ASSERT_TRUE(program.wait_for(kPasswordPrompt)) << program.output();
  ASSERT_FALSE(program.echoes());
  // Ctrl+Z after part of the password; the terminal turns it into a stop signal for the program.
  program.type("Kırmızı \x1a");
  ASSERT_TRUE(program.wait_for("\n[durdu: yankı ")) << program.output();
  ASSERT_TRUE(program.wait_for("]\n")) << program.output();
  // The wrapper reports the terminal's echo state at the stop, and it must read as on.
  ASSERT_NE(program.output().find("[durdu: yankı açık]"), std::string::npos) << program.output();
  program.type("fg\n");
  // Waiting until echo is off again before typing, so no part of the password can be echoed.
  ASSERT_TRUE(program.wait_for_echo(false)) << program.output();
  // The stop threw away what was typed before it.
  program.type(std::string(kPassword) + "\n");
  ASSERT_TRUE(program.wait_for(kConfirmPrompt)) << program.output();
  program.type("e\n");
  const auto result = program.finish();
  EXPECT_EQ(result.exit_code, 0) << result.out;
  // Neither the part typed before the stop nor the rest shows up in the output.
  EXPECT_EQ(result.out.find("Kırmızı"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("elma 42"), std::string::npos) << result.out;
  EXPECT_EQ(school_name(db), "Şifreli Yedekteki Okul");
}

TEST_F(RestoreMode, AnotherInstanceGetsADialogAndNoPrompt) {
  desktop::lock::SingleInstanceLock other(root / "instance.lock");
  // The test holds the instance lock, so the program must leave with exit 2, print nothing and
  // show only the dialog.
  other.acquire();
  auto program = on_terminal({"--geri-yukle"});
  const auto result = program->finish();
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(dialogs(),
            "--error\n--no-markup\n--title=Tirvan Durov zaten çalışıyor\n"
            "--text=Geri yükleme için önce açık olan programı kapatın.\n");
  expect_unchanged();
}

TEST_F(RestoreMode, WithoutATerminalTheCommandLineSaysEverything) {
  // A password on the command line is not enough without a terminal: with no --evet nobody can
  // confirm, so the run fails with 9 and a dialog and restores nothing.
  const auto quiet = without_terminal({"--geri-yukle", (backups / sealed).string(), "--parola", kPassword});
  EXPECT_EQ(quiet.exit_code, 9) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(dialogs(),
            "--error\n--no-markup\n--title=Geri yükleme başarısız\n"
            "--text=Onay sorusu sorulamadı (konsol yok); --evet ile çalıştırın.\n");
  expect_unchanged();

  // Adding --evet gives the same restore with nothing on stdout or stderr.
  const auto restored = without_terminal({"--geri-yukle", (backups / sealed).string(), "--evet", "--parola", kPassword});
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(restored.out, "");
  EXPECT_EQ(restored.err, "");
  EXPECT_EQ(school_name(db), "Şifreli Yedekteki Okul");
  EXPECT_EQ(names_starting(data, "db-onceki-").size(), 1u);
  EXPECT_EQ(log().find(kPassword), std::string::npos);
}

// The way back the damaged database's message points to: the last daily backup comes back and the
// next start passes every gate with its data.
TEST(RestoreAfterDamage, TheLastDailyBackupBringsTheStartBack) {
  TempDir temp;
  const fs::path root = temp / "veri";
  const fs::path db = root / "data" / "db.sqlite3";
  // --autotest starts the program and stops it again, so each call is one full start.
  const auto start = [&] { return e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"}); };
  const auto first = start();  // makes and migrates the database
  ASSERT_EQ(first.exit_code, 0) << first.err;
  {
    desktop::sqlite_db::Connection connection(db);
    connection.execute("UPDATE okul_schoolconfig SET okul_adi = 'Yedekteki Okul'");
  }
  const auto second = start();  // takes today's backup
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The newest daily backup in name order is the one restored below.
  const auto daily = names_starting(root / "backups", "gunluk-");
  ASSERT_FALSE(daily.empty());

  // The file begins with the database file header but the rest is filler, and the next start
  // refuses it with exit 3.
  const std::string damaged = "SQLite format 3" + std::string(300, '\x07');
  test_support::write_file(db, damaged);
  const auto refused = start();
  ASSERT_EQ(refused.exit_code, 3) << refused.err;

  const auto restored = e2e::run_program(temp, {"--data-dir", root.string(), "--geri-yukle", daily.back(), "--evet"});
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(restored.out, "");
  EXPECT_EQ(school_name(db), "Yedekteki Okul");
  const auto kept = names_starting(root / "data", "db-onceki-");
  ASSERT_EQ(kept.size(), 1u);
  // The damaged file is kept aside unchanged, not deleted.
  EXPECT_EQ(read_file(root / "data" / kept[0]), damaged);

  // After the restore a normal start succeeds again and sees the backed-up data.
  const auto after = start();
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(school_name(db), "Yedekteki Okul");
}

}  // namespace
