/*
 * Checks the process helpers: how find_program searches under POSIX and Windows rules, what run
 * reports for exits, signals, deadlines and start failures, how arguments and the environment
 * reach the child, and how Windows command lines are quoted. Test programs are small shell scripts
 * written into a TempDir and found through a PATH given in the environment map, never the test's
 * own PATH unless a test leaves PATH out. The FindProgram fixture builds two search folders, a and
 * b, with names in both, in one, or as a non-program so that order and rejection rules can be
 * checked.
 */
#include "desktop/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using desktop::environment::Environ;
using desktop::process::find_program;
using desktop::process::Outcome;
using desktop::process::run;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Writes the file, then sets its permissions exactly, so a test can make a file that is
// deliberately not executable.
void make_file(const fs::path& path, const std::string& content, fs::perms perms) {
  write_file(path, content);
  fs::permissions(path, perms);
}

// Tests rely on files made here being found as executable programs, unlike files made with
// make_file.
void make_program(const fs::path& path, const std::string& body = "exit 0\n") {
  test_support::write_script(path, body);
}

// Switches the working directory for its lifetime and restores the previous one in the destructor,
// so relative PATH entries resolve against a known folder and later tests start where they expect.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

}  // namespace

class FindProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // a/plain has a shebang but no execute bit, and a/dir is a directory, so both must be skipped
    // in favour of the program of the same name in b.
    make_file(tmp / "a/plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    make_program(tmp / "b/plain");
    make_program(tmp / "a/both");
    make_program(tmp / "b/both");
    fs::create_directories(tmp / "a/dir");
    make_program(tmp / "b/dir");
  }

  // Strips the temp prefix so expected values stay short relative paths; not found stays nullopt.
  std::optional<fs::path> relative(const std::optional<fs::path>& found) const {
    if (!found) return std::nullopt;
    return found->lexically_relative(tmp.path());
  }

  TempDir tmp;
};

TEST_F(FindProgram, TakesTheFirstExecutableFileAlongPath) {
  struct Case {
    std::string name;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"plain", "b/plain"},  // a/plain is not executable
      {"both", "a/both"},    // the earlier directory wins
      {"dir", "b/dir"},      // a directory is no program
      {"missing", std::nullopt}, {"", std::nullopt},
  };
  // On linux PATH entries are separated by colons and searched in order, a before b.
  const Environ environ{{"PATH", fmt::format("{}:{}", (tmp / "a").string(), (tmp / "b").string())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relative(find_program(c.name, {.environ = environ, .platform = "linux"})), c.want);
  }
}

TEST_F(FindProgram, NameWithADirectoryIsTakenAsItIs) {
  // An empty PATH proves no search happens: a name containing a directory is checked directly and
  // must be an executable regular file.
  const Environ no_path{{"PATH", ""}};
  EXPECT_EQ(find_program((tmp / "b/both").string(), {.environ = no_path, .platform = "linux"}),
            tmp / "b/both");
  EXPECT_EQ(find_program((tmp / "a/plain").string(), {.environ = no_path, .platform = "linux"}),
            std::nullopt);
  EXPECT_EQ(find_program((tmp / "a/dir").string(), {.environ = no_path, .platform = "linux"}), std::nullopt);
}

TEST_F(FindProgram, IgnoresEmptyAndRelativePathEntries) {
  make_program(tmp / "prog");
  make_program(tmp / "a/prog");
  make_program(tmp / "b/prog");
  const ScopedCwd cwd(tmp.path());
  // The empty, "." and "a" entries would each find prog from the temp folder, yet all are skipped
  // because they are not absolute; only the absolute b entry is used.
  EXPECT_EQ(find_program("prog", {.environ = Environ{{"PATH", ":.:a"}}, .platform = "linux"}), std::nullopt);
  EXPECT_EQ(find_program("prog",
                         {.environ = Environ{{"PATH", ":.:a:" + (tmp / "b").string()}}, .platform = "linux"}),
            tmp / "b/prog");
}

