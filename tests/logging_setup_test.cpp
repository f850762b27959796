/*
 * Tests the logging module: line layout and query-string redaction, configure_logging's logger
 * tree and handler replacement, size-based rotation, the access-log policy, the crash log and the
 * fatal-signal stack dumper. The rotation tests cover concurrent writers, rotation by another
 * process and rename failures injected through RotationOptions. Cases that change process-wide
 * state in ways that cannot be undone, such as crashing or logging before configuration, run in
 * the logging_setup_child program. Each call to configure_logging moves the shared application
 * logger to new handlers, which is how tests in one process get a fresh log file. Log lines are
 * compared from character 24 on, because the first 24 characters hold the local timestamp, which
 * has_time_prefix checks separately.
 */
#include "desktop/logging_setup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "desktop/errors.hpp"
#include "support/test_support.hpp"

namespace ls = desktop::logging_setup;
namespace fs = std::filesystem;
using test_support::lines_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The helper program that runs the cases which need a process of their own.
const std::string kChild = std::string(TS_TEST_PROGRAMS_DIR) + "/logging_setup_child";

#if defined(__SANITIZE_ADDRESS__)
// True when the test binary is built with AddressSanitizer, detected through GCC's
// __SANITIZE_ADDRESS__ or Clang's __has_feature. The crash-dumper tests are skipped then.
constexpr bool kUnderAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif
#else
constexpr bool kUnderAsan = false;
#endif

// Builds a time point from local calendar fields, so the formatter, which writes local time,
// prints the same fields back. tm_isdst = -1 lets mktime decide whether daylight saving applies;
// the milliseconds are added after the whole seconds.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                 int second, int millis = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

