/*
 * Tests show_error, which logs the title and message and then tries to show them in a window: a
 * message box when the platform string begins with "win" and one is given, then zenity, then
 * kdialog, stopping at the first that reports shown. The runner and message box are injected
 * through ShowErrorOptions so each case scripts their replies. Other tests put fake shell scripts
 * first on PATH and drive run_dialog_command with a timeout and environment. Log output is read
 * back from standard error, which the suite's logging is set to echo into.
 */
#include "desktop/dialogs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/logging_setup.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using desktop::dialogs::show_error;
using desktop::dialogs::ShowErrorOptions;
using desktop::dialogs::detail::run_dialog_command;
using desktop::environment::Environ;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using Argv = std::vector<std::string>;

namespace {

// Counts non-overlapping occurrences: after each hit the search resumes past the whole part, so
// "aa" occurs once in "aaa".
int count(const std::string& text, const std::string& part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

// True when every child this process started has ended and been reaped.
bool no_child_left() {
  int status = 0;
  // A non-blocking wait on any child fails with ECHILD only when there are no children at all; a
  // running child gives 0 and an ended, unreaped one gives its pid.
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The log is echoed to standard error, where a test reads the records its call wrote.
class LogCapture {
 public:
  // Capture starts when the object is made, so it is created just before the call whose log is
  // checked; stop() ends it and returns what was written since.
  LogCapture() { ::testing::internal::CaptureStderr(); }
  std::string stop() { return ::testing::internal::GetCapturedStderr(); }
};

class DialogsTest : public ::testing::Test {
 protected:
  // Logging is configured once for the suite, into a temporary folder, with echo on so records
  // reach standard error where LogCapture reads them; the folder lives until TearDownTestSuite.
  static void SetUpTestSuite() {
    logs_ = std::make_unique<TempDir>();
    desktop::logging_setup::configure_logging(logs_->path(), {.echo = true});
  }
  static void TearDownTestSuite() { logs_.reset(); }

 private:
  static inline std::unique_ptr<TempDir> logs_;
};

// Fake dialog programs first on PATH: each records its arguments, then runs the given body.
class DialogPrograms {
 public:
  DialogPrograms() { fs::create_directories(bin()); }

  fs::path bin() const { return tmp_ / "bin"; }
  fs::path record(const std::string& program) const { return tmp_ / (program + ".args"); }

  // The script writes each argument followed by a NUL byte into the record file, so arguments
  // holding spaces, quotes or newlines come back whole through split_nul; only then does it run
  // body.
  void add(const std::string& program, const std::string& body) {
    const auto path = bin() / program;
    test_support::write_script(path,
                               fmt::format("printf '%s\\0' \"$@\" > '{}'\n{}\n", record(program).string(), body));
  }

  // No record file means the script never ran.
  std::optional<Argv> arguments(const std::string& program) const {
    if (!fs::exists(record(program))) return std::nullopt;
    return test_support::split_nul(read_file(record(program)));
  }

  // Prepends the fake bin folder so a lookup by name finds these scripts before any other dialog
  // program; the rest of the environment is this process's own.
  Environ environ() const {
    auto environ = desktop::environment::snapshot();
    environ["PATH"] = bin().string() + ":" + environ["PATH"];
    return environ;
  }

 private:
  TempDir tmp_;
};

// The exact vectors expected for title "Uyarı" and message "Deneme": zenity gets both as
// --name=value options with markup off, kdialog gets the message wrapped in <qt> and the title as
// a separate argument.
const Argv kZenity = {"zenity", "--error", "--no-markup", "--title=Uyarı", "--text=Deneme"};
const Argv kKdialog = {"kdialog", "--error", "<qt>Deneme</qt>", "--title", "Uyarı"};

}  // namespace

TEST_F(DialogsTest, TriesTheWaysInTurnUntilOneShows) {
  // Unset leaves options.message_box empty, so show_error falls back to its default; the other
  // three script what each way returns or throws.
  enum class Reply { Shown, NotShown, Throws, Unset };
  struct Case {
    std::string label;
    std::string platform;
    Reply box;
    Reply zenity;
    Reply kdialog;
    std::vector<Argv> want_calls;
    bool want_box_called;
    std::vector<std::string> want_warnings;
  };
  // Each case gives the programs run in order, whether the message box is called, and which
  // programs get a warning line: a way that returns false is passed over silently, one that throws
  // is logged by name, as in "zenity raises", where zenity is warned about and then kdialog shows.
  const Case cases[] = {
      {"nothing shows",
       "linux",
       Reply::Unset,
       Reply::NotShown,
       Reply::NotShown,
       {kZenity, kKdialog},
       false,
       {}},
      {"zenity shows", "linux", Reply::Unset, Reply::Shown, Reply::NotShown, {kZenity}, false, {}},
      {"kdialog shows", "linux", Reply::Unset, Reply::NotShown, Reply::Shown, {kZenity, kKdialog}, false, {}},
      {"runner raises",
       "linux",
       Reply::Unset,
       Reply::Throws,
       Reply::Throws,
       {kZenity, kKdialog},
       false,
       {"zenity", "kdialog"}},
      {"zenity raises",
       "linux",
       Reply::Unset,
       Reply::Throws,
       Reply::Shown,
       {kZenity, kKdialog},
       false,
       {"zenity"}},
      {"message box shows", "win32", Reply::Shown, Reply::Shown, Reply::Shown, {}, true, {}},
      {"message box unavailable",
       "win32",
       Reply::NotShown,
       Reply::NotShown,
       Reply::Shown,
       {kZenity, kKdialog},
       true,
       {}},
      {"message box raises", "win32", Reply::Throws, Reply::Shown, Reply::Shown, {kZenity}, true, {}},
      {"no message box off Windows",
       "darwin",
       Reply::Shown,
       Reply::NotShown,
       Reply::NotShown,
       {kZenity, kKdialog},
       false,
       {}},
      {"only a name beginning with win",
       "cygwin",
       Reply::Shown,
       Reply::Shown,
       Reply::Shown,
       {kZenity},
       false,
       {}},
#ifndef _WIN32
      // This build has no MessageBoxW: it behaves as a Windows without one.
      {"default message box on this build",
       "win32",
       Reply::Unset,
       Reply::NotShown,
       Reply::Shown,
       {kZenity, kKdialog},
       false,
       {}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Argv> calls;
    bool box_called = false;
    ShowErrorOptions options{.platform = c.platform};
    // One runner stands in for both programs, choosing the reply by argv[0]; every call is
    // recorded in order so skipped or repeated attempts show up.
    options.runner = [&](const Argv& argv) {
      calls.push_back(argv);
      switch (argv.front() == "zenity" ? c.zenity : c.kdialog) {
        case Reply::Shown:
          return true;
        case Reply::Throws:
          throw std::runtime_error("çalıştırılamadı");
        default:
          return false;
      }
    };
    if (c.box != Reply::Unset) {
      // Set only when scripted; it checks it receives the title and message exactly as passed to
      // show_error.
      options.message_box = [&](const std::string& title, const std::string& message) {
        box_called = true;
        EXPECT_EQ(title, "Uyarı");
        EXPECT_EQ(message, "Deneme");
        if (c.box == Reply::Throws) throw std::runtime_error("user32 yok");
        return c.box == Reply::Shown;
      };
    }

    LogCapture log;
    show_error("Uyarı", "Deneme", options);
    const std::string logged = log.stop();

    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(box_called, c.want_box_called);
    // The title and message are logged once, joined by " — ", whatever happens with the windows.
    EXPECT_EQ(count(logged, "Uyarı — Deneme"), 1) << logged;
    // The total of warning lines must equal the expected list, so a way that only returns false
    // must add none.
    EXPECT_EQ(count(logged, "Görsel ileti gösterilemedi"), static_cast<int>(c.want_warnings.size()))
        << logged;
    for (const auto& program : c.want_warnings) {
      EXPECT_EQ(count(logged, "Görsel ileti gösterilemedi (" + program + ")."), 1) << logged;
    }
  }
}

TEST_F(DialogsTest, TitleAndMessageGoIntoTheVectorsAsSingleArguments) {
  // Quotes, dollar signs, command substitution, an option look-alike and blank lines: each must
  // reach the program inside one argument, untouched, so nothing is read by a shell or as an extra
  // option.
  const std::string title = "Hata: \"x\" $HOME";
  const std::string message = "İlk satır\n\nİkinci; $(rm -rf ~) --title=y 'z'";
  std::vector<Argv> calls;
  LogCapture log;
  show_error(title, message, {.platform = "linux", .runner = [&](const Argv& argv) {
                                calls.push_back(argv);
                                return false;
                              }});
  EXPECT_EQ(count(log.stop(), title + " — " + message), 1);
  // For kdialog only the newlines change, into <br>, since nothing else here is a markup
  // character; the title goes unchanged as the argument after --title.
  const std::vector<Argv> want = {
      {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + message},
      {"kdialog", "--error", "<qt>İlk satır<br><br>İkinci; $(rm -rf ~) --title=y 'z'</qt>", "--title", title},
  };
  EXPECT_EQ(calls, want);
}

// Both programs read markup: a folder such as "Ders & Sınav" or "<eski>" must be shown as it is,
// not garbled or dropped while the dialog counts as shown.
TEST(KdialogLiteralText, ShowsMarkupCharactersLiterally) {
  struct Case {
    std::string message;
    std::string want;
  };
  // '&', '<', '>' and '"' become entities and a newline becomes <br>; a space at line start or
  // after another space becomes &nbsp;, so runs of spaces are kept. An already escaped "&amp;" is
  // escaped again, giving "&amp;amp;".
  const Case cases[] = {
      {"Deneme", "<qt>Deneme</qt>"},
      {"", "<qt></qt>"},
      {"Yedek klasörü: /home/a/Ders & Sınav/<eski>", "<qt>Yedek klasörü: /home/a/Ders &amp; Sınav/&lt;eski&gt;</qt>"},
      {"<b>kalın</b> &amp; \"tırnak\"", "<qt>&lt;b&gt;kalın&lt;/b&gt; &amp;amp; &quot;tırnak&quot;</qt>"},
      {"İleti\n\nİpucu", "<qt>İleti<br><br>İpucu</qt>"},
      {"/home/a/Ders  Notları/ x", "<qt>/home/a/Ders &nbsp;Notları/ x</qt>"},
      {"  girintili\n  satır", "<qt>&nbsp;&nbsp;girintili<br>&nbsp;&nbsp;satır</qt>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(desktop::dialogs::detail::kdialog_literal_text(c.message), c.want);
  }
}

TEST_F(DialogsTest, RunnerRaisingSomethingThatIsNoExceptionStillDoesNotEscape) {
  int calls = 0;
  LogCapture log;
  // 42 is an int, not a std::exception, yet show_error must still catch it, log a warning naming
  // the program and go on, so both programs are tried.
  EXPECT_NO_THROW(show_error("Uyarı", "Deneme", {.platform = "linux", .runner = [&](const Argv&) -> bool {
                                                   ++calls;
                                                   throw 42;
                                                 }}));
  const std::string logged = log.stop();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(count(logged, "Görsel ileti gösterilemedi (zenity)."), 1) << logged;
  EXPECT_EQ(count(logged, "Görsel ileti gösterilemedi (kdialog)."), 1) << logged;
}

TEST(RunDialogCommand, ShownWhenTheProgramEndsInTimeWhateverItsStatus) {
  struct Case {
    std::string label;
    std::optional<std::string> body;  // absent: no such program on PATH
    bool executable;
    std::chrono::milliseconds timeout;
    bool want;
  };
  using std::chrono::milliseconds;
  // Shown means the program started and ended before the timeout, whatever its exit status, even
  // death by a signal; not found, not executable or still running at the deadline means not shown.
  const Case cases[] = {
      {"ends with 0", "exit 0", true, milliseconds(60000), true},
      {"ends with an error status", "exit 5", true, milliseconds(60000), true},
      {"ends by a signal", "kill -TERM $$", true, milliseconds(60000), true},
      {"not on PATH", std::nullopt, true, milliseconds(60000), false},
      {"not executable", "exit 0", false, milliseconds(60000), false},
      {"still open at the deadline", "exec sleep 30", true, milliseconds(200), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DialogPrograms programs;
    if (c.body) programs.add("zenity", *c.body);
    if (!c.executable)
      fs::permissions(programs.bin() / "zenity", fs::perms::owner_read | fs::perms::owner_write);
    const Argv argv = {"zenity", "--error", "--title=Başlık", "--text=İleti metni"};
    // The environment is passed in, so the fake bin is searched without changing this process's
    // PATH.
    EXPECT_EQ(run_dialog_command(argv, {.timeout = c.timeout, .environ = programs.environ()}), c.want);
    if (c.want) {
      // Arguments are checked only when the script ran; argv[0] is the program name and is not
      // among the recorded ones.
      EXPECT_EQ(programs.arguments("zenity"), Argv(argv.begin() + 1, argv.end()));
    }
    // After each run, including one stopped at its deadline, no child may remain unreaped.
    EXPECT_TRUE(no_child_left());
  }
}

TEST(RunDialogCommand, ProgramThatCannotStartIsNotShown) {
  DialogPrograms programs;
  // A file marked executable that cannot start as a program, so a failure to start, not a failed
  // exit, must give false.
  write_file(programs.bin() / "kdialog", std::string("\x7f"
                                                     "ELF\x02\x01\x01 bozuk",
                                                     13));
  fs::permissions(programs.bin() / "kdialog", fs::perms::owner_all);
  EXPECT_FALSE(
      run_dialog_command({"kdialog", "--error", "x", "--title", "y"}, {.environ = programs.environ()}));
  // An empty vector has no program to run and also gives false rather than failing.
  EXPECT_FALSE(run_dialog_command({}, {.environ = programs.environ()}));
}

TEST_F(DialogsTest, DialogLeftOpenIsKilledAndKdialogShowsTheSameMessage) {
  DialogPrograms programs;
  programs.add("zenity", "exec sleep 30");
  programs.add("kdialog", "exit 0");
  std::vector<std::pair<std::string, bool>> results;
  LogCapture log;
  // The runner here is the real run_dialog_command on the fake programs, so a hanging zenity must
  // be stopped at its short deadline and reported not shown, after which kdialog gets the same
  // message.
  show_error("Uyarı", "Deneme", {.platform = "linux", .runner = [&](const Argv& argv) {
                                   // Only the dialog meant to hang gets a short deadline.
                                   const auto timeout = argv.front() == "zenity"
                                                            ? std::chrono::milliseconds(200)
                                                            : desktop::dialogs::DIALOG_TIMEOUT;
                                   const bool shown = run_dialog_command(
                                       argv, {.timeout = timeout, .environ = programs.environ()});
                                   results.emplace_back(argv.front(), shown);
                                   return shown;
                                 }});
  log.stop();
  const std::vector<std::pair<std::string, bool>> want = {{"zenity", false}, {"kdialog", true}};
  EXPECT_EQ(results, want);
  // The zenity stopped at its deadline must leave no child behind.
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(programs.arguments("kdialog"), Argv(kKdialog.begin() + 1, kKdialog.end()));
}

TEST_F(DialogsTest, DefaultRunnerUsesTheFirstDialogProgramOnPath) {
  DialogPrograms programs;
  programs.add("zenity", "exit 1");  // shown but failed: still counts as shown
  programs.add("kdialog", "exit 0");
  // Without a runner, show_error's default looks programs up on this process's PATH, set here
  // through ScopedEnv.
  const ScopedEnv path("PATH", programs.environ().at("PATH"));
  LogCapture log;
  show_error("Uyarı", "Deneme", {.platform = "linux"});
  const std::string logged = log.stop();
  EXPECT_EQ(programs.arguments("zenity"), Argv(kZenity.begin() + 1, kZenity.end()));
  // zenity counted as shown despite exit 1, so kdialog is never started.
  EXPECT_EQ(programs.arguments("kdialog"), std::nullopt);
  EXPECT_EQ(count(logged, "Görsel ileti gösterilemedi"), 0) << logged;
}

TEST_F(DialogsTest, WithNoDialogProgramOnlyTheLogLineRemains) {
  DialogPrograms programs;
  // PATH holds only the empty fake folder, so neither program can be found.
  const ScopedEnv path("PATH", programs.bin().string());
  LogCapture log;
  show_error("Uyarı", "Deneme", {.platform = "linux"});
  const std::string logged = log.stop();
  EXPECT_EQ(count(logged, "Uyarı — Deneme"), 1) << logged;
  // A program that is not found gives no warning line, only a thrown error does, so the lone
  // record is the message itself.
  EXPECT_EQ(count(logged, "Görsel ileti gösterilemedi"), 0) << logged;
}