TEST(FindProgramPath, MissingPathMeansTheSystemDefaultEmptyPathMeansNothing) {
  // With PATH absent the search falls back to a system default that holds sh; PATH present but
  // empty means no folders at all.
  const auto found = find_program("sh", {.environ = Environ{}, .platform = "linux"});
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->parent_path() == "/bin" || found->parent_path() == "/usr/bin") << *found;
  EXPECT_EQ(find_program("sh", {.environ = Environ{{"PATH", ""}}, .platform = "linux"}), std::nullopt);
}

TEST_F(FindProgram, FollowsWindowsRulesForAWindowsPlatform) {
  // These files are only readable, because on win32 no execute bit is needed, only an extension
  // from PATHEXT.
  make_file(tmp / "a/tool", "", fs::perms::owner_read);
  make_file(tmp / "b/tool.com", "", fs::perms::owner_read);
  make_file(tmp / "a/app.exe", "", fs::perms::owner_read);
  make_file(tmp / "b/old.EXE", "", fs::perms::owner_read);
  const std::string both = fmt::format("{};{}", (tmp / "a").string(), (tmp / "b").string());
  struct Case {
    std::string label;
    Environ environ;
    std::string name;
    std::optional<fs::path> want;
  };
  // Variable names are matched without regard to case, as Path and PathExt show. A bare name is
  // tried with each listed extension, so a/tool without one is skipped for b/tool.com. Extensions
  // compare without regard to case. With PATHEXT missing, a default list still matches .EXE. Only
  // ";" separates entries, so a colon-joined PATH finds nothing.
  const Case cases[] = {
      {"bare name only with an extension", {{"Path", both}, {"PATHEXT", ".exe;.com"}}, "tool", "b/tool.com"},
      {"no execute bit needed", {{"Path", both}, {"PATHEXT", ".exe;.com"}}, "app", "a/app.exe"},
      {"name with a listed extension", {{"PATH", both}, {"PathExt", ".EXE;.COM"}}, "tool.com", "b/tool.com"},
      {"default extensions", {{"PATH", both}}, "old", "b/old.EXE"},
      {"colon is no separator",
       {{"PATH", fmt::format("{}:{}", (tmp / "a").string(), (tmp / "b").string())}},
       "app",
       std::nullopt},
      {"no PATH at all", {{"PATHEXT", ".exe"}}, "app", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(relative(find_program(c.name, {.environ = c.environ, .platform = "win32"})), c.want);
  }
}

TEST(Run, ReportsHowTheProgramEnded) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 7", 7, 0},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    // Each script runs once without a deadline and once with a generous one, and both paths must
    // report identically. A process killed by a signal still counts as Exited, with exit_code -1
    // and the signal number.
    for (const auto timeout :
         {std::optional<std::chrono::milliseconds>{}, std::optional{std::chrono::milliseconds(60000)}}) {
      SCOPED_TRACE(fmt::format("{} (deadline: {})", c.script, timeout.has_value()));
      const auto result = run({"sh", "-c", c.script}, {.timeout = timeout});
      EXPECT_EQ(result.outcome, Outcome::Exited);
      EXPECT_EQ(result.exit_code, c.exit_code);
      EXPECT_EQ(result.signal, c.signal);
    }
  }
}

