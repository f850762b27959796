/*
 * Tests the restore mode by calling run_restore with RestoreOptions whose callbacks are doubles
 * that record into fixture fields: console text into transcript, the order of console, backend and
 * service calls into steps, error dialogs into dialogs, and each restore-service call into calls.
 * Typed answers are queued in a deque and taken one per prompt; an empty queue reads as end of
 * input. Logging is configured once for the whole suite into a temporary folder, so log_text can
 * look for the records a run leaves. list_backups and detail::read_password_keys are also tested
 * directly, without the fixture.
 */
#include "desktop/restore.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>

#include "desktop/backup_crypto.hpp"
#include "desktop/lock.hpp"
#include "desktop/logging_setup.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace restore = desktop::restore;
namespace errors = desktop::errors;
using desktop::main::CommandLine;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using Answers = std::vector<std::optional<std::string>>;  // absent: end of input

// Marks end of input inside an Answers list; next_answer also returns nullopt once the queue is
// empty, so running out of answers acts the same way.
constexpr auto kEnd = std::nullopt;
// The first six bytes of backup_crypto::MAGIC. A backup whose content begins with them is listed
// as sealed, while a file holding only five of them (kisa.tsbak below) is listed as plain.
const std::string kSealedStart(reinterpret_cast<const char*>(desktop::backup_crypto::MAGIC.data()), 6);

// An empty file string means no file was named, so with a console the mode lists the backup folder
// and asks for a number.
CommandLine restore_of(std::string file) {
  CommandLine command_line;
  command_line.geri_yukle = std::move(file);
  return command_line;
}

// Shows the backups newest first in the order given: the first one gets the latest time.
void age_in_order(const std::vector<fs::path>& newest_first) {
  // Gives the i-th path the time now minus (i + 1) hours, so a list of three gets now-1h, now-2h
  // and now-3h, and the newest-first listing repeats the given order.
  const auto now = fs::file_time_type::clock::now();
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    fs::last_write_time(newest_first[i], now - std::chrono::hours(i + 1));
  }
}

// One recorded call to the restore-service double. backup keeps only the file name, so tests that
// need the exact path use their own service.
struct ServiceCall {
  std::string backup;
  std::optional<std::string> password;
  std::optional<std::string> recovery_key;
};

// One restore run against doubles of the console, the dialogs, the hosted application and its
// service. The transcript reads as the terminal would show it: every answer typed at a line prompt
// is echoed with its Enter, a password only with the line break the reader writes.
class RestoreMode : public ::testing::Test {
 protected:
  // One log folder serves every test in the suite and records pile up across tests, so log checks
  // use find and never equality.
  static void SetUpTestSuite() {
    logs_ = std::make_unique<TempDir>();
    desktop::logging_setup::configure_logging(logs_->path());
  }
  static void TearDownTestSuite() { logs_.reset(); }

  static std::string log_text() { return read_file(logs_->path() / "uygulama.log"); }

  // Each test starts with data and backup folders present under its own TempDir;
  // AnEmptyBackupFolderIsAFailure removes the backup folder to cover its absence.
  void SetUp() override {
    fs::create_directories(paths.data);
    fs::create_directories(paths.backups);
  }

  fs::path backup(const std::string& name, const std::string& content) {
    write_file(paths.backups / name, content);
    return paths.backups / name;
  }

  // Built afresh for every run. Each callback captures this and reads fixture fields when it is
  // called, so a test can change interactive, allocated, result or a failure between runs.
  restore::RestoreOptions options() {
    restore::RestoreOptions o;
    // Records the step and reports whether a console is there; false makes the mode use dialogs,
    // print nothing and ask nothing.
    o.ensure_console = [this] {
      steps.push_back("ensure_console");
      return interactive;
    };
    // Reports whether the mode itself made the console; only then does it end with the Enter pause
    // (ThePauseIsOnlyForAConsoleTheModeMade).
    o.console_allocated = [this] { return allocated; };
    o.console = restore::Console{
        [this](std::string_view text) { transcript += text; },
        [this]() -> std::optional<std::string> {
          // The line reader echoes a typed answer with its Enter. On end of input it echoes
          // nothing, so the cancel message follows the prompt on the same line.
          auto answer = next_answer();
          if (answer) transcript += *answer + "\n";
          return answer;
        },
        [this](std::string_view prompt) -> std::optional<std::string> {
          // The secret reader writes its prompt and a line break but never the answer, so a typed
          // password stays out of the transcript.
          transcript += prompt;
          auto answer = next_answer();
          transcript += "\n";
          return answer;
        },
    };
    o.show_error = [this](const std::string& title, const std::string& message) {
      dialogs.emplace_back(title, message);
    };
    // A fixed backend folder lets steps be compared as exact strings.
    o.resolve_backend_dir = [] { return fs::path("/uygulama"); };
    // Rethrows backend_failure to stand for a failed initialisation; in that case load_service is
    // never reached.
    o.prepare_backend = [this](const fs::path& backend, const fs::path& data) {
      steps.push_back(fmt::format("prepare_backend {} {}", backend.string(), data.string()));
      if (backend_failure) std::rethrow_exception(backend_failure);
    };
    // The returned function checks that the target is the data database, records the call, then
    // either throws service_failure or returns result.
    o.load_service = [this]() -> restore::RestoreDatabase {
      steps.push_back("load_service");
      return [this](const fs::path& backup, const fs::path& db, const std::optional<std::string>& password,
                    const std::optional<std::string>& recovery_key) {
        EXPECT_EQ(db, paths.db_path());
        calls.push_back({backup.filename().string(), password, recovery_key});
        if (service_failure) std::rethrow_exception(service_failure);
        return result;
      };
    };
    // Home and working folder lie inside temp, so "~/" arguments and relative paths resolve within
    // the test folder.
    o.home = [this] { return (temp / "ev").string(); };
    o.current_dir = [this] { return temp / "calisma"; };
    return o;
  }

