// The built program refuses data written by a newer version and a damaged database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "desktop/backup_crypto.hpp"
#include "desktop/sqlite_db.hpp"
#include "e2e/program.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the program's main log file from the logs directory of the given root.
std::string log_of(const fs::path& root) { return test_support::read_file(root / "logs" / "uygulama.log"); }

// The parent directory is created first so the connection can create the file. The single row
// gives the database content that a later check could compare.
void make_database(const fs::path& path) {
  fs::create_directories(path.parent_path());
  desktop::sqlite_db::Connection db(path, {.create = true});
  db.execute("CREATE TABLE sinav (id INTEGER PRIMARY KEY, ad TEXT)");
  db.execute("INSERT INTO sinav (ad) VALUES ('Matematik')");
}

}  // namespace

// The stamp claims a version newer than the program, which must refuse with exit code 4 and leave
// the stamp unchanged.
TEST(DataGate, NewerStampStopsWithFourAndLeavesTheDataAlone) {
  TempDir temp;
  const fs::path root = temp / "veri";
  const std::string stamp = "{\n  \"app_version\": \"99.0.0\",\n  \"written_at\": \"\"\n}";
  test_support::write_file(root / "data" / "surum.json", stamp);
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  EXPECT_EQ(result.exit_code, 4) << result.err;
  EXPECT_EQ(test_support::read_file(root / "data" / "surum.json"), stamp);
  EXPECT_NE(log_of(root).find("Açılış durdu: Bu veri, programın daha yeni bir sürümüyle (99.0.0) oluşturulmuş."),
            std::string::npos);
}

TEST(DataGate, DamagedDatabaseStopsWithThreeAndStaysByteForByte) {
  TempDir temp;
  const fs::path root = temp / "veri";
  // The file begins with the SQLite header text and is followed by 200 filler bytes, so it cannot
  // pass as a sound database.
  const std::string damaged = "SQLite format 3" + std::string(200, '\x07');
  test_support::write_file(root / "data" / "db.sqlite3", damaged);
  const auto result = e2e::run_program(temp, {"--data-dir", root.string(), "--autotest"});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  EXPECT_EQ(test_support::read_file(root / "data" / "db.sqlite3"), damaged);
  // The data directory must hold exactly one entry, the damaged file. So the start must not have
  // written a journal, a copy or a version stamp beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "data"), fs::directory_iterator()), 1)
      << "no journal, no copy beside it";
  const std::string log = log_of(root);
  EXPECT_NE(log.find("Bütünlük denetimi açılamadı: SQLITE_"), std::string::npos) << log;
  EXPECT_NE(log.find("Açılış durdu: Veri dosyası bozuk görünüyor; program veriyi korumak için açılmadı."),
            std::string::npos)
      << log;
}

// Here the stamp is older than the program and the database is sound, so the start goes past the
// version gate and the integrity gate.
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
  // Past both gates and the migrations the whole self-test passes.
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A FIFO under a name the start reads once hung it for good, holding the instance lock. Should the
// program block past the deadline, the test fails and the FIFO is opened for writing until the
// program ends, so that its read gets an end of file.
TEST(DataGate, AFifoUnderADataFileNameNeverHangsTheStart) {
  using namespace std::chrono_literals;
  // Each case gives the FIFO's file name, whether a real database or a key config is placed beside
  // it first, and the exit code expected once the start has read past the FIFO.
  const struct {
    const char* name;
    bool database;
    bool key_file;
    int exit_code;  // 1: the stamp cannot be written; 0: the whole self-test passes
  } cases[] = {
      {"surum.json", false, false, 1},
      {"yedekleme.json", false, false, 0},
      {"guvenlik.json", false, true, 0},
      {"db.sqlite3-journal", true, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path data = temp / "veri" / "data";
    fs::create_directories(data);
    // Only the journal case creates the database, so the FIFO sits next to the file whose journal
    // name it takes.
    if (c.database) make_database(data / "db.sqlite3");
    if (c.key_file) desktop::backup_crypto::ensure_public_config(data, std::vector<std::uint8_t>(32, 7));
    const fs::path fifo = data / c.name;
    // Permission 0600 keeps the FIFO to the owner. If mkfifo fails the test stops here, because
    // every later check assumes the FIFO exists.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The program runs on another thread so that this thread can watch a deadline.
    auto run = std::async(std::launch::async, [&] {
      return e2e::run_program(temp, {"--data-dir", (temp / "veri").string(), "--autotest"});
    });
    if (run.wait_for(120s) == std::future_status::timeout) {
      ADD_FAILURE() << "the start blocked";
      // A non-blocking write-open of a FIFO fails while no reader has it open. Retrying every 100
      // ms succeeds once the program is blocked opening it for reading, and closing at once gives
      // that reader an end of file.
      while (run.wait_for(100ms) == std::future_status::timeout) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
    const auto result = run.get();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.exit_code == 1) {
      EXPECT_NE(result.err.find("Açılışta beklenmeyen hata."), std::string::npos) << result.err;
    }
    // The start must not have replaced or deleted the FIFO.
    EXPECT_TRUE(fs::is_fifo(fifo)) << "left as it was";
  }
}
