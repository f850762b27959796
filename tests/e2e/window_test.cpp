// The built program meets its window component, without a display: a missing component is exit
// code 7 with its dialog, and a missing display an orderly unexpected failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the log from the data directory each test passes with --data-dir, so every check looks
// where the program was told to keep its data.
std::string log_of(const fs::path& root) { return test_support::read_file(root / "logs" / "uygulama.log"); }

}  // namespace

TEST(Window, WithoutItsComponentTheStartEndsWithSevenAfterTheServerStopped) {
  TempDir temp;
  const fs::path root = temp / "veri";
  // The returned directory goes first on PATH, so a dialog tool the program looks up is found
  // there first; what it records lands in zenity.txt and sunucu.txt under temp, which the test
  // reads after the exit.
  const fs::path bin = e2e::dialog_probing_the_server(temp, root / "logs" / "uygulama.log");
  const auto result = e2e::run_program_at(e2e::program_without_window(temp), temp, {"--data-dir", root.string()},
                                          {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  // The errors test ties code 7 to WebViewUnavailableError; result.err is printed only to explain
  // a failure.
  EXPECT_EQ(result.exit_code, 7) << result.err;
  const std::string log = log_of(root);
  EXPECT_NE(log.find("Yerel sunucu başladı (port "), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR tirvan_vezav Açılış durdu: Pencere açılamadı: pencere bileşeni (Qt WebEngine) kurulu "
                     "değil."),
            std::string::npos)
      << log;
  // Where it was looked for goes to the log with the cause, not to the user.
  EXPECT_NE(log.find("bulunamadı: " + (temp / "kurulum" / "libtirvan-vezav-pencere-qt.so").string()),
            std::string::npos)
      << log;
  // The recorded arguments are one per line: the title, then the text, where the hint follows a
  // blank line just as full_message joins message and hint.
  const std::string dialog = test_support::read_file(temp / "zenity.txt");
  EXPECT_NE(dialog.find("--title=Pencere açılamadı\n--text=Pencere açılamadı: pencere bileşeni (Qt WebEngine) kurulu "
                        "değil.\n\nKurulum eksik görünüyor; programı yeniden kurun."),
            std::string::npos)
      << dialog;
  // The whole file must be exactly this one line; the test's name ties it to the server having
  // stopped before the program ended.
  EXPECT_EQ(test_support::read_file(temp / "sunucu.txt"), "kapali\n");
}

TEST(Window, AComponentThatDoesNotLoadIsMissingToo) {
  TempDir temp;
  const fs::path root = temp / "veri";
  const fs::path program = e2e::program_without_window(temp);
  // Text in place of the library makes the file present but unloadable, so the log must say
  // "yüklenemedi: " where a missing file gives "bulunamadı: ", yet the exit code and dialog title
  // stay those of a missing component.
  test_support::write_file(program.parent_path() / "libtirvan-vezav-pencere-qt.so", "yarım kalmış bir kopya");
  const auto result = e2e::run_program_at(program, temp, {"--data-dir", root.string()},
                                          {{"PATH", e2e::fake_zenity(temp).string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(result.exit_code, 7) << result.err;
  EXPECT_NE(log_of(root).find("yüklenemedi: "), std::string::npos) << log_of(root);
  EXPECT_NE(test_support::read_file(temp / "zenity.txt").find("--title=Pencere açılamadı\n"), std::string::npos);
}

TEST(Window, WithoutADisplayTheStartIsAnUnexpectedFailureNotACrash) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environ;
    std::string cause;
  };
  // The cases differ only in their environment: neither display variable set, or DISPLAY pointing
  // at a number with no server. Each cause string is quoted into the expected log line.
  const std::vector<Case> cases = {
      {"no display at all", {}, "ekran yok (DISPLAY ve WAYLAND_DISPLAY tanımlı değil)"},
      // Display numbers this high are never served here.
      {"a display nobody serves", {{"DISPLAY", ":987"}}, "ekrana bağlanılamadı (DISPLAY=:987, WAYLAND_DISPLAY=)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path root = temp / "veri";
    // A copy, because cases is const and PATH must be added per case.
    auto environ = c.environ;
    environ["PATH"] = e2e::fake_zenity(temp).string() + ":/usr/bin:/bin";
    const auto result = e2e::run_program(temp, {"--data-dir", root.string()}, environ);
    // A signal of 0 together with exit code 1 tells an orderly failure apart from an abort.
    EXPECT_EQ(result.signal, 0) << "never aborted";
    EXPECT_EQ(result.exit_code, 1) << result.err;
    const std::string log = log_of(root);
    EXPECT_NE(log.find("ERROR tirvan_vezav Açılışta beklenmeyen hata."), std::string::npos) << log;
    EXPECT_NE(log.find("Pencere gösterilecek bir ekran bulunamadı: " + c.cause + "."), std::string::npos) << log;
    // This is the base StartupError title, the one the errors test pairs with EXIT_UNEXPECTED.
    EXPECT_NE(test_support::read_file(temp / "zenity.txt").find("--title=Tirvan Durov açılamadı\n"), std::string::npos);
  }
}

TEST(Window, TheSelfTestNeedsNeitherTheComponentNorADisplay) {
  TempDir temp;
  const fs::path root = temp / "veri";
  // No PATH is given here, so the self-test has no dialog tool prepared for it.
  const auto result =
      e2e::run_program_at(e2e::program_without_window(temp), temp, {"--data-dir", root.string(), "--autotest"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Not one log line may come from the window's logger, so --autotest never reached the window
  // code.
  EXPECT_EQ(log_of(root).find("tirvan_vezav.window"), std::string::npos) << log_of(root);
}