  // Uses fresh options, so every run sees the current field values.
  int run(const CommandLine& command_line) { return restore::run_restore(paths, command_line, options()); }

  TempDir temp;
  desktop::paths::AppPaths paths{temp / "kok", temp / "kok/data", temp / "kok/backups", temp / "kok/logs",
                                 temp / "kok/cache"};
  bool interactive = true;
  bool allocated = false;
  std::deque<std::optional<std::string>> answers;
  std::string transcript;
  std::vector<std::string> steps;
  std::vector<std::pair<std::string, std::string>> dialogs;
  std::vector<ServiceCall> calls;
  // What the service double returns; a test sets old_db_path so the closing lines can report it.
  restore::RestoreResult result{};
  // A null pointer means that stage succeeds.
  std::exception_ptr backend_failure;
  std::exception_ptr service_failure;

 private:
  // Pops the next queued answer, or gives end of input once the queue is empty.
  std::optional<std::string> next_answer() {
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }

  // Static so that one log folder lives from SetUpTestSuite to TearDownTestSuite.
  static inline std::unique_ptr<TempDir> logs_;
};

// The opening block a console run prints first, even when it then fails at once.
std::string header(const desktop::paths::AppPaths& paths) {
  return fmt::format("Tirvan Durov — yedekten geri yükleme\nVeri klasörü : {}\nYedek klasörü: {}\n\n",
                     paths.data.string(), paths.backups.string());
}

// Only the two .tsbak files are listed, so "3" is out of range, just as "0", "1a" and "-1" are.
// Each bad answer prints the invalid line and asks again. " 1 " is trimmed and picks the newest
// entry, which is sealed: 6 + 3000 = 3006 bytes shows as 2 KB.
TEST_F(RestoreMode, AWholeSessionPicksASealedBackupFromTheListAndRestoresIt) {
  const auto sealed = backup("gunluk-2025-03-02.tsbak", kSealedStart + std::string(3000, 'x'));
  const auto plain = backup("gunluk-2025-03-01.tsbak", std::string(1500, 'y'));
  backup("notlar.txt", "bir not");
  age_in_order({sealed, plain, paths.backups / "notlar.txt"});
  result = {paths.data / "db-onceki-2025-03-03-101500.sqlite3", true};
  // "  gizli parola " is the password, passed on untrimmed; "E" confirms, since case is ignored.
  answers = {"0", "3", "1a", "-1", " 1 ", "  gizli parola ", "E"};

  EXPECT_EQ(run(restore_of("")), errors::EXIT_OK);
  const std::string invalid = "Geçersiz seçim; listedeki numaralardan birini yazın.\n";
  const std::string prompt = "Geri yüklenecek yedeğin numarası (vazgeçmek için boş bırakın): ";
  EXPECT_EQ(transcript,
            header(paths) + "Geri yüklenebilir yedekler (en yeniden eskiye):\n"
                            "   1) gunluk-2025-03-02.tsbak  (şifreli, 2 KB)\n"
                            "   2) gunluk-2025-03-01.tsbak  (düz, 1 KB)\n" +
                prompt + "0\n" + invalid + prompt + "3\n" + invalid + prompt + "1a\n" + invalid + prompt + "-1\n" +
                invalid + prompt + " 1 \n" +
                "Uygulama parolası (kurtarma anahtarıyla açmak için boş bırakın): \n"
                "\nYedek : gunluk-2025-03-02.tsbak (şifreli)\n" +
                fmt::format("Hedef : {}\n", paths.db_path().string()) +
                "Mevcut veritabanı silinmez; 'db-onceki-*' adıyla aynı klasörde saklanır.\n"
                "Devam edilsin mi? [e/H] E\n"
                "\nGeri yükleme tamamlandı.\n" +
                fmt::format("Önceki veritabanı kenara alındı: {}\n", result.old_db_path->string()) +
                "guvenlik.json yedekteki kurtarma başlığından yeniden yazıldı.\n"
                "Programı şimdi normal şekilde açabilirsiniz.\n");
  // Exactly one service call with the password and no key shows the typed secret reached the
  // service untouched.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].backup, "gunluk-2025-03-02.tsbak");
  EXPECT_EQ(calls[0].password, "  gizli parola ") << "taken as typed";
  EXPECT_EQ(calls[0].recovery_key, std::nullopt);
  // The console comes first, the backend is prepared with its folder and the data folder, and the
  // service is loaded last.
  EXPECT_EQ(steps, (std::vector<std::string>{"ensure_console", "prepare_backend /uygulama " + paths.data.string(),
                                             "load_service"}));
  EXPECT_TRUE(dialogs.empty());
  // A successful restore leaves an INFO record under the restore logger that names the file.
  EXPECT_NE(log_text().find("INFO tirvan_vezav.restore Yedekten geri yükleme tamamlandı: gunluk-2025-03-02.tsbak"),
            std::string::npos);
}