// Sends file descriptor 2 to a file for the life of the object.
class StderrCapture {
 public:
  // stderr is flushed first, so text buffered before the capture still goes to the old target.
  // Descriptor 2 is saved with dup and pointed at the file; the file's own descriptor is then
  // closed because descriptor 2 now refers to the file.
  explicit StderrCapture(fs::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores before reading, which flushes stderr into the file, so the returned text is complete.
  std::string finish() {
    restore();
    return read_file(path_);
  }

 private:
  // saved_ is -1 once restored, so the destructor does nothing after finish has already run.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

// Keeps each formatted text it is handed, so a test can see what reached a logger.
class CollectingHandler : public ls::Handler {
 public:
  std::vector<std::string> texts;

 protected:
  void emit(std::string_view text) override { texts.emplace_back(text); }
};

// Counts the handlers whose dynamic type is Kind or is derived from it.
template <typename Kind>
int count_handlers(const std::vector<std::shared_ptr<ls::Handler>>& handlers) {
  int count = 0;
  for (const auto& handler : handlers) count += dynamic_cast<Kind*>(handler.get()) != nullptr ? 1 : 0;
  return count;
}

// A configured application log in a fresh directory.
class LoggingTest : public ::testing::Test {
 protected:
  fs::path logs() const { return dir_ / "logs"; }
  fs::path log_path() const { return logs() / ls::LOG_FILE_NAME; }
  // A missing file reads as empty, so "nothing written" and "no file" look the same to the tests.
  std::string log_text() const { return fs::exists(log_path()) ? read_file(log_path()) : std::string(); }
  std::vector<std::string> log_lines() const { return lines_of(log_text()); }

  TempDir dir_;
};

// `shape` with '#' for any digit; everything else must match as it is.
bool fits(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

bool has_time_prefix(const std::string& line) {
  // The shape is 24 characters: a 10-character date, a space, an 8-character time, a comma, 3
  // digits of milliseconds and a space.
  return line.size() >= 24 && fits(std::string_view(line).substr(0, 24), "####-##-## ##:##:##,### ");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Line layout and the query-string filter

TEST(Formatter, WritesLocalTimeToTheMillisecondLevelNameLoggerAndMessage) {
  struct Case {
    int millis;
    ls::Level level;
    const char* want;
  };
  // Milliseconds are zero-padded to three digits, so 7 gives ",007" and 0 gives ",000".
  const Case cases[] = {
      {7, ls::Level::Info, "2026-03-02 08:15:02,007 INFO tirvan_vezav.backup Yedek alındı"},
      {0, ls::Level::Debug, "2026-03-02 08:15:02,000 DEBUG tirvan_vezav.backup Yedek alındı"},
      {999, ls::Level::Warning, "2026-03-02 08:15:02,999 WARNING tirvan_vezav.backup Yedek alındı"},
      {120, ls::Level::Error, "2026-03-02 08:15:02,120 ERROR tirvan_vezav.backup Yedek alındı"},
  };
  const ls::Formatter formatter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const ls::Record record{local_time(2026, 3, 2, 8, 15, 2, c.millis), c.level, "tirvan_vezav.backup",
                            "Yedek alındı", ""};
    EXPECT_EQ(formatter.format(record), c.want);
  }
}

TEST(Formatter, PutsTheErrorTextOnTheLinesAfterTheMessage) {
  const ls::Record record{local_time(2026, 1, 5, 23, 59, 59), ls::Level::Error, "tirvan_vezav", "Olmadı",
                          "std::runtime_error('x')\n 0# f() at a.cpp:1"};
  EXPECT_EQ(ls::Formatter().format(record),
            "2026-01-05 23:59:59,000 ERROR tirvan_vezav Olmadı\nstd::runtime_error('x')\n 0# f() at a.cpp:1");
}

TEST(PiiSafeFormatter, CutsEveryQueryStringOutOfMessageAndErrorText) {
  struct Case {
    std::string message, error_text, want_message, want_error_text;
  };
  // Everything from a '?' up to the next whitespace, quote or line end becomes "…". The cut covers
  // tab, no-break space and ideographic space, takes any further '?' inside it ("?a=1?b=2&c" gives
  // "?…"), and still adds "…" to a trailing '?'. In the error text, each line is redacted
  // separately.
  const Case cases[] = {
      {"GET /api/v1/students/?search=ogrenci HTTP/1.1", "", "GET /api/v1/students/?… HTTP/1.1", ""},
      {"Devam?", "", "Devam?…", ""},
      {"a?b c?d", "", "a?… c?…", ""},
      {"url='x?y=1'", "", "url='x?…'", ""},
      {"pencere \"/?t=AbC_-9\" açıldı", "", "pencere \"/?…\" açıldı", ""},
      {"?a=1?b=2&c", "", "?…", ""},
      {"ara?q=öğrenci adı", "", "ara?… adı", ""},
      {"x?a\tb", "", "x?…\tb", ""},
      {"x?a\u00a0b", "", "x?…\u00a0b", ""},
      {"x?a\u3000b", "", "x?…\u3000b", ""},
      {"sorgusuz satır", "", "sorgusuz satır", ""},
      {"İstek başarısız", "std::runtime_error('GET /x?token=abc')\n 0# handler?id=5 at f.cpp:3",
       "İstek başarısız", "std::runtime_error('GET /x?…')\n 0# handler?… at f.cpp:3"},
      {"son?", "a?b\nc", "son?…", "a?…\nc"},
  };
  const ls::PiiSafeFormatter formatter;
  const auto time = local_time(2026, 3, 2, 8, 15, 2, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " | " + c.error_text);
    const ls::Record record{time, ls::Level::Info, "tirvan_vezav", c.message, c.error_text};
    std::string want = "2026-03-02 08:15:02,007 INFO tirvan_vezav " + c.want_message;
    // The error text follows on its own line only when it is not empty.
    if (!c.want_error_text.empty()) want += "\n" + c.want_error_text;
    EXPECT_EQ(formatter.format(record), want);
  }
}

// ---------------------------------------------------------------------------------------------------
// configure_logging

TEST_F(LoggingTest, WritesRecordsOfTheConfiguredLevelToTheApplicationLog) {
  ls::Logger& app = ls::configure_logging(logs());
  EXPECT_EQ(&app, &ls::get_logger(ls::LOGGER_NAME));
  // The application logger does not pass records up to the root logger.
  EXPECT_FALSE(app.propagate());
  app.info("Tirvan Durov 1.2.0 başlıyor");
  // The default level drops debug records, so only the info line is written.
  app.debug("görünmemeli");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has_time_prefix(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(24), "INFO tirvan_vezav Tirvan Durov 1.2.0 başlıyor");
}

TEST_F(LoggingTest, ChildLoggersUseTheApplicationLoggersHandlersAndLevel) {
  struct Case {
    ls::Level configured;
    const char* logger;
    ls::Level level;
    bool written;
  };
  // Child loggers have no handlers or level of their own, so each record is judged by the
  // application logger's level. For example, at Warning an Info record from the integrity logger
  // is dropped, while an Error record is written.
  const Case cases[] = {
      {ls::Level::Info, "tirvan_vezav.backup", ls::Level::Info, true},
      {ls::Level::Info, "tirvan_vezav.backup", ls::Level::Debug, false},
      {ls::Level::Info, "tirvan_vezav.server", ls::Level::Warning, true},
      {ls::Level::Info, "tirvan_vezav.window.ayrinti", ls::Level::Info, true},
      {ls::Level::Debug, "tirvan_vezav.backup", ls::Level::Debug, true},
      {ls::Level::Warning, "tirvan_vezav.integrity", ls::Level::Info, false},
      {ls::Level::Warning, "tirvan_vezav.integrity", ls::Level::Error, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    const std::string message = fmt::format("kayıt {}", row);
    SCOPED_TRACE(fmt::format("{} {} at {}", c.logger, ls::level_name(c.level), ls::level_name(c.configured)));
    // Each row configures a separate directory, so each row's file holds at most that row's
    // record.
    const fs::path row_logs = logs() / std::to_string(row++);
    ls::configure_logging(row_logs, {.level = c.configured});
    ls::Logger& child = ls::get_logger(c.logger);
    EXPECT_TRUE(child.handlers().empty());
    EXPECT_FALSE(child.level().has_value());
    child.log(c.level, message);
    const std::string text = read_file(row_logs / ls::LOG_FILE_NAME);
    const std::string want = fmt::format("{} {} {}\n", ls::level_name(c.level), c.logger, message);
    if (c.written) {
      EXPECT_NE(text.find(want), std::string::npos) << text;
      EXPECT_EQ(lines_of(text).size(), 1u);
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

TEST_F(LoggingTest, TheApplicationLoggerPassesNothingToTheRootButOtherLoggersDo) {
  ls::configure_logging(logs());
  auto at_root = std::make_shared<CollectingHandler>();
  // The root logger is global to the process. The handler is removed before the assertions, so a
  // failing check does not leave it attached for later tests.
  ls::Logger& root = ls::get_logger("");
  root.add_handler(at_root);
  // A record from the application's child logger stops at the non-propagating application logger;
  // the "baska" logger reaches the root. Its info record is expected to fall below the root's
  // level.
  ls::get_logger("tirvan_vezav.backup").error("uygulama kaydı");
  ls::get_logger("baska.birim").warning("kök kaydı");
  ls::get_logger("baska.birim").info("kök düzeyinin altında");
  root.remove_handler(at_root);
  ASSERT_EQ(at_root->texts.size(), 1u);
  EXPECT_NE(at_root->texts[0].find("WARNING baska.birim kök kaydı"), std::string::npos);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(LoggingTest, ARecordThatMeetsNoHandlerIsDroppedSilently) {
  ls::configure_logging(logs());
  // With no handler on the logger's path, the record must not fall back to writing on stderr.
  StderrCapture capture(dir_ / "stderr");
  ls::get_logger("kimse.dinlemiyor.burayi").error("hiçbir yere");
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(log_text(), "");
}

TEST_F(LoggingTest, ALoggedErrorCarriesItsDescriptionAndForProjectErrorsItsStack) {
  ls::configure_logging(logs());
  ls::Logger& log = ls::get_logger("tirvan_vezav.backup");
  // A project error adds its type and description on the next line, then stack frames without a
  // time prefix. One of those frames must be this gtest TestBody.
  log.error("Yedek alınamadı", desktop::errors::MigrationError("göç bozuk"));
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(24), "ERROR tirvan_vezav.backup Yedek alınamadı");
  EXPECT_EQ(lines[1], "desktop::errors::MigrationError('göç bozuk')");
  bool names_this_test = false;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_FALSE(has_time_prefix(lines[i])) << lines[i];
    names_this_test = names_this_test || lines[i].find("TestBody") != std::string::npos;
  }
  EXPECT_TRUE(names_this_test) << log_text();

  // The same child logger reference keeps working after the reconfigure. A standard exception
  // gives only its description line, with the query redacted like the message.
  ls::configure_logging(logs() / "yabanci");
  log.warning("Dosya okunamadı", std::runtime_error("izin yok: /x?kim=ali"));
  lines = lines_of(read_file(logs() / "yabanci" / ls::LOG_FILE_NAME));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), "WARNING tirvan_vezav.backup Dosya okunamadı");
  EXPECT_EQ(lines[1], "std::runtime_error('izin yok: /x?…')");
}

TEST_F(LoggingTest, ASecondCallLeavesOneFileHandlerAndClosesTheFirstFile) {
  const fs::path first_logs = logs() / "ilk";
  ls::configure_logging(first_logs);
  // The file handler that configure_logging currently has installed.
  const auto first_handler = ls::file_handler();
  ASSERT_TRUE(first_handler);

  // The echo handler writes to stderr, so stderr is captured before the echo is turned on.
  StderrCapture capture(dir_ / "stderr");
  ls::Logger& app = ls::configure_logging(logs(), {.echo = true});
  auto handlers = app.handlers();
  EXPECT_EQ(handlers.size(), 2u);
  EXPECT_EQ(count_handlers<ls::RotatingFileHandler>(handlers), 1);
  EXPECT_EQ(count_handlers<ls::StreamHandler>(handlers), 1);
  // The replaced file handler must be closed as well as detached.
  EXPECT_TRUE(first_handler->closed());
  ASSERT_TRUE(ls::file_handler());
  EXPECT_NE(ls::file_handler(), first_handler);
  EXPECT_EQ(dynamic_cast<ls::RotatingFileHandler&>(*ls::file_handler()).path(), log_path());

  app.info("bir kez");
  // Reconfiguring without echo drops the stream handler and keeps only the file handler.
  ls::configure_logging(logs());
  handlers = app.handlers();
  EXPECT_EQ(handlers.size(), 1u);
  EXPECT_EQ(count_handlers<ls::RotatingFileHandler>(handlers), 1);
  app.info("iki kez");
  capture.finish();

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), "INFO tirvan_vezav bir kez");
  EXPECT_EQ(lines[1].substr(24), "INFO tirvan_vezav iki kez");
  // Nothing reached the first file, because the first reconfigure moved the handlers away from it.
  EXPECT_EQ(read_file(first_logs / ls::LOG_FILE_NAME), "");
}

TEST_F(LoggingTest, EchoWritesTheSameLinesToStandardError) {
  StderrCapture capture(dir_ / "stderr");
  ls::Logger& app = ls::configure_logging(logs(), {.echo = true});
  app.info("pencere açıldı: http://127.0.0.1:8123/?t=gizli");
  ls::get_logger("tirvan_vezav.server").error("Sunucu durdu", desktop::errors::ServerStartError("port"));
  ls::get_logger("tirvan_vezav.server").debug("yazılmaz");
  const std::string echoed = capture.finish();
  // Drops the echo handler so later tests in this process do not write to stderr.
  ls::configure_logging(logs());
  EXPECT_GE(lines_of(echoed).size(), 3u);
  EXPECT_EQ(echoed, log_text());
  // The echoed copy is redacted like the file copy.
  EXPECT_EQ(echoed.find("gizli"), std::string::npos);
}

TEST_F(LoggingTest, AFailingCallKeepsTheEarlierConfiguration) {
  ls::Logger& app = ls::configure_logging(logs());
  write_file(dir_ / "dosya", "bir dosya, dizin değil");
  // Both failures come before the earlier handlers are replaced: a parent that is a file, then a
  // directory where the log file belongs.
  EXPECT_THROW(ls::configure_logging(dir_ / "dosya" / "logs"), fs::filesystem_error);
  fs::create_directories(dir_ / "kilitli" / ls::LOG_FILE_NAME);  // a directory where the file should be
  EXPECT_THROW(ls::configure_logging(dir_ / "kilitli"), fs::filesystem_error);
  app.info("hâlâ yazılıyor");
  EXPECT_EQ(log_lines().size(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Rotation

TEST_F(LoggingTest, RotatesWhenSizePlusTheRecordWithItsLineEndReachesTheLimit) {
  const std::string message = "dönen kayıt";
  // "YYYY-MM-DD HH:MM:SS,mmm INFO tirvan_vezav " + message + "\n"
  const std::size_t record =
      std::string("2026-03-02 08:15:02,007 INFO tirvan_vezav ").size() + message.size() + 1;
  struct Case {
    std::size_t existing;
    bool rotates;
  };
  // The limit is 1,000,000 bytes and a record triggers rotation when existing + record reaches it.
  // 999,944 + 56 rotates, 999,943 + 56 does not, an already full file rotates, and an empty one
  // does not.
  const Case cases[] = {{1000000 - record, true}, {1000000 - record - 1, false}, {1000000, true}, {0, false}};
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("existing {} bytes", c.existing));
    const fs::path row_logs = logs() / std::to_string(row++);
    const std::string old(c.existing, 'e');
    write_file(row_logs / ls::LOG_FILE_NAME, old);
    ls::configure_logging(row_logs).info(message);
    const std::string current = read_file(row_logs / ls::LOG_FILE_NAME);
    if (c.rotates) {
      EXPECT_EQ(current.size(), record);
      // On rotation the old content moves to .1 unchanged and the record starts the new file.
      EXPECT_EQ(read_file(row_logs / "uygulama.log.1"), old);
    } else {
      EXPECT_EQ(current.size(), c.existing + record);
      EXPECT_FALSE(fs::exists(row_logs / "uygulama.log.1"));
    }
    EXPECT_EQ(current.substr(current.size() - message.size() - 1), message + "\n");
  }
}

TEST_F(LoggingTest, RotationShiftsTheOlderFilesAndKeepsThree) {
  fs::create_directories(logs());
  write_file(logs() / "uygulama.log.1", "bir\n");
  write_file(logs() / "uygulama.log.2", "iki\n");
  write_file(logs() / "uygulama.log.3", "üç\n");
  const std::string full(999999, 'x');
  write_file(log_path(), full);
  // 999,999 bytes plus any record crosses the limit. Each file moves up one number: .3 is dropped,
  // .2 goes to .3, .1 to .2, and the current file to .1.
  ls::configure_logging(logs()).warning("yeni dosyanın ilk satırı");

  EXPECT_EQ(read_file(logs() / "uygulama.log.1"), full);
  EXPECT_EQ(read_file(logs() / "uygulama.log.2"), "bir\n");
  EXPECT_EQ(read_file(logs() / "uygulama.log.3"), "iki\n");
  EXPECT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_text().find("WARNING tirvan_vezav yeni dosyanın ilk satırı"), std::string::npos);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs())) names.insert(entry.path().filename().string());
  // No .4 appears, because three old logs are the most that are kept.
  EXPECT_EQ(names,
            (std::set<std::string>{"uygulama.log", "uygulama.log.1", "uygulama.log.2", "uygulama.log.3"}));
}

