// The built program refuses data written by a newer version and a damaged database.
#include <gtest/gtest.h>

#include "desktop/sqlite_db.hpp"
#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

std::string _log_of(const fs::path& root) { return test_support::read_file(root / "logs" / "uygulama.log"); }

}  // namespace

TEST(DataGate, NewerStampStopsWithFourAndLeavesTheDataAlone) {
  TempDir temp;
  const fs::path root = temp / "veri";
  const std::string stamp = "{\n  \"app_version\": \"99.0.0\",\n  \"written_at\": \"\"\n}";
  test_support::write_file(root / "data" / "surum.json", stamp);
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  EXPECT_EQ(result.exit_code, 4) << result.err;
  EXPECT_EQ(test_support::read_file(root / "data" / "surum.json"), stamp);
  EXPECT_NE(_log_of(root).find("Açılış durdu: Bu veri, programın daha yeni bir sürümüyle (99.0.0) oluşturulmuş."),
            std::string::npos);
}

TEST(DataGate, DamagedDatabaseStopsWithThreeAndStaysByteForByte) {
  TempDir temp;
  const fs::path root = temp / "veri";
  const std::string damaged = "SQLite format 3" + std::string(200, '\x07');
  test_support::write_file(root / "data" / "db.sqlite3", damaged);
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  EXPECT_EQ(test_support::read_file(root / "data" / "db.sqlite3"), damaged);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "data"), fs::directory_iterator()), 1)
      << "no journal, no copy beside it";
  const std::string log = _log_of(root);
  EXPECT_NE(log.find("Bütünlük denetimi açılamadı: SQLITE_"), std::string::npos) << log;
  EXPECT_NE(log.find("Açılış durdu: Veri dosyası bozuk görünüyor; program veriyi korumak için açılmadı."),
            std::string::npos)
      << log;
}

TEST(DataGate, HealthyDataWithAnOlderStampGoesOnToTheNextStep) {
  TempDir temp;
  const fs::path root = temp / "veri";
  test_support::write_file(root / "data" / "surum.json", "{\"app_version\": \"0.0.1\"}");
  {
    fs::create_directories(root / "data");
    desktop::sqlite_db::Connection db(root / "data" / "db.sqlite3", {.create = true});
    db.execute("CREATE TABLE sinav (id INTEGER PRIMARY KEY, ad TEXT)");
    db.execute("INSERT INTO sinav (ad) VALUES ('Matematik')");
  }
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  // Past both gates the start stops where the hosted application is missing in this tree.
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("Program dosyaları bulunamadı"), std::string::npos) << result.err;
}