// Kind comes from the first bytes and size from the length, never from the name. Sizes round down
// to whole KB with a floor of 1: 0, 1023 and 2047 bytes all show 1 KB, and 2048 shows 2 KB.
TEST_F(RestoreMode, TheListingNumbersSizesAndKindsByTheFilesThemselves) {
  const struct {
    std::string name;
    std::string content;
    std::string shown;
  } files[] = {
      {"bos.tsbak", "", "(düz, 1 KB)"},
      {"a.tsbak", std::string(1023, 'a'), "(düz, 1 KB)"},
      {"b.tsbak", std::string(2047, 'b'), "(düz, 1 KB)"},
      {"c.tsbak", std::string(2048, 'c'), "(düz, 2 KB)"},
      {"adi-ne-olursa.tsbak", kSealedStart + "?", "(şifreli, 1 KB)"},
      {"kisa.tsbak", kSealedStart.substr(0, 5), "(düz, 1 KB)"},
      {"d.tsbak", "d", "(düz, 1 KB)"},
      {"e.tsbak", "e", "(düz, 1 KB)"},
      {"f.tsbak", "f", "(düz, 1 KB)"},
      {"g.tsbak", "g", "(düz, 1 KB)"},
  };
  std::vector<fs::path> order;
  for (const auto& file : files) order.push_back(backup(file.name, file.content));
  age_in_order(order);
  // A single empty answer cancels right after the listing, so only the listing is checked.
  answers = {""};

  EXPECT_EQ(run(restore_of("")), errors::EXIT_OK);
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].name);
    // Numbers are right-aligned in two columns after two spaces, so entry 9 is preceded by three
    // spaces and entry 10 by two.
    EXPECT_NE(transcript.find(fmt::format("\n  {:>2}) {}  {}\n", i + 1, files[i].name, files[i].shown)),
              std::string::npos)
        << transcript;
  }
  EXPECT_NE(transcript.find("\n   9) f.tsbak  ("), std::string::npos);
  EXPECT_NE(transcript.find("\n  10) g.tsbak  ("), std::string::npos);
}

// Each control character (ESC, BEL, newline, the two-byte C1 character, DEL) and each invalid
// UTF-8 byte is shown as one '?', while valid multibyte letters are kept.
TEST_F(RestoreMode, NamesReachTheTerminalWithoutControlCharactersOrBrokenUtf8) {
  // A file dropped into the backups folder picks its own name; the terminal must not act on it.
  const struct {
    std::string name;
    std::string shown;
  } files[] = {
      {"ekran\x1b[2J\x1b]0;baslik\x07.tsbak", "ekran?[2J?]0;baslik?.tsbak"},
      {"iki\n  2) sahte.tsbak", "iki?  2) sahte.tsbak"},
      {"c1-\xc2\x9b[31m.tsbak", "c1-?[31m.tsbak"},
      {"sil\x7f.tsbak", "sil?.tsbak"},
      {"bozuk-\xff\xc3.tsbak", "bozuk-??.tsbak"},
      {"türkçe-ğİ.tsbak", "türkçe-ğİ.tsbak"},
  };
  std::vector<fs::path> order;
  for (const auto& file : files) order.push_back(backup(file.name, "x"));
  age_in_order(order);
  answers = {"1", "e"};

  EXPECT_EQ(run(restore_of("")), errors::EXIT_OK);
  for (std::size_t i = 0; i < std::size(files); ++i) {
    EXPECT_NE(transcript.find(fmt::format("\n  {:>2}) {}  (düz, 1 KB)\n", i + 1, files[i].shown)),
              std::string::npos)
        << transcript;
  }
  // The confirmation summary uses the same cleaned name.
  EXPECT_NE(transcript.find("\nYedek : " + files[0].shown + " (düz)\n"), std::string::npos) << transcript;
  ASSERT_EQ(calls.size(), 1u);
  // The cleaning is for display only: the service receives the name as it is on disk.
  EXPECT_EQ(calls[0].backup, files[0].name) << "the file itself is restored";

  transcript.clear();
  // A missing argument is echoed cleaned in the not-found error as well.
  EXPECT_EQ(run(restore_of("yok\x1b[31m")), errors::EXIT_RESTORE_FAILED);
  EXPECT_TRUE(transcript.ends_with("\nHATA: Yedek dosyası bulunamadı: yok?[31m\n")) << transcript;
}