// Each line is about 230 bytes, so the 20,000-byte limit forces a rotation about every 87 lines
// across 1,800 records. The backup count of 1,000 means no old file is deleted.
TEST_F(LoggingTest, ManyThreadsWritingAndRotatingAtOnceKeepEveryLineWholeAndEveryRecordOnce) {
  fs::create_directories(logs());
  constexpr int kThreads = 6;
  constexpr int kRecords = 300;
  constexpr std::uintmax_t kMax = 20000;
  const std::string padding(180, 'p');
  auto handler = std::make_shared<ls::RotatingFileHandler>(log_path(), kMax, 1000,
                                                           std::make_shared<ls::PiiSafeFormatter>());
  ls::Logger logger("esanli");
  logger.set_level(ls::Level::Info);
  logger.add_handler(handler);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each message ends in a query, so every line must come out redacted to "?…".
      for (int r = 0; r < kRecords; ++r) logger.info(fmt::format("t{} r{} {}?gizli", t, r, padding));
    });
  }
  for (auto& thread : threads) thread.join();
  // Closing writes out everything before the files are read.
  handler->close();

  // Oldest first: the highest number, then down to the current file.
  std::vector<fs::path> files;
  // Higher numbers are older, so reading from 1000 down to the current file gives the order in
  // which lines were written.
  for (int n = 1000; n >= 1; --n) {
    const fs::path numbered = fs::path(log_path()).concat("." + std::to_string(n));
    if (fs::exists(numbered)) files.push_back(numbered);
  }
  files.push_back(log_path());
  ASSERT_GT(files.size(), 3u);

  std::map<int, int> next_record;
  int total = 0;
  for (const auto& file : files) {
    const std::string text = read_file(file);
    // No file may reach the limit, since rotation happens before a record would push the size to
    // it.
    EXPECT_LT(text.size(), kMax) << file;
    for (const auto& line : lines_of(text)) {
      int t = -1, r = -1;
      ASSERT_TRUE(has_time_prefix(line)) << line;
      ASSERT_EQ(std::sscanf(line.c_str() + 24, "INFO esanli t%d r%d", &t, &r), 2) << line;
      ASSERT_EQ(line.substr(24), fmt::format("INFO esanli t{} r{} {}?…", t, r, padding));
      // Each thread's records must appear in order across all files, with none missing or
      // repeated.
      EXPECT_EQ(r, next_record[t]) << "thread " << t;
      next_record[t] = r + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kRecords);
}

