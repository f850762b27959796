// Puts the sealed backups a.tsbak and b.tsbak in place of data/db.sqlite3 by turns until it is killed. After each
// restore it commits one more pupil "m<round>" that stays in the WAL (no checkpoint), then records the
// round in "ilerleme". Continues from the recorded round; prints "hazir" after its first round. Used
// by the crash-consistency test of the restore service.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/src/backup_restore.hpp"
#include "crash_payload.hpp"
#include "desktop/atomic_file.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path dir = argv[1];
  const fs::path db = dir / "data" / "db.sqlite3";
  const backend::backup_restore::RestoreOptions options{
      .migration_sources = std::vector<webapp::migrations::Source>{
          {"okul", fs::path(TS_SOURCE_DIR) / "backend" / "migrations" / "okul"}}};
  long done = 0;
  std::ifstream(dir / "ilerleme") >> done;
  for (long round = done + 1;; ++round) {
    backend::backup_restore::restore_database(dir / (round % 2 == 0 ? "a.tsbak" : "b.tsbak"), db,
                                              crash_payload::RESTORE_PASSWORD, std::nullopt, options);
    sqlite3* connection = nullptr;
    if (sqlite3_open(db.c_str(), &connection) != SQLITE_OK) return 3;
    sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const std::string sql =
        "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
        "INSERT INTO ogrenci (ad) VALUES ('m" +
        std::to_string(round) + "')";
    if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 4;
    sqlite3_close(connection);
    desktop::atomic_file::replace(dir / "ilerleme", std::to_string(round));
    if (round == done + 1) {
      std::puts("hazir");
      std::fflush(stdout);
    }
  }
}