TEST_F(RestoreMode, AListedFileThatBecameAFifoIsShownWithoutWaitingForAWriter) {
  const auto first = backup("birinci.tsbak", kSealedStart + "x");
  const auto second = backup("ikinci.tsbak", kSealedStart + "y");
  age_in_order({first, second});
  // A copy of the options, captured by reference in the async run below.
  restore::RestoreOptions o = options();
  // Swapped after the listing was made, before the kinds are read.
  const auto write = o.console->write;
  o.console->write = [&](std::string_view text) {
    // Replaces the second file with a FIFO the moment the listing header is written, after the
    // files were collected but before their kinds are read. A blocking open for reading would wait
    // for a writer forever.
    if (text.starts_with("Geri yüklenebilir yedekler") && fs::is_regular_file(second)) {
      fs::remove(second);
      ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);
    }
    write(text);
  };
  answers = {""};
  // Runs on another thread so a hang can be detected with a timeout instead of stalling the suite.
  auto done = std::async(std::launch::async, [&] { return restore::run_restore(paths, restore_of(""), o); });
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked on the FIFO";
    // A writer lets the stuck reader go on.
    while (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
      const int fd = ::open(second.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_EQ(done.get(), errors::EXIT_OK);
  // The FIFO is listed as a plain 1 KB entry.
  EXPECT_NE(transcript.find("\n   1) birinci.tsbak  (şifreli, 1 KB)\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("\n   2) ikinci.tsbak  (düz, 1 KB)\n"), std::string::npos) << transcript;
}

// "01" is accepted as 1 and " 2 " after trimming. "0", "4", "+1", "1.0" and a non-ASCII digit are
// rejected and asked again. An empty line, blanks only or end of input cancel, even after a wrong
// answer.
TEST_F(RestoreMode, TheNumberPromptSelectsReasksOrCancels) {
  const struct {
    const char* name;
    Answers answers;
    std::optional<std::string> chosen;  // absent: cancelled
  } cases[] = {
      {"second with blanks", {" 2 "}, "ikinci.tsbak"},
      {"leading zero", {"01"}, "birinci.tsbak"},
      {"wrong answers, then one", {"0", "4", "+1", "1.0", "٢", "3"}, "ucuncu.tsbak"},
      {"empty line", {""}, std::nullopt},
      {"blanks only", {"   "}, std::nullopt},
      {"end of input", {kEnd}, std::nullopt},
      {"end of input after a wrong answer", {"9", kEnd}, std::nullopt},
  };
  const auto first = backup("birinci.tsbak", "1"), second = backup("ikinci.tsbak", "2"),
             third = backup("ucuncu.tsbak", "3");
  age_in_order({first, second, third});
  answers.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    transcript.clear();
    answers.assign(c.answers.begin(), c.answers.end());
    // The confirming "e" is queued only when a backup gets chosen; the empty-queue check below
    // proves no prompt was skipped and none was extra.
    if (c.chosen) answers.push_back("e");
    EXPECT_EQ(run(restore_of("")), errors::EXIT_OK);
    if (c.chosen) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].backup, *c.chosen);
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(transcript.ends_with("Geri yükleme iptal edildi.\n")) << transcript;
      EXPECT_EQ(transcript.find("Yedek : "), std::string::npos) << "no summary after a cancel";
    }
    EXPECT_TRUE(answers.empty()) << "every answer was asked for";
  }
}

// An argument is tried first as a path: relative to the working folder, with "~/" expanded to
// home, or absolute and with any extension. Only after that is it tried as a name in the backup
// folder. yedek.tsbak exists in both places and the working-folder copy wins; a folder named like
// a backup is not accepted.
TEST_F(RestoreMode, AFileArgumentIsAPathFirstThenANameInTheBackupFolder) {
  write_file(temp / "calisma" / "yedek.tsbak", "calisma");
  write_file(paths.backups / "yedek.tsbak", "yedekler");
  write_file(paths.backups / "sadece-burada.tsbak", "yedekler");
  write_file(temp / "ev" / "indirilen.bin", "ev");
  write_file(temp / "baska" / "uzantisiz", "baska");
  fs::create_directories(temp / "calisma" / "klasor.tsbak");
  const struct {
    std::string argument;
    std::optional<fs::path> chosen;  // absent: not found
  } cases[] = {
      {"yedek.tsbak", temp / "calisma" / "yedek.tsbak"},
      {"sadece-burada.tsbak", paths.backups / "sadece-burada.tsbak"},
      {"~/indirilen.bin", temp / "ev" / "indirilen.bin"},
      {(temp / "baska" / "uzantisiz").string(), temp / "baska" / "uzantisiz"},
      {"~/yok.tsbak", std::nullopt},
      {"klasor.tsbak", std::nullopt},
      {"yok dosya.tsbak", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    for (const bool console : {true, false}) {
      interactive = console;
      calls.clear();
      dialogs.clear();
      transcript.clear();
      CommandLine command_line = restore_of(c.argument);
      // evet skips the confirmation, so no answers need queueing.
      command_line.evet = true;
      const int code = run(command_line);
      if (c.chosen) {
        EXPECT_EQ(code, errors::EXIT_OK);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].backup, c.chosen->filename().string());
        // The backup folder's copy is only read, never overwritten.
        EXPECT_EQ(read_file(paths.backups / "yedek.tsbak"), "yedekler");
        continue;
      }
      EXPECT_EQ(code, errors::EXIT_RESTORE_FAILED);
      EXPECT_TRUE(calls.empty());
      const std::string message = "Yedek dosyası bulunamadı: " + c.argument;
      // With a console the error follows the header; without one it becomes a dialog with the
      // failure title, and nothing is printed.
      if (console) {
        EXPECT_EQ(transcript, header(paths) + "\nHATA: " + message + "\n");
      } else {
        EXPECT_EQ(dialogs, (decltype(dialogs){{"Geri yükleme başarısız", message}}));
      }
    }
  }
}