TEST_F(LoggingTest, AfterAnotherProcessRotatedTheLogTheNextRecordGoesToTheNewFile) {
  // The running instance starts 150 bytes short of the limit, so the child's 200-byte message
  // crosses it and the child rotates.
  const std::string old(1000000 - 150, 'e');
  write_file(log_path(), old);
  ls::Logger& app = ls::configure_logging(logs());  // the running instance
  // Another start of the program, refused the lock, crosses the limit with a longer record.
  const auto other = test_support::run_process({kChild, "log", logs().string(), std::string(200, 'b')});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  // This handler must notice that the file it had open was moved away, and write into the new
  // current file instead.
  app.info("sonraki kayıt");

  EXPECT_TRUE(read_file(fs::path(log_path()).concat(".1")) == old) << "a record went to the moved file";
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u) << log_text();
  EXPECT_EQ(lines[0].substr(24), "INFO tirvan_vezav " + std::string(200, 'b'));
  EXPECT_EQ(lines[1].substr(24), "INFO tirvan_vezav sonraki kayıt");
  // No .2 means this process did not rotate a second time.
  EXPECT_FALSE(fs::exists(fs::path(log_path()).concat(".2")));
}

// A rotation whose moves can be made to fail, with a clock the test moves by hand.
class RotationFailureTest : public LoggingTest {
 protected:
  // A small limit: 151 bytes of old content plus the 49-byte "taşan kayıt" record reaches 200 and
  // rotates.
  static constexpr std::uintmax_t kMax = 200;

  void SetUp() override {
    fs::create_directories(logs());
    write_file(numbered(1), "bir\n");
    write_file(numbered(2), "iki\n");
    write_file(numbered(3), "üç\n");
    write_file(log_path(), old_current);
  }

  fs::path numbered(int n) const { return fs::path(log_path()).concat("." + std::to_string(n)); }

  // Uses the test's own "donen" logger, a backup count of 3 and no formatter. The clock and rename
  // are replaced by the test's now and move(), so failures and retry times are under the test's
  // control.
  std::shared_ptr<ls::RotatingFileHandler> make_handler() {
    auto handler = std::make_shared<ls::RotatingFileHandler>(
        log_path(), kMax, 3, nullptr,
        ls::RotationOptions{
            .now = [this] { return now; },
            .rename = [this](const fs::path& from, const fs::path& to) { return move(from, to); }});
    logger.add_handler(handler);
    logger.set_level(ls::Level::Info);
    return handler;
  }

