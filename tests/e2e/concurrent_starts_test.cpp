// Many starts of the self-test at once on one data directory: the lock lets one through at a time and
// turns the others away with their dialog; none fails otherwise, and the database stays sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/sqlite_db.hpp"
#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Fewer under the sanitizers, where each start takes several times as long.
#ifdef TS_SANITIZED
constexpr int kStarts = 20;
#else
constexpr int kStarts = 50;
#endif

constexpr const char* kStartLine = "INFO tirvan_vezav.server Yerel sunucu başladı (port ";
constexpr const char* kEndLine = "INFO tirvan_vezav Açılış denetimi başarılı.";
constexpr const char* kRefusedTitle = "--title=Tirvan Durov zaten çalışıyor";

// A zenity first on PATH that keeps each dialog's arguments in a file of its own under `dialogs`:
// the starts show theirs at the same time.
fs::path dialog_recorder(const TempDir& temp, const fs::path& dialogs) {
  const auto bin = temp / "bin";
  fs::create_directories(dialogs);
  test_support::write_script(bin / "zenity", "printf '%s\\n' \"$@\" > \"$(mktemp '" +
                                                 (dialogs / "dialog.XXXXXX").string() + "')\"\n");
  return bin;
}

// The log with the files rotated away before it, oldest first.
std::vector<std::string> log_lines(const fs::path& logs) {
  std::vector<fs::path> files;
  for (int i = 9; i >= 1; --i) {
    const fs::path rotated = logs / ("uygulama.log." + std::to_string(i));
    if (fs::exists(rotated)) files.push_back(rotated);
  }
  files.push_back(logs / "uygulama.log");
  std::vector<std::string> lines;
  for (const auto& file : files) {
    for (auto& line : test_support::lines_of(test_support::read_file(file))) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

// Runs without a watchdog of its own: ctest's timeout for this test is generous, as 50 processes share
// two cores.
TEST(ConcurrentStarts, OneAtATimeRunsTheOthersAreRefusedWithTheirDialog) {
  TempDir temp;
  const fs::path root = temp / "veri";
  const fs::path dialogs = temp / "diyaloglar";
  const fs::path bin = dialog_recorder(temp, dialogs);

  // Twice: on a fresh data directory, where the starts race to create it, and then on the one the
  // first round left.
  int passed = 0;
  int refused = 0;
  for (const char* round : {"fresh", "existing"}) {
    SCOPED_TRACE(round);
    std::vector<test_support::ProcessResult> results(kStarts);
    {
      std::vector<std::jthread> starts;
      for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
          results[i] = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"},
                                        {{"PATH", bin.string() + ":/usr/bin:/bin"}});
        });
      }
    }
    int round_passed = 0;
    for (int i = 0; i < kStarts; ++i) {
      SCOPED_TRACE("start " + std::to_string(i));
      const int code = results[i].exit_code;
      EXPECT_TRUE(code == 0 || code == 2) << "exit " << code << "\n" << results[i].err;
      round_passed += code == 0 ? 1 : 0;
      refused += code == 2 ? 1 : 0;
    }
    EXPECT_GE(round_passed, 1);
    passed += round_passed;
    std::cout << round << ": " << round_passed << " of " << kStarts << " starts ran\n";
  }

  // Each refusal showed its dialog, and no other dialog was shown.
  int refusal_dialogs = 0;
  for (const auto& entry : fs::directory_iterator(dialogs)) {
    const std::string text = test_support::read_file(entry.path());
    EXPECT_NE(text.find(kRefusedTitle), std::string::npos) << text;
    refusal_dialogs += text.find(kRefusedTitle) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(refusal_dialogs, refused);

  // The starts that ran did so one after another: each one's start line is followed by its end line
  // before the next start line.
  int started = 0;
  int ended = 0;
  bool inside = false;
  for (const std::string& line : log_lines(root / "logs")) {
    if (line.find(kStartLine) != std::string::npos) {
      EXPECT_FALSE(inside) << "two starts overlap: " << line;
      inside = true;
      ++started;
    } else if (line.find(kEndLine) != std::string::npos) {
      EXPECT_TRUE(inside) << "an end without its start: " << line;
      inside = false;
      ++ended;
    }
  }
  EXPECT_FALSE(inside);
  EXPECT_EQ(started, passed);
  EXPECT_EQ(ended, passed);

  desktop::sqlite_db::Connection connection(root / "data" / "db.sqlite3");
  EXPECT_EQ(connection.query_text("PRAGMA integrity_check"), "ok");
}