// calls keeps only the file name, so this test's own service records the full path; reading
// "calisma" from it proves the working-folder copy was restored.
TEST_F(RestoreMode, APathRelativeToTheWorkingDirectoryIsTheOneRestored) {
  write_file(temp / "calisma" / "yedek.tsbak", "calisma");
  write_file(paths.backups / "yedek.tsbak", "yedekler");
  fs::path restored;
  auto o = options();
  o.load_service = [&]() -> restore::RestoreDatabase {
    return [&](const fs::path& backup, const fs::path&, const auto&, const auto&) {
      restored = backup;
      return restore::RestoreResult{};
    };
  };
  CommandLine command_line = restore_of("yedek.tsbak");
  command_line.evet = true;
  EXPECT_EQ(restore::run_restore(paths, command_line, o), errors::EXIT_OK);
  EXPECT_EQ(read_file(restored), "calisma");
}

// parola and anahtar are the command-line values; answers are typed at the secret prompts;
// password and recovery_key are what the service must get. An empty password or end of input moves
// on to the key prompt. A typed key is trimmed ("  abcd-efgh  " becomes "abcd-efgh") but a typed
// password is not, and command-line values pass untrimmed. Empty command-line values count as
// absent. A plain backup asks nothing yet still passes given values on.
TEST_F(RestoreMode, TheSecretComesFromTheCommandLineOrIsAskedForOnlyForASealedBackup) {
  const struct {
    const char* name;
    bool sealed;
    std::optional<std::string> parola;
    std::optional<std::string> anahtar;
    Answers answers;  // at the secret prompts
    std::optional<std::string> password;
    std::optional<std::string> recovery_key;
    std::string transcript_part;
  } cases[] = {
      {"password typed", true, {}, {}, {" p a "}, " p a ", {}, "boş bırakın): \n\nYedek"},
      {"key typed after an empty password", true, {}, {}, {"", "  abcd-efgh  "}, {}, "abcd-efgh",
       "boş bırakın): \nKurtarma anahtarı (yazdırdığınız kâğıttaki):   abcd-efgh  \n\nYedek"},
      {"end of input at the password, key typed", true, {}, {}, {kEnd, "KEY"}, {}, "KEY", "kâğıttaki): KEY\n"},
      {"password given", true, " p ", {}, {}, " p ", {}, ""},
      {"key given untrimmed", true, {}, " k ", {}, {}, " k ", ""},
      {"both given, both passed", true, "p", "k", {}, "p", "k", ""},
      {"empty values count as absent", true, "", "", {"yazilan"}, "yazilan", {}, "boş bırakın): \n"},
      {"plain backup asks nothing", false, {}, {}, {}, {}, {}, ""},
      {"plain backup passes given values on", false, "p", "k", {}, "p", "k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    transcript.clear();
    const auto file = backup("yedek.tsbak", c.sealed ? kSealedStart + "govde" : "SQLite format 3");
    CommandLine command_line = restore_of(file.string());
    command_line.parola = c.parola;
    command_line.kurtarma_anahtari = c.anahtar;
    answers.assign(c.answers.begin(), c.answers.end());
    // Confirms the summary at the final question.
    answers.push_back("evet");
    EXPECT_EQ(run(command_line), errors::EXIT_OK) << transcript;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].password, c.password);
    EXPECT_EQ(calls[0].recovery_key, c.recovery_key);
    EXPECT_NE(transcript.find(c.transcript_part), std::string::npos) << transcript;
    // A non-empty value from the command line, or a plain backup, means the password prompt never
    // appears.
    const bool given = c.parola.value_or("") != "" || c.anahtar.value_or("") != "";
    if (!c.sealed || given) {
      EXPECT_EQ(transcript.find("parolası"), std::string::npos) << transcript;
    }
    EXPECT_TRUE(answers.empty());
  }
}

// No usable secret at either prompt (empty, blanks or end of input) fails before any service call.
TEST_F(RestoreMode, NoSecretAtBothPromptsStopsBeforeTheService) {
  for (const Answers& typed : {Answers{"", "   "}, Answers{kEnd, kEnd}, Answers{"", kEnd}}) {
    calls.clear();
    transcript.clear();
    answers.assign(typed.begin(), typed.end());
    EXPECT_EQ(run(restore_of(backup("yedek.tsbak", kSealedStart + "govde").string())), errors::EXIT_RESTORE_FAILED);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(transcript.ends_with("\nHATA: Parola ya da kurtarma anahtarı girilmedi.\n")) << transcript;
  }
}

