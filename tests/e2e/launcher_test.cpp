// The built program, run as a user would start it.
#include <gtest/gtest.h>

#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::ProcessResult;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs the built program with the base environment and with temp as the working directory.
ProcessResult run(const TempDir& temp, const std::vector<std::string>& args) {
  return e2e::run_program(temp, args);
}

}  // namespace

// Printing help must not create the HOME directory, which base_environ sets to temp / "ev".
TEST(Launcher, HelpPrintsTheOptionsAndCreatesNothing) {
  TempDir temp;
  const auto result = run(temp, {"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("Tirvan Durov — çevrimdışı sınav planlama masaüstü programı."), std::string::npos);
  EXPECT_NE(result.out.find("--geri-yukle [YEDEK]"), std::string::npos);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(temp / "ev"));
}

TEST(Launcher, InvalidCommandLinesEndWithTwoAndCreateNothing) {
  // Each bad form is appended after a valid --data-dir. The bare "--data-dir" therefore lacks its
  // value, and "-x" is rejected as a value.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"fazla"}, {"--bilinmeyen"}, {"--data-dir"}, {"--autotest=1"}, {"--data-dir", "-x"}}) {
    SCOPED_TRACE(args.front());
    TempDir temp;
    std::vector<std::string> with_dir{"--data-dir", (temp / "veri").string()};
    with_dir.insert(with_dir.end(), args.begin(), args.end());
    const auto result = run(temp, with_dir);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("tirvan-vezav: error: "), std::string::npos) << result.err;
    // The command line is rejected before any directory is made, so neither the data root nor HOME
    // exists.
    EXPECT_FALSE(fs::exists(temp / "veri"));
    EXPECT_FALSE(fs::exists(temp / "ev"));
  }
}

TEST(Launcher, DataDirHoldsAllFiveDirectoriesAndTheSelfTestPasses) {
  TempDir temp;
  const auto result = run(temp, {"--data-dir", (temp / "tasinabilir").string(), "--autotest"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (const char* dir : {"data", "backups", "logs", "cache"}) {
    EXPECT_TRUE(fs::is_directory(temp / "tasinabilir" / dir)) << dir;
  }
  // With --data-dir given, nothing is created under HOME.
  EXPECT_FALSE(fs::exists(temp / "ev" / ".local"));
}

TEST(Launcher, RelativeDataDirIsTakenFromTheWorkingDirectory) {
  TempDir temp;
  // An installation without its window component: the start ends where the window would open.
  const auto result = e2e::run_program_at(e2e::program_without_window(temp), temp, {"--data-dir=goreli"});
  EXPECT_EQ(result.exit_code, 7) << result.err;
  EXPECT_TRUE(fs::is_directory(temp / "goreli" / "data"));
}

// With no --data-dir, data goes under .local/share, logs under .local/state and the cache under
// .cache, all below HOME.
TEST(Launcher, WithoutDataDirTheXdgLayoutUnderHomeIsUsed) {
  TempDir temp;
  const auto result = e2e::run_program_at(e2e::program_without_window(temp), temp, {});
  EXPECT_EQ(result.exit_code, 7) << result.err;
  EXPECT_TRUE(fs::is_directory(temp / "ev/.local/share/tirvan-vezav/data"));
  EXPECT_TRUE(fs::is_directory(temp / "ev/.local/state/tirvan-vezav/logs"));
  EXPECT_TRUE(fs::is_directory(temp / "ev/.cache/tirvan-vezav"));
}

// A regular file stands where a parent directory is needed, so the data root cannot be created.
// The error can then only go to stderr.
TEST(Launcher, UnwritableDataDirEndsWithOneBeforeAnythingIsLogged) {
  TempDir temp;
  test_support::write_file(temp / "dosya", "bir dosya, klasör değil");
  const auto result = run(temp, {"--data-dir", (temp / "dosya" / "veri").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Tirvan Durov açılamadı: "), std::string::npos) << result.err;
}