  // Every file of the logs directory with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::directory_iterator(logs()))
      result[entry.path().filename().string()] = read_file(entry.path());
    return result;
  }

  // uygulama.log.1, .2 and .3, newest first.
  static std::vector<std::string> older_logs(std::map<std::string, std::string> got) {
    return {got["uygulama.log.1"], got["uygulama.log.2"], got["uygulama.log.3"]};
  }

  int moves_of(const std::string& name) const {
    int count = 0;
    for (const auto& from : moved_from) count += from == name ? 1 : 0;
    return count;
  }

  const std::string old_current = std::string(150, 'e') + "\n";
  std::chrono::steady_clock::time_point now{};
  // move() fails for any source whose name is in this set.
  std::set<std::string> stuck;  // file names that cannot be moved, as a file held open elsewhere
  int fail_move_number = 0;     // this move (counted from 1) fails; 0: none
  std::vector<std::string> moved_from;
  ls::Logger logger{"donen"};

 private:
  // Records every source name, then fails with device_or_resource_busy when the name is stuck or
  // the count reaches fail_move_number. Otherwise it renames for real.
  std::error_code move(const fs::path& from, const fs::path& to) {
    moved_from.push_back(from.filename().string());
    if (stuck.count(from.filename().string()) != 0 || static_cast<int>(moved_from.size()) == fail_move_number)
      return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  }
};

TEST_F(RotationFailureTest, ACurrentFileThatCannotBeMovedKeepsTheOlderLogsAndIsRetriedLater) {
  auto handler = make_handler();
  stuck = {"uygulama.log"};
  // The failing move is attempted only once. The later records append to the oversized file
  // without another try.
  for (int i = 0; i < 5; ++i) logger.info(fmt::format("kayıt {}", i));
  EXPECT_EQ(moves_of("uygulama.log"), 1);
  // One millisecond short of the retry interval on the injected clock, so the retry must still
  // wait.
  now += ls::ROTATION_RETRY_INTERVAL - std::chrono::milliseconds(1);
  logger.info("kayıt 5");
  EXPECT_EQ(moves_of("uygulama.log"), 1) << "tried again too soon";

  auto before = files();
  EXPECT_EQ(before.size(), 4u);
  // A failed move of the current file leaves .1 to .3 untouched.
  EXPECT_EQ(older_logs(before), (std::vector<std::string>{"bir\n", "iki\n", "üç\n"}));
  const std::string grown = before["uygulama.log"];
  ASSERT_EQ(grown.substr(0, old_current.size()), old_current);
  const auto records = lines_of(grown.substr(old_current.size()));
  ASSERT_EQ(records.size(), 6u) << grown;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(records[i].substr(24), fmt::format("INFO donen kayıt {}", i));

  stuck.clear();
  // Exactly the retry interval has now passed since the failure, so this record retries, and the
  // grown file becomes .1 and the oldest log is dropped.
  now += std::chrono::milliseconds(1);
  logger.info("yeni dosyada");
  handler->close();
  auto after = files();
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(older_logs(after), (std::vector<std::string>{grown, "bir\n", "iki\n"}));
  ASSERT_EQ(lines_of(after["uygulama.log"]).size(), 1u);
  EXPECT_EQ(lines_of(after["uygulama.log"])[0].substr(24), "INFO donen yeni dosyada");
}

TEST_F(RotationFailureTest, WhicheverMoveFailsEveryFileStaysAsItWas) {
  // A rotation that succeeds makes a fixed number of moves; fail each of them in turn.
  for (int fail = 1;; ++fail) {
    SCOPED_TRACE(fmt::format("move {} fails", fail));
    ASSERT_LT(fail, 20);
    fs::remove_all(logs());
    // Rebuilds the starting files, since the previous round changed them.
    SetUp();
    moved_from.clear();
    fail_move_number = fail;
    auto handler = make_handler();
    logger.info("taşan kayıt");
    handler->close();
    // Detaches the handler so the next round's records go only to a new handler.
    logger.set_handlers({});
    auto got = files();
    if (static_cast<int>(moved_from.size()) < fail) {  // no move failed: the rotation went through
      EXPECT_EQ(older_logs(got), (std::vector<std::string>{old_current, "bir\n", "iki\n"}));
      EXPECT_EQ(got.size(), 4u);
      break;
    }
    // Whichever move failed, the old logs are back where they were and the record was appended to
    // the current file.
    EXPECT_EQ(older_logs(got), (std::vector<std::string>{"bir\n", "iki\n", "üç\n"}));
    ASSERT_EQ(got["uygulama.log"].substr(0, old_current.size()), old_current);
    EXPECT_NE(got["uygulama.log"].find("INFO donen taşan kayıt"), std::string::npos);
    EXPECT_EQ(got.size(), 4u);
  }
}

TEST_F(RotationFailureTest, TheFileOfARotationCutShortIsKeptAsTheNewestOldLog) {
  // .0 stands for the pending name a rotation uses. It is kept as the newest old log, behind the
  // file rotated now, and the oldest log is dropped.
  write_file(numbered(0), "yarım kalan\n");  // the current file of a rotation the process did not finish
  auto handler = make_handler();
  logger.info("taşan kayıt");
  handler->close();
  auto got = files();
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(older_logs(got), (std::vector<std::string>{old_current, "yarım kalan\n", "bir\n"}));
  EXPECT_EQ(lines_of(got["uygulama.log"]).size(), 1u);
}