// Only "e" or "evet" confirm, in any case and trimmed; "e e", "yes", an empty line and end of
// input cancel. Two endings are allowed because end of input echoes no line break after the
// prompt.
TEST_F(RestoreMode, OnlyEOrEvetConfirms) {
  const struct {
    std::optional<std::string> answer;
    bool confirmed;
  } cases[] = {
      {"e", true},      {"E", true},     {"EVET", true},      {" evet ", true}, {"h", false},
      {"hayır", false}, {"yes", false},  {"", false},         {"e e", false},   {kEnd, false},
  };
  const auto file = backup("yedek.tsbak", "düz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<son>"));
    calls.clear();
    transcript.clear();
    answers = {c.answer};
    EXPECT_EQ(run(restore_of(file.string())), errors::EXIT_OK);
    EXPECT_EQ(calls.size(), c.confirmed ? 1u : 0u);
    EXPECT_NE(transcript.find("Devam edilsin mi? [e/H] "), std::string::npos);
    EXPECT_EQ(transcript.ends_with("\nGeri yükleme iptal edildi.\n") ||
                  transcript.ends_with("[e/H] Geri yükleme iptal edildi.\n"),
              !c.confirmed)
        << transcript;
  }
}

// With evet the summary is still printed, but no confirmation is asked.
TEST_F(RestoreMode, EvetSkipsTheQuestionButTheSummaryIsStillShown) {
  CommandLine command_line = restore_of(backup("yedek.tsbak", "düz").string());
  command_line.evet = true;
  EXPECT_EQ(run(command_line), errors::EXIT_OK);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_NE(transcript.find("\nYedek : yedek.tsbak (düz)\n"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("Devam edilsin mi?"), std::string::npos) << transcript;
}

// Without a console nothing is asked: a missing file, a sealed backup with no secret, or a
// question that needs an answer with no evet each fail as a dialog and an ERROR log record, and a
// plain backup or a given key with evet restores.
TEST_F(RestoreMode, WithoutAConsoleNothingIsAskedAndFailuresAreDialogs) {
  interactive = false;
  const auto sealed = backup("muhurlu.tsbak", kSealedStart + "govde");
  const auto plain = backup("duz.tsbak", "düz");
  const auto make = [](std::string file, bool evet, std::optional<std::string> key) {
    CommandLine command_line = restore_of(std::move(file));
    command_line.evet = evet;
    command_line.kurtarma_anahtari = std::move(key);
    return command_line;
  };
  const struct {
    const char* name;
    CommandLine command_line;
    std::optional<std::string> message;  // absent: restored
  } cases[] = {
      {"plain with evet", make(plain.string(), true, {}), std::nullopt},
      {"sealed with a key and evet", make(sealed.string(), true, "anahtar"), std::nullopt},
      {"no file", make("", true, {}), "Yedek dosyası belirtilmedi ve seçim için konsol açılamadı."},
      {"sealed without a secret", make(sealed.string(), true, {}),
       "Bu yedek şifreli; --parola ya da --kurtarma-anahtari verin veya komutu etkileşimli bir uçbirimden "
       "çalıştırın."},
      {"sealed with a key, no evet", make(sealed.string(), false, "anahtar"),
       "Onay sorusu sorulamadı (konsol yok); --evet ile çalıştırın."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    dialogs.clear();
    EXPECT_EQ(run(c.command_line), c.message ? errors::EXIT_RESTORE_FAILED : errors::EXIT_OK);
    EXPECT_EQ(calls.size(), c.message ? 0u : 1u);
    if (c.message) {
      EXPECT_EQ(dialogs, (decltype(dialogs){{"Geri yükleme başarısız", *c.message}}));
      EXPECT_NE(log_text().find("ERROR tirvan_vezav.restore Geri yükleme başarısız: " + *c.message), std::string::npos);
    } else {
      EXPECT_TRUE(dialogs.empty());
    }
  }
  // Checked once after all cases, since transcript is never cleared in this loop.
  EXPECT_EQ(transcript, "") << "nothing is written without a console";
}

// An empty backup folder and a missing one fail with the same message.
TEST_F(RestoreMode, AnEmptyBackupFolderIsAFailure) {
  EXPECT_EQ(run(restore_of("")), errors::EXIT_RESTORE_FAILED);
  EXPECT_TRUE(transcript.ends_with(
      fmt::format("\nHATA: Yedek klasöründe geri yüklenebilir dosya yok: {}\n", paths.backups.string())))
      << transcript;
  fs::remove_all(paths.backups);
  transcript.clear();
  EXPECT_EQ(run(restore_of("")), errors::EXIT_RESTORE_FAILED);
  EXPECT_NE(transcript.find("HATA: Yedek klasöründe geri yüklenebilir dosya yok: "), std::string::npos);
}

// Refusals from the restore service or the backup container are shown in their own words. Any
// other exception, a thrown non-exception value (42), or a failed backend preparation gives the
// generic message pointing at the log.
TEST_F(RestoreMode, TheServicesRefusalIsShownInItsOwnWordsAndAnythingElseAsUnexpected) {
  const std::string unexpected =
      "Geri yükleme beklenmeyen bir hatayla durdu; ayrıntı veri klasöründeki logs/uygulama.log dosyasındadır.";
  const struct {
    const char* name;
    std::exception_ptr backend;
    std::exception_ptr service;
    std::string shown;
    bool service_loaded;
  } cases[] = {
      {"restore refused", nullptr,
       std::make_exception_ptr(backend::backup_restore::BackupRestoreError("Parola ya da kurtarma anahtarı bu yedeği açmıyor.")),
       "Parola ya da kurtarma anahtarı bu yedeği açmıyor.", true},
      {"container refused", nullptr,
       std::make_exception_ptr(desktop::backup_crypto::BackupCryptoError("Yedek başlığı bozuk veya eksik.")),
       "Yedek başlığı bozuk veya eksik.", true},
      {"service fails otherwise", nullptr, std::make_exception_ptr(std::runtime_error("disk dolu")), unexpected, true},
      {"service throws a non-exception", nullptr, std::make_exception_ptr(42), unexpected, true},
      {"initialisation fails", std::make_exception_ptr(std::runtime_error("Ayar modülü bulunamadı")), nullptr,
       unexpected, false},
  };
  const auto file = backup("yedek.tsbak", "düz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool console : {true, false}) {
      interactive = console;
      steps.clear();
      dialogs.clear();
      transcript.clear();
      backend_failure = c.backend;
      service_failure = c.service;
      CommandLine command_line = restore_of(file.string());
      command_line.evet = true;
      EXPECT_EQ(run(command_line), errors::EXIT_RESTORE_FAILED);
      // The last step shows whether the service was loaded; a backend failure stops before it.
      EXPECT_EQ(steps.back() == "load_service", c.service_loaded);
      if (console) {
        EXPECT_TRUE(transcript.ends_with("\nHATA: " + c.shown + "\n")) << transcript;
        EXPECT_EQ(transcript.find("Geri yükleme tamamlandı."), std::string::npos);
      } else {
        EXPECT_EQ(dialogs, (decltype(dialogs){{"Geri yükleme başarısız", c.shown}}));
      }
    }
  }
  // The unexpected failure is logged with its detail ("disk dolu") after the ERROR record, and the
  // shown message is logged too.
  const std::string log = log_text();
  const auto line = log.find("ERROR tirvan_vezav.restore Geri yükleme beklenmeyen hatayla durdu.");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find("disk dolu", line), std::string::npos) << log;
  EXPECT_NE(log.find("Geri yükleme başarısız: " + unexpected), std::string::npos) << log;
}

