// The built program serves the hosted application, checks its health and stops its server.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/sqlite_db.hpp"
#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// The program's log file under the data root.
std::string log_of(const fs::path& root) { return test_support::read_file(root / "logs" / "uygulama.log"); }

// The cast is needed because isalnum with a negative char, as in the bytes of UTF-8 Turkish text,
// is undefined behaviour.
bool is_token_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Runs of exactly 43 characters of the token's alphabet: what a launch token looks like.
std::vector<std::string> token_shaped(const std::string& text) {
  std::vector<std::string> found;
  size_t i = 0;
  // Scans whole runs of token characters; only a run of exactly 43 counts, so a 50-character run
  // yields nothing and a 43-character one between spaces yields itself.
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (end - i == 43) found.push_back(text.substr(i, 43));
    // Jumping to the end of the run means no part of a longer run is ever tested on its own.
    i = end;
  }
  return found;
}

}  // namespace

TEST(Serving, TheSelfTestPassesOnAFreshDataDirectoryAndLeavesNoToken) {
  TempDir temp;
  const fs::path root = temp / "veri";
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(fs::is_regular_file(root / "data" / "db.sqlite3"));
  EXPECT_TRUE(fs::is_regular_file(root / "data" / "surum.json"));
  const std::string log = log_of(root);
  EXPECT_NE(log.find("INFO tirvan_vezav.server Yerel sunucu başladı (port "), std::string::npos) << log;
  EXPECT_NE(log.find("INFO tirvan_vezav Açılış denetimi başarılı."), std::string::npos) << log;
  EXPECT_NE(result.err.find("Açılış denetimi başarılı."), std::string::npos) << "echoed with --autotest";

  // The token exists only inside the process; nothing shaped like it may reach the log directory or
  // the echo of the log.
  for (const auto& entry : fs::recursive_directory_iterator(root / "logs")) {
    // Directories are skipped; every regular file below logs is read whole.
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(token_shaped(test_support::read_file(entry.path())), std::vector<std::string>{});
  }
  // The log lines echoed on stderr because of --autotest are checked as well.
  EXPECT_EQ(token_shaped(result.err), std::vector<std::string>{});
}

TEST(Serving, AFailingStatusEndpointStopsTheSelfTestWithSixAfterTheServerStopped) {
  TempDir temp;
  const fs::path root = temp / "veri";
  ASSERT_EQ(e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"}).exit_code, 0);
  // With the table gone, the status endpoint fails with HTTP 500 while the program itself still
  // starts.
  desktop::sqlite_db::Connection(root / "data" / "db.sqlite3").execute("DROP TABLE okul_schoolconfig");

  // The error dialog becomes a probe that checks whether the server is still reachable and records
  // the answer in sunucu.txt.
  const fs::path bin = e2e::dialog_probing_the_server(temp, root / "logs" / "uygulama.log");
  // PATH holds only the probe and the system folders, so the probe is the dialog program that gets
  // run.
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"},
                                       {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  // Exit code 6 marks a failed self-test.
  EXPECT_EQ(result.exit_code, 6) << result.err;
  const std::string log = log_of(root);
  EXPECT_NE(
      log.find("ERROR tirvan_vezav Açılış durdu: Program başlatılamadı: uygulama yanıt vermedi (HTTP 500)."),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR webapp.request İstek işlenirken hata oluştu: GET /api/v1/setup/status/"),
            std::string::npos)
      << "the application's own failure is in the log\n"
      << log;
  const std::string dialog = test_support::read_file(temp / "zenity.txt");
  EXPECT_NE(dialog.find("--title=Program başlatılamadı\n--text=Program başlatılamadı: uygulama yanıt vermedi "
                        "(HTTP 500).\n\nGünlük dosyasında ayrıntı bulabilirsiniz."),
            std::string::npos)
      << dialog;
  // The probe found the server closed, so the server was already stopped when the dialog opened.
  EXPECT_EQ(test_support::read_file(temp / "sunucu.txt"), "kapali\n");
}