// Something that is not a regular file under a numbered name is not ours to move or remove; the
// rotation goes past it, so the current file stays bounded and fewer old logs are kept.
TEST_F(RotationFailureTest, EntriesThatAreNotFilesUnderNumberedNamesNeverStopTheRotation) {
  const struct {
    const char* name;
    int number;
  } cases[] = {{"leftover pending name", 0}, {"an older log", 2}, {"the oldest log", 3}, {"past the oldest", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    SetUp();
    fs::remove(numbered(c.number));
    fs::create_directories(numbered(c.number) / "icerik");
    auto handler = make_handler();
    for (int i = 0; i < 200; ++i) {
      // Advancing by the full interval before each record lets every failed rotation be retried.
      now += ls::ROTATION_RETRY_INTERVAL;  // every retry is due
      logger.info(fmt::format("{} {}", std::string(60, 'x'), i));
    }
    handler->close();
    logger.set_handlers({});
    // Despite the obstacle, rotation keeps the current file under 1000 bytes.
    EXPECT_LT(fs::file_size(logs() / "uygulama.log"), 1000u);
    EXPECT_TRUE(fs::exists(numbered(c.number) / "icerik")) << "removed what was not ours";
    for (int number = 1; number <= 3; ++number) {
      if (number == c.number) continue;
      EXPECT_TRUE(fs::is_regular_file(numbered(number))) << number;
    }
    // No .4 may be created, except where the test placed the directory itself.
    EXPECT_FALSE(fs::exists(numbered(4)) && c.number != 4);
  }
}

// A FIFO under the log's name would block the open, and with it every thread that logs.
TEST_F(LoggingTest, ALogNameThatIsAFifoIsRefusedWithoutBlocking) {
  const auto record = [](const std::string& message) {
    return ls::Record{std::chrono::system_clock::now(), ls::Level::Info, "t", message, {}};
  };
  const fs::path log = logs() / ls::LOG_FILE_NAME;
  fs::create_directories(logs());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // The constructor must refuse a FIFO with filesystem_error instead of blocking in open while
  // waiting for a reader.
  EXPECT_THROW(ls::RotatingFileHandler(log, 1000000, 3), fs::filesystem_error);
  // With a reader waiting, the open would succeed: the file type refuses it all the same.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_THROW(ls::RotatingFileHandler(log, 1000000, 3), fs::filesystem_error);

  // Swapped for a FIFO while the program runs: the record is dropped, nothing blocks.
  const fs::path other = logs() / "ikinci.log";
  // The file is replaced by a FIFO after the first record. The next record must be dropped instead
  // of written or waited on.
  ls::RotatingFileHandler handler(other, 1000000, 3);
  handler.handle(record("önce"));
  fs::remove(other);
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  const int other_reader = ::open(other.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(other_reader, 0);
  handler.handle(record("sonra"));
  char buffer[256];
  // read returns 0 or -1 when nothing was written, so either passes.
  EXPECT_LE(::read(other_reader, buffer, sizeof buffer), 0) << "wrote into the FIFO";
  ::close(other_reader);
  ::close(reader);
}

// ---------------------------------------------------------------------------------------------------
// Access-log policy

TEST_F(LoggingTest, AccessLoggersWriteNothingAndRequestErrorsReachTheApplicationLog) {
  ls::configure_logging(logs());
  // Each access logger gets only a NullHandler, level Error and no propagation, so even its error
  // records go nowhere.
  for (const char* name :
       {ls::HTTP_ACCESS_LOGGER_NAME, ls::HTTP_QUEUE_LOGGER_NAME, ls::DEVSERVER_LOGGER_NAME}) {
    SCOPED_TRACE(name);
    ls::Logger& logger = ls::get_logger(name);
    const auto handlers = logger.handlers();
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_NE(dynamic_cast<ls::NullHandler*>(handlers[0].get()), nullptr);
    EXPECT_EQ(logger.level(), ls::Level::Error);
    EXPECT_FALSE(logger.propagate());
    logger.error(fmt::format("{} GET /api/v1/students/?search=ali 500", name));
  }
  ls::Logger& request = ls::get_logger(ls::REQUEST_ERROR_LOGGER_NAME);
  // Request errors go only to the current application file handler, at Error level.
  EXPECT_EQ(request.handlers(), std::vector<std::shared_ptr<ls::Handler>>{ls::file_handler()});
  EXPECT_EQ(request.level(), ls::Level::Error);
  EXPECT_FALSE(request.propagate());
  request.warning("uyarı düzeyi yazılmaz");
  request.error("İç sunucu hatası: /api/v1/students/?search=ali", std::runtime_error("kırık"));

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u) << log_text();
  // The query in the request error is redacted, and the exception follows on the next line.
  EXPECT_EQ(lines[0].substr(24), "ERROR webapp.request İç sunucu hatası: /api/v1/students/?…");
  EXPECT_EQ(lines[1], "std::runtime_error('kırık')");
}

TEST_F(LoggingTest, ApplyingThePolicyAgainUndoesAFrameworkReset) {
  ls::configure_logging(logs() / "eski");
  ls::configure_logging(logs());
  ls::Logger& request = ls::get_logger(ls::REQUEST_ERROR_LOGGER_NAME);
  ls::Logger& access = ls::get_logger(ls::HTTP_ACCESS_LOGGER_NAME);
  auto stray = std::make_shared<CollectingHandler>();
  // Mimics a framework resetting these loggers: a foreign handler, Debug level and propagation on.
  for (ls::Logger* logger : {&request, &access}) {
    logger->set_handlers({stray});
    logger->set_level(ls::Level::Debug);
    logger->set_propagate(true);
  }
  ls::apply_access_log_policy();
  EXPECT_EQ(request.handlers(), std::vector<std::shared_ptr<ls::Handler>>{ls::file_handler()});
  EXPECT_EQ(count_handlers<ls::NullHandler>(access.handlers()), 1);
  request.info("bilgi düzeyi yazılmaz");
  access.error("erişim kaydı yazılmaz");
  request.error("istek hatası");
  EXPECT_TRUE(stray->texts.empty());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), "ERROR webapp.request istek hatası");
  // The first directory's file stays empty, showing that the policy installs the current file
  // handler and not the first one.
  EXPECT_EQ(read_file(logs() / "eski" / ls::LOG_FILE_NAME), "");
}