// A lock already taken by another object in this process is refused. A dialog is shown before any
// console is asked for, so steps and transcript stay empty.
TEST_F(RestoreMode, AnotherInstanceIsRefusedWithADialogBeforeAnyConsole) {
  desktop::lock::SingleInstanceLock other(paths.lock_path());
  other.acquire();
  EXPECT_EQ(run(restore_of("")), errors::EXIT_ALREADY_RUNNING);
  EXPECT_EQ(dialogs, (decltype(dialogs){{"Tirvan Durov zaten çalışıyor",
                                         "Geri yükleme için önce açık olan programı kapatın."}}));
  EXPECT_TRUE(steps.empty()) << "no console, no hosted application";
  EXPECT_EQ(transcript, "");
}

// The wrapped reader probes the lock when the pause prompt is the last text written;
// AlreadyRunningError there means the lock is still held. A new acquire after the run succeeds, so
// the lock is released by then.
TEST_F(RestoreMode, TheLockIsHeldUntilAfterThePauseAndReleasedThen) {
  allocated = true;
  bool held_at_pause = false;
  auto o = options();
  auto read_line = o.console->read_line;
  o.console->read_line = [&]() {
    if (transcript.ends_with("Kapatmak için Enter tuşuna basın...")) {
      desktop::lock::SingleInstanceLock probe(paths.lock_path());
      try {
        probe.acquire();
      } catch (const errors::AlreadyRunningError&) {
        held_at_pause = true;
      }
    }
    return read_line();
  };
  answers = {""};
  EXPECT_EQ(restore::run_restore(paths, restore_of(backup("yedek.tsbak", "düz").string()), o), errors::EXIT_OK);
  EXPECT_TRUE(held_at_pause);
  desktop::lock::SingleInstanceLock after(paths.lock_path());
  EXPECT_NO_THROW(after.acquire());
}

// The pause appears only for a console the mode made and only without evet, after success or
// failure alike. "pause" is queued last, and whether it was consumed shows whether the pause read
// a line.
TEST_F(RestoreMode, ThePauseIsOnlyForAConsoleTheModeMade) {
  const struct {
    const char* name;
    bool allocated;
    bool evet;
    bool fails;
    bool pauses;
  } cases[] = {
      {"own console", true, false, false, true},
      {"own console, failure", true, false, true, true},
      {"own console, evet", true, true, false, false},
      {"console that was there", false, false, false, false},
      {"console that was there, failure", false, false, true, false},
  };
  const auto file = backup("yedek.tsbak", "düz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    allocated = c.allocated;
    transcript.clear();
    service_failure = c.fails ? std::make_exception_ptr(backend::backup_restore::BackupRestoreError("Olmadı.")) : nullptr;
    CommandLine command_line = restore_of(file.string());
    command_line.evet = c.evet;
    answers.clear();
    if (!c.evet) answers.push_back("e");
    answers.push_back("pause");
    EXPECT_EQ(run(command_line), c.fails ? errors::EXIT_RESTORE_FAILED : errors::EXIT_OK);
    EXPECT_EQ(transcript.ends_with("\nKapatmak için Enter tuşuna basın...pause\n"), c.pauses) << transcript;
    EXPECT_EQ(answers.empty(), c.pauses);
  }
  // End of input ends the pause quietly.
  allocated = true;
  // Only the confirmation is queued, so the pause reads end of input, and the run still returns
  // EXIT_OK.
  answers = {"e"};
  service_failure = nullptr;
  EXPECT_EQ(run(restore_of(file.string())), errors::EXIT_OK);
}