TEST(Run, PassesEachArgumentVerbatimWithoutAShell) {
  TempDir tmp;
  const auto record = tmp / "args";
  // The script writes $0 and every argument NUL-terminated, so empty arguments and embedded
  // newlines come back intact for split_nul.
  make_program(tmp / "bin/rec", fmt::format("printf '%s\\0' \"$0\" \"$@\" > '{}'\n", record.string()));
  // Quotes, command substitution, semicolons and newlines would be interpreted by a shell; the
  // pwned file stays absent only if each string reaches the program as one literal argument.
  const std::vector<std::string> argv = {"rec",
                                         "",
                                         "iki kelime",
                                         "\"tırnak\" 'tek'",
                                         fmt::format("$(touch {})", (tmp / "pwned").string()),
                                         "a; touch b",
                                         "satır\nsatır",
                                         "Uyarı — Deneme",
                                         "--title=x"};
  const auto result = run(argv, {.environ = Environ{{"PATH", (tmp / "bin").string()}}});
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.exit_code, 0);
  const auto got = test_support::split_nul(read_file(record));
  ASSERT_EQ(got.size(), argv.size());
  // $0 is the full path found on PATH, not the bare name "rec".
  EXPECT_EQ(fs::path(got[0]), tmp / "bin/rec");  // the script sees its own path as $0
  EXPECT_EQ(std::vector(got.begin() + 1, got.end()), std::vector(argv.begin() + 1, argv.end()));
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST(Run, GivenEnvironmentIsTheProgramsWholeEnvironment) {
  TempDir tmp;
  const auto record = tmp / "env";
  // ${HOME-yok} prints "yok" only when HOME is unset in the child, which shows the given map
  // replaces the parent's environment instead of being merged into it.
  make_program(tmp / "bin/show",
               fmt::format("printf '%s|%s' \"$TS_DENEME\" \"${{HOME-yok}}\" > '{}'\n", record.string()));
  const auto result =
      run({"show"}, {.environ = Environ{{"PATH", (tmp / "bin").string()}, {"TS_DENEME", "evet"}}});
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(read_file(record), "evet|yok");
}

TEST(Run, ProgramNotOnPathStartsNothing) {
  TempDir tmp;
  // A name absent from PATH is reported as a NotFound outcome rather than an exception.
  const auto result = run({"hicbiryerde", "--x"}, {.environ = Environ{{"PATH", tmp.path().string()}}});
  EXPECT_EQ(result.outcome, Outcome::NotFound);
}

TEST(Run, ProgramStillRunningAtTheDeadlineIsKilledAndReaped) {
  // The 100 ms deadline kills sleep with SIGKILL. waitpid(-1) then failing with ECHILD shows no
  // child was left unreaped.
  const auto result = run({"sleep", "30"}, {.timeout = std::chrono::milliseconds(100)});
  EXPECT_EQ(result.outcome, Outcome::TimedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Run, ProgramThatCannotBeStartedThrows) {
  TempDir tmp;
  // The file is found and marked executable, but its bytes only imitate an executable header, so
  // starting it fails after the search succeeds.
  make_file(tmp / "bin/broken",
            std::string("\x7f"
                        "ELF\x02\x01\x01 not really",
                        18),
            fs::perms::owner_all);
  const Environ environ{{"PATH", (tmp / "bin").string()}};
  // Both the plain and the deadline path report a failed start as std::system_error. An empty argv
  // is rejected up front with std::invalid_argument.
  EXPECT_THROW(run({"broken"}, {.environ = environ}), std::system_error);
  EXPECT_THROW(run({"broken"}, {.timeout = std::chrono::milliseconds(60000), .environ = environ}),
               std::system_error);
  EXPECT_THROW(run({}), std::invalid_argument);
}

TEST(WindowsCommandLine, QuotesSoThatTheRuntimeSplitsBackTheSameArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // An argument is quoted when it is empty or holds a space, tab or quote. Backslashes stay
  // literal unless they come before a quote: before an inner quote they are doubled and the quote
  // escaped ("a\\\"b" becomes four backslashes plus \"), and before the closing quote they are
  // doubled ("C:\my dir\" ends in \\"). Unquoted, "C:\dir\" keeps its single trailing backslash.
  const Case cases[] = {
      {{"prog"}, "prog"},
      {{"prog", "a b"}, R"(prog "a b")"},
      {{"prog", ""}, R"(prog "")"},
      {{"prog", R"(a"b)"}, R"(prog "a\"b")"},
      {{"prog", R"(C:\dir\)"}, R"(prog C:\dir\)"},
      {{"prog", R"(C:\my dir\)"}, R"(prog "C:\my dir\\")"},
      {{"prog", R"(a\\"b)"}, R"(prog "a\\\\\"b")"},
      {{"prog", "sekme\tvar"}, "prog \"sekme\tvar\""},
      {{"prog", "& calc"}, R"(prog "& calc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(desktop::process::detail::windows_command_line(c.argv), c.want);
  }
}
