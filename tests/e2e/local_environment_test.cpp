// Log file, crash log, sync warning, single instance and the error dialog, seen from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/errors.hpp"
#include "desktop/lock.hpp"
#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Returns false if any of the `count` characters from `from` is not an ASCII digit or lies past
// the end of the text.
bool is_digits(const std::string& text, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL name message"
bool has_layout(const std::string& line, const std::string& rest) {
  // Checks the positions one by one: year 0–3, month 5–6, day 8–9, time 11–18 with colons at 13
  // and 16, a comma at 19 and milliseconds 20–22. From position 23 the line must equal a space
  // followed by `rest`, exactly.
  return line.size() > 24 && is_digits(line, 0, 4) && line[4] == '-' && is_digits(line, 5, 2) &&
         line[7] == '-' && is_digits(line, 8, 2) && line[10] == ' ' && is_digits(line, 11, 2) &&
         line[13] == ':' && is_digits(line, 14, 2) && line[16] == ':' && is_digits(line, 17, 2) &&
         line[19] == ',' && is_digits(line, 20, 3) && line.substr(23) == " " + rest;
}

}  // namespace

TEST(LocalEnvironment, LogAndCrashLogAreWrittenInTheirLayout) {
  TempDir temp;
  const fs::path root = temp / "veri";
  // The version is set through the environment so that the expected lines can name it.
  const auto result = e2e::run_program_at(e2e::program_without_window(temp), temp, {"--data-dir", root.string()},
                                          {{"TS_APP_VERSION", "1.2.0"}});
  ASSERT_EQ(result.exit_code, 7) << result.err;
  const auto lines = test_support::lines_of(test_support::read_file(root / "logs" / "uygulama.log"));
  // Only the first and third lines are checked, so at least three are required.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(has_layout(lines[0], "INFO tirvan_vezav Tirvan Durov 1.2.0 başlıyor.")) << lines[0];
  EXPECT_TRUE(has_layout(lines[2], "ERROR tirvan_vezav Açılış durdu: Pencere açılamadı: pencere bileşeni (Qt WebEngine) "
                                   "kurulu değil."))
      << lines[2];
  const std::string crash_log = test_support::read_file(root / "logs" / "cokme.log");
  // An rfind starting at position 0 only matches at the start, which makes this a prefix test.
  EXPECT_EQ(crash_log.rfind("=== ", 0), 0u) << crash_log;
  EXPECT_NE(crash_log.find(" Tirvan Durov 1.2.0 açıldı ===\n"), std::string::npos) << crash_log;
  // Without --autotest, log lines must not be echoed to stderr.
  EXPECT_EQ(result.err.find("başlıyor"), std::string::npos) << "echo only with --autotest";
}

TEST(LocalEnvironment, SyncWarningLosesTheQueryStringOfThePath) {
  TempDir temp;
  // The data directory's name contains a '?' followed by a query-like part that must not reach the
  // log.
  const fs::path root = temp / "OneDrive?kimlik=ogrenci42";
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string log = test_support::read_file(root / "logs" / "uygulama.log");
  EXPECT_NE(log.find("WARNING tirvan_vezav Veri dizini bulut/gezici profil ile eşitlenen bir konumda görünüyor: " +
                     (temp / "OneDrive").string() + "?… Eşitleme açık veritabanı dosyasını bozabilir;"),
            std::string::npos)
      << log;
  // No trace of the part after '?' may appear anywhere in the log.
  EXPECT_EQ(log.find("ogrenci42"), std::string::npos);
  EXPECT_NE(result.err.find("WARNING tirvan_vezav Veri dizini"), std::string::npos) << "echoed with --autotest";
}

TEST(LocalEnvironment, ASecondStartIsRefusedWithTwoAndADialog) {
  TempDir temp;
  const fs::path root = temp / "veri";
  fs::create_directories(root);
  // This process takes the instance lock before the start, so the program finds it already held.
  desktop::lock::SingleInstanceLock first(root / "instance.lock");
  first.acquire();

  const fs::path bin = e2e::fake_zenity(temp);
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"},
                                       {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(result.exit_code, 2) << result.err;
  const std::string log = test_support::read_file(root / "logs" / "uygulama.log");
  EXPECT_NE(log.find("ERROR tirvan_vezav Açılış durdu: Tirvan Durov zaten çalışıyor."), std::string::npos) << log;
  // The refused locking call follows on the next line.
  EXPECT_NE(log.find("Aynı anda yalnızca bir kopya açılabilir.\nstd::system_error('Kilit konulamadı: "), std::string::npos)
      << log;
  const std::string dialog = test_support::read_file(temp / "zenity.txt");
  // The dialog's arguments must begin with exactly this sequence, as shown by rfind at position 0.
  EXPECT_EQ(dialog.rfind("--error\n--no-markup\n--title=Tirvan Durov zaten çalışıyor\n--text=Tirvan Durov zaten çalışıyor.", 0),
            0u)
      << dialog;
  // Releases the lock so the TempDir can be removed without a holder.
  first.release();
}

// Started from another folder, a relative home would find other data and another lock.
TEST(LocalEnvironment, ARelativeHomeStopsTheStartAndCreatesNothing) {
  TempDir temp;
  // HOME is relative here, so resolving it would depend on the working directory. The program must
  // refuse with exit code 1 instead.
  const auto result = e2e::run_program(temp, {"--autotest"}, {{"HOME", "ev"}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("Tirvan Durov açılamadı: Kullanıcının ev klasörü bulunamadı:"), std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(temp / "ev")) << "made a data root below the working directory";
}

TEST(LocalEnvironment, TheLockIsFreeAfterEveryRun) {
  TempDir temp;
  const fs::path root = temp / "veri";
  // Without a display a normal start fails once the server runs (1); the self-test passes.
  const struct {
    // The extra arguments to append, and the exit code expected for them.
    std::vector<std::string> extra;
    int exit_code;
  } cases[] = {{{}, 1}, {{"--autotest"}, 0}};
  for (const auto& [extra, exit_code] : cases) {
    std::vector<std::string> args{"--data-dir", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto result = e2e::run_program(temp, args);
    EXPECT_EQ(result.exit_code, exit_code) << result.err;
    // After each run, whether it passed or failed, this process must be able to take the lock,
    // which shows the program gave it up.
    desktop::lock::SingleInstanceLock after(root / "instance.lock");
    EXPECT_NO_THROW(after.acquire());
    after.release();
  }
}