// Three runs cover a typed password, a typed key and both given on the command line; all fail in
// the service, and none of the four secrets appears in the log while the failure message does.
TEST_F(RestoreMode, NeitherThePasswordNorTheRecoveryKeyReachesTheLog) {
  const auto file = backup("yedek.tsbak", kSealedStart + "govde");
  service_failure = std::make_exception_ptr(backend::backup_restore::BackupRestoreError("Açmıyor."));
  answers = {"Gizli-Parola-7", "e"};
  run(restore_of(file.string()));
  answers = {"", "GIZL-IANA-HTAR", "e"};
  run(restore_of(file.string()));
  CommandLine command_line = restore_of(file.string());
  command_line.parola = "Komut-Parolasi";
  command_line.kurtarma_anahtari = "KOMU-TANA-HTAR";
  command_line.evet = true;
  run(command_line);
  ASSERT_EQ(calls.size(), 3u);
  const std::string log = log_text();
  for (const char* secret : {"Gizli-Parola-7", "GIZL-IANA-HTAR", "Komut-Parolasi", "KOMU-TANA-HTAR"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("Geri yükleme başarısız: Açmıyor."), std::string::npos);
}

// Only .tsbak files and links to them are listed, newest first. A link takes its target's time,
// while folders, broken links, other extensions and .tsbak.tmp are left out. The extension must
// match exactly on linux but matches in any case on win32, and a missing folder gives an empty
// list.
TEST(ListBackups, NewestFirstAndOnlyBackupFiles) {
  TempDir temp;
  const fs::path dir = temp / "yedekler";
  for (const char* name : {"eski.tsbak", "yeni.tsbak", "orta.tsbak", "BUYUK.TSBAK", "notlar.txt", "a.tsbak.tmp"}) {
    write_file(dir / name, "x");
  }
  fs::create_directories(dir / "klasor.tsbak");
  fs::create_symlink(dir / "yeni.tsbak", dir / "baglanti.tsbak");
  fs::create_symlink(dir / "yok", dir / "kirik.tsbak");
  age_in_order({dir / "yeni.tsbak", dir / "orta.tsbak", dir / "BUYUK.TSBAK", dir / "eski.tsbak"});
  const auto names = [](const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(path.filename().string());
    return out;
  };
  // The link takes the time of the file it names.
  EXPECT_EQ(names(desktop::restore::list_backups(dir, {.platform = "linux"})),
            (std::vector<std::string>{"baglanti.tsbak", "yeni.tsbak", "orta.tsbak", "eski.tsbak"}));
  EXPECT_EQ(names(desktop::restore::list_backups(dir, {.platform = "win32"})),
            (std::vector<std::string>{"baglanti.tsbak", "yeni.tsbak", "orta.tsbak", "BUYUK.TSBAK", "eski.tsbak"}));
  EXPECT_TRUE(desktop::restore::list_backups(temp / "yok").empty());
}

// Keys are UTF-16 units taken from a callback until Enter or a line feed. Ctrl+C or the 0xFFFF
// unit gives an empty answer. Backspace removes the last character, a whole surrogate pair
// included, and does nothing on an empty answer. A NUL or à prefix also drops the unit after it.
TEST(WindowsPasswordKeys, FollowTheConsoleKeyTable) {
  const struct {
    const char* name;
    std::u16string keys;
    std::u16string answer;
  } cases[] = {
      {"Enter", u"parola\r", u"parola"},
      {"line feed", u"parola\nkalan", u"parola"},
      {"blanks are kept", u" a b \r", u" a b "},
      {"Ctrl+C gives nothing", u"parola\x03", u""},
      {"Backspace", u"parolx\bA\r", u"parolA"},
      {"Backspace on nothing", u"\b\ba\r", u"a"},
      {"special key prefix drops the next", std::u16string(u"ab") + u'\0' + u"Hc\r", u"abc"},
      {"typed à is the extended prefix", u"aàxb\r", u"ab"},
      {"Backspace takes a whole surrogate pair", u"a\U0001F600\b\r", u"a"},
      {"Turkish letters", u"şğüİı\r", u"şğüİı"},
      {"the console failing", std::u16string(u"ab") + char16_t(0xFFFF), u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    const auto answer = desktop::restore::detail::read_password_keys([&] {
      // Reading past the keys throws, so each case proves the reader stops at its terminator and
      // leaves the rest, such as "kalan", unread.
      if (at >= c.keys.size()) throw std::logic_error("read past the keys");
      return c.keys[at++];
    });
    EXPECT_TRUE(answer == c.answer);
  }
}

}  // namespace