TEST(AccessLogPolicy, BeforeConfigureTheRequestErrorLoggerDiscards) {
  // The child reports the request logger's handler and whether a file handler exists before any
  // configure_logging call.
  const auto result = test_support::run_process({kChild, "policy"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "istek=null dosya=yok\n");
}

// ---------------------------------------------------------------------------------------------------
// Crash log

class CrashLogTest : public ::testing::Test {
 protected:
  fs::path logs(const std::string& name = "logs") const { return dir_ / name; }
  fs::path crash_log(const std::string& name = "logs") const { return logs(name) / ls::CRASH_LOG_NAME; }

  // The child opens the crash log once per directory, with a fixed version and start time, and
  // prints each path and then the count of open files.
  test_support::ProcessResult open(std::vector<std::string> dirs) const {
    std::vector<std::string> argv = {kChild, "open", "1.2.0", "2026-03-02T08:15:02"};
    argv.insert(argv.end(), dirs.begin(), dirs.end());
    return test_support::run_process(argv);
  }

  static constexpr const char* kSeparator = "=== 2026-03-02 08:15:02 Tirvan Durov 1.2.0 açıldı ===\n";
  TempDir dir_;
};

TEST_F(CrashLogTest, WritesTheSeparatorLineAndReturnsThePath) {
  const auto result = open({logs().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, crash_log().string() + "\nacik=1\n");
  EXPECT_EQ(read_file(crash_log()), kSeparator);
}

TEST_F(CrashLogTest, AtTheFirstOpeningALogOverTheLimitIsSetAside) {
  struct Case {
    std::size_t size;
    bool set_aside;
  };
  // The limit is 512,000 bytes: 512,001 is moved to .1, replacing the older .1, while 512,000 and
  // 0 get the separator appended.
  const Case cases[] = {{512001, true}, {512000, false}, {0, false}};
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = std::to_string(row++);
    const std::string old(c.size, 'c');
    write_file(crash_log(name), old);
    write_file(fs::path(crash_log(name)).concat(".1"), "daha eski kayıt");
    const auto result = open({logs(name).string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    if (c.set_aside) {
      EXPECT_EQ(read_file(fs::path(crash_log(name)).concat(".1")), old);
      EXPECT_EQ(read_file(crash_log(name)), kSeparator);
    } else {
      EXPECT_EQ(read_file(fs::path(crash_log(name)).concat(".1")), "daha eski kayıt");
      EXPECT_EQ(read_file(crash_log(name)), old + kSeparator);
    }
  }
}

namespace {

// Starts one child per argument vector, all waiting on one pipe, lets them go at once by closing it
// and waits for them all; returns their exit statuses.
std::vector<int> run_all_at_once(const std::vector<std::vector<std::string>>& commands) {
  // O_CLOEXEC keeps the pipe's write end out of the children; a child holding it would never see
  // end of file. dup2 clears the flag on the read end placed at descriptor 0.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
  std::vector<pid_t> children;
  for (const auto& command : commands) {
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A child that fails to start is left out of the list. The caller's size check catches that.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) children.push_back(pid);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  for (const pid_t pid : children) {
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    statuses.push_back(status);
  }
  return statuses;
}

}  // namespace

TEST_F(CrashLogTest, StartsAtTheSameMomentSetTheFullLogAsideOnceAndLoseNoRecord) {
  constexpr int kRounds = 20;
  constexpr int kStarts = 8;
  // 20 bytes of text plus 512,001 bytes puts the file over the limit.
  const std::string full = "en eski çökme kaydı\n" + std::string(512001, 'c');
  // Replacing an older log of this size takes long enough for the starts to meet in the middle.
  const std::string older = "daha eski kayıt\n" + std::string(8 << 20, 'd');
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string name = std::to_string(round);
    write_file(crash_log(name), full);
    write_file(fs::path(crash_log(name)).concat(".1"), older);
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < kStarts; ++i)
      commands.push_back({kChild, "start", logs(name).string(), fmt::format("1.0.{}", i)});
    const auto statuses = run_all_at_once(commands);
    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kStarts));
    for (const int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The file must be set aside exactly once. A second set-aside would replace .1 with a short
    // file.
    EXPECT_TRUE(read_file(fs::path(crash_log(name)).concat(".1")) == full) << "the full log was not kept";
    const std::string current = read_file(crash_log(name));
    for (int i = 0; i < kStarts; ++i) {
      const std::string separator = fmt::format(" Tirvan Durov 1.0.{} açıldı ===\n", i);
      const auto at = current.find(separator);
      EXPECT_NE(at, std::string::npos) << separator;
      // Each start's separator appears once, and the 8 separators are the only lines in the file.
      EXPECT_EQ(current.find(separator, at + 1), std::string::npos) << separator;
    }
    EXPECT_EQ(lines_of(current).size(), static_cast<std::size_t>(kStarts)) << current;
    EXPECT_EQ(read_file(logs(name) / ls::LOG_FILE_NAME).find("Çöküş kaydı açılamadı."), std::string::npos);
  }
}

TEST_F(CrashLogTest, ALaterCallInTheSameProcessAppendsNeverMovesAndClosesTheEarlierFile) {
  const std::string big(512001, 'b');
  write_file(crash_log("ikinci"), big);
  // Two openings of the same directory, then one of a directory whose file is over the limit.
  const auto result = open({logs().string(), logs().string(), logs("ikinci").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(lines_of(result.out).back(), "acik=1");
  EXPECT_EQ(read_file(crash_log()), std::string(kSeparator) + kSeparator);
  // Only the first opening in a process sets a full file aside. Later ones append even to an
  // oversized file, and only the last file stays open.
  EXPECT_EQ(read_file(crash_log("ikinci")), big + kSeparator);
  EXPECT_FALSE(fs::exists(fs::path(crash_log("ikinci")).concat(".1")));
}

TEST_F(CrashLogTest, AFileThatCannotBeOpenedGivesAWarningNotAFailure) {
  ls::configure_logging(logs());
  fs::create_directories(crash_log());  // a directory in the crash log's place
  // The path is still returned. The failure becomes a warning whose next line names a
  // std::filesystem exception type.
  EXPECT_EQ(ls::enable_crash_log(logs(), "1.2.0"), crash_log());
  const auto lines = lines_of(read_file(logs() / ls::LOG_FILE_NAME));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), "WARNING tirvan_vezav Çöküş kaydı açılamadı.");
  EXPECT_EQ(lines[1].rfind("std::filesystem::", 0), 0u) << lines[1];
}

TEST_F(CrashLogTest, ACrashLogThatIsAFifoGivesTheWarningWithoutBlocking) {
  ls::configure_logging(logs());
  ASSERT_EQ(::mkfifo(crash_log().c_str(), 0600), 0);
  EXPECT_EQ(ls::enable_crash_log(logs(), "1.2.0"), crash_log());
  EXPECT_NE(read_file(logs() / ls::LOG_FILE_NAME).find("WARNING tirvan_vezav Çöküş kaydı açılamadı."),
            std::string::npos);
}

TEST_F(CrashLogTest, ALogsDirectoryThatCannotBeCreatedFails) {
  write_file(dir_ / "dosya", "dizin değil");
  // Failure to create the logs directory is thrown, not turned into a warning.
  EXPECT_THROW(ls::enable_crash_log(dir_ / "dosya" / "logs", "1.2.0"), fs::filesystem_error);
}

// ---------------------------------------------------------------------------------------------------
// Fatal-error dumper

namespace {

// The lines of one thread's block in a crash record, header first.
std::vector<std::string> thread_block(const std::vector<std::string>& lines, const std::string& marker) {
  // Collects a header line that starts with the thread prefix and contains marker, plus the "  #"
  // frame lines that follow. It stops at the next header or any other line, and returns empty when
  // no header matches.
  std::vector<std::string> block;
  for (const auto& line : lines) {
    if (line.rfind("İş parçacığı ", 0) == 0) {
      if (!block.empty()) break;
      if (line.find(marker) != std::string::npos) block.push_back(line);
    } else if (!block.empty()) {
      if (line.rfind("  #", 0) != 0) break;
      block.push_back(line);
    }
  }
  return block;
}

bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST_F(CrashLogTest, AFatalFaultWritesTheStacksOfAllThreads) {
  if (kUnderAsan)
    GTEST_SKIP() << "AddressSanitizer handles the fatal signals itself; the dumper is not installed";
  struct Case {
    const char* fault;
    int signal;
    const char* name;
    bool innermost;  // the faulting instruction is in the named function itself
  };
  // Abort starts in the C library, so its first frame is not the named function. SIGFPE and SIGILL
  // are triggered only on x86.
  const Case cases[] = {
    {"segv", SIGSEGV, "Ölümcül hata: Geçersiz bellek erişimi (SIGSEGV)", true},
    {"abort", SIGABRT, "Ölümcül hata: Program durduruldu (SIGABRT)", false},
#if defined(__x86_64__) || defined(__i386__)
    {"fpe", SIGFPE, "Ölümcül hata: Aritmetik hata (SIGFPE)", true},
    {"ill", SIGILL, "Ölümcül hata: Geçersiz komut (SIGILL)", true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const fs::path row_logs = logs(c.fault);
    const auto result = test_support::run_process({kChild, "crash", row_logs.string(), c.fault});
    EXPECT_EQ(result.signal, c.signal) << result.err;
    const std::string text = read_file(row_logs / ls::CRASH_LOG_NAME);
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_TRUE(fits(lines[0], "=== ####-##-## ##:##:## Tirvan Durov 1.2.0 açıldı ===")) << lines[0];
    EXPECT_TRUE(any_line_has(lines, c.name)) << text;

    const auto crashing = thread_block(lines, "(hatanın oluştuğu iş parçacığı)");
    ASSERT_GE(crashing.size(), 2u) << text;
    EXPECT_TRUE(any_line_has(crashing, "crash_in_named_function")) << text;
    EXPECT_TRUE(any_line_has(crashing, "logging_setup_child.cpp:")) << text;
    if (c.innermost) {
      EXPECT_NE(crashing[1].find("crash_in_named_function"), std::string::npos) << crashing[1];
    }
    // The dumper's own signal handler must not appear among the crashing thread's frames.
    EXPECT_FALSE(any_line_has(crashing, "on_fatal_signal")) << text;

    // The helper thread is found by its name in quotes.
    const auto helper = thread_block(lines, "\"ts-yardimci\"");
    ASSERT_GE(helper.size(), 2u) << text;
    EXPECT_TRUE(any_line_has(helper, "helper_thread_waits")) << text;
  }
}

TEST_F(CrashLogTest, WhenNamesAreNotResolvedTheFramesGiveModuleAndOffset) {
  if (kUnderAsan)
    GTEST_SKIP() << "AddressSanitizer handles the fatal signals itself; the dumper is not installed";
  const auto result = test_support::run_process({kChild, "crash", logs().string(), "segv", "raw"});
  EXPECT_EQ(result.signal, SIGSEGV) << result.err;
  const std::string text = read_file(crash_log());
  const auto lines = lines_of(text);
  EXPECT_TRUE(any_line_has(lines, "Adlar çözülemedi; ham adresler (modül+konum):")) << text;
  // "  #<n> 0x<address> /<module>+0x<offset>"
  const auto raw_frame = [](const std::string& line) {
    std::istringstream in(line);
    std::string number, address, location, rest;
    in >> number >> address >> location >> rest;
    return line.rfind("  #", 0) == 0 && address.rfind("0x", 0) == 0 && location.rfind("/", 0) == 0 &&
           location.find("+0x") != std::string::npos && rest.empty();
  };
  for (const char* marker : {"(hatanın oluştuğu iş parçacığı)", "\"ts-yardimci\""}) {
    SCOPED_TRACE(marker);
    const auto block = thread_block(lines, marker);
    ASSERT_GE(block.size(), 2u) << text;
    for (std::size_t i = 1; i < block.size(); ++i) EXPECT_TRUE(raw_frame(block[i])) << block[i];
    EXPECT_TRUE(any_line_has(block, "/logging_setup_child+0x")) << text;
  }
}

TEST_F(CrashLogTest, AStackOverflowOnAThreadTheProgramStartedIsWritten) {
  if (kUnderAsan)
    GTEST_SKIP() << "AddressSanitizer handles the fatal signals itself; the dumper is not installed";
  const auto result = test_support::run_process({kChild, "overflow", logs().string()});
  EXPECT_EQ(result.signal, SIGSEGV) << result.err;
  const std::string text = read_file(crash_log());
  const auto lines = lines_of(text);
  EXPECT_TRUE(any_line_has(lines, "Ölümcül hata: Geçersiz bellek erişimi (SIGSEGV)")) << text;
  // The overflow happens on the started thread "ts-calisan", whose first frame must be
  // overflow_stack.
  const auto crashing = thread_block(lines, "\"ts-calisan\" (hatanın oluştuğu iş parçacığı)");
  ASSERT_GE(crashing.size(), 2u) << text;
  EXPECT_NE(crashing[1].find("overflow_stack"), std::string::npos) << crashing[1];
  // Linux thread names keep at most 15 characters, so the main thread appears under the executable
  // name cut to that length.
  const auto waiting = thread_block(lines, "\"logging_setup_c\"");  // the main thread, in join()
  ASSERT_GE(waiting.size(), 2u) << text;
  EXPECT_TRUE(any_line_has(waiting, "run_overflow")) << text;
}
