// Runs one data-path operation on a given database, so that hyperfine and /usr/bin/time can measure
// it as a whole process, and builds the databases and data directories those runs need.
//
//   ts_bench_tool integrity DB
//   ts_bench_tool daily-plain DB BACKUPDIR
//   ts_bench_tool daily-sealed DB BACKUPDIR
//   ts_bench_tool make-db DB MIB          a WAL database of about MIB MiB of school data
//   ts_bench_tool setup-sealed DATADIR    key file and security state for sealed backups
//   ts_bench_tool restore-sealed BACKUP DB  puts a sealed backup of such a directory in place of DB
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/src/backup_restore.hpp"
#include "backend/src/secret.hpp"
#include "backend/src/security_state.hpp"
#include "desktop/atomic_file.hpp"
#include "desktop/backup.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/integrity.hpp"
#include "desktop/sqlite_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace backup = desktop::backup;
namespace crypto = desktop::backup_crypto;

// Printed to standard error with exit status 2 whenever the command word or the number of
// arguments matches none of these forms.
constexpr const char* USAGE =
    "usage: ts_bench_tool integrity DB | daily-plain DB BACKUPDIR | daily-sealed DB BACKUPDIR |\n"
    "                     make-db DB MIB | setup-sealed DATADIR | restore-sealed BACKUP DB\n";

// A fixed key: these data directories only ever hold generated benchmark data.
const crypto::Bytes kDataKey(32, 0x42);
// A real security state for that key, so that a restore opens the backups with the password.
constexpr const char* kPassword = "Kırmızı elma 42";
// Passed with the password and kDataKey to security_state::create in setup_sealed; restore_sealed
// opens the backup with kPassword alone.
constexpr const char* kRecoveryKey = "23456789ABCDEFGHJKLMNPQRSTUV";

// True only when the file yields at least magic.size() bytes and those bytes equal magic; a
// missing or shorter file makes gcount fall short, so the answer is false rather than an
// exception.
bool starts_with(const fs::path& path, std::string_view magic) {
  std::ifstream in(path, std::ios::binary);
  std::string head(magic.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in.gcount() == static_cast<std::streamsize>(head.size()) && head == magic;
}

// Today's backup goes first so that every run takes one.
int daily(const fs::path& db, const fs::path& backup_dir, bool sealed) {
  // The finished file and the temporary under the name atomic_file::temporary_path gives are both
  // removed; fs::remove returns false without throwing when a file is absent, so a first run needs
  // no special case.
  const fs::path target = backup_dir / backup::detail::daily_name(backup::local_today());
  fs::remove(target);
  fs::remove(desktop::atomic_file::temporary_path(target));
  // An empty result means daily_backup wrote nothing; this is reported with exit status 1.
  const auto written = backup::daily_backup(db, backup_dir);
  if (!written) {
    std::cerr << "ts_bench_tool: no backup taken (is the data directory set up for this mode?)\n";
    return 1;
  }
  // The mode is read from the written file's first bytes: a sealed backup starts with the six-byte
  // marker, a plain one with SQLite's 16-byte header. That header ends in a NUL byte, so both
  // views are built with explicit lengths rather than from the literal alone.
  const std::string_view magic =
      sealed ? std::string_view("TSBAK\x02", 6) : std::string_view("SQLite format 3\0", 16);
  if (!starts_with(*written, magic)) {
    std::cerr << "ts_bench_tool: the backup was not taken in " << (sealed ? "sealed" : "plain") << " mode\n";
    return 1;
  }
  return 0;
}

// xorshift64*: fast, reproducible filler; photos are incompressible like real JPEG files.
class Random {
 public:
  // Each call runs three shift-xor steps on the state and returns it times a constant; with the
  // fixed seed below, every make-db run draws the same sequence.
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // Result lies in [0, n); n must not be zero.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  void fill(std::vector<std::uint8_t>& bytes) {
    // Eight bytes per draw, copied in the machine's byte order; the last draw is cut short when
    // the size is not a multiple of eight, e.g. 20 003 bytes take 2 501 draws, the last copying 3
    // bytes.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t value = next();
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&value), std::min<std::size_t>(8, bytes.size() - i),
                  bytes.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

 private:
  // Must be nonzero: shifts and xors of a zero state leave it zero.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Deleter for Statement, so a prepared statement is finalized on scope exit, also when make_db
// throws midway.
struct StatementFree {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

// Throws runtime_error with SQLite's message on failure; otherwise the returned Statement owns the
// handle.
Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  return Statement(raw);
}

// Steps an INSERT once, expecting SQLITE_DONE, then resets it for the next binding; a failing step
// throws before the reset and the deleter finalizes the statement. Bindings survive a reset, so
// every caller rebinds all parameters each time.
void run(sqlite3* db, sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_reset(statement);
}

// Picked through random.below(std::size(...)), so entries can be added or removed without other
// changes.
constexpr const char* kFirstNames[] = {"Ayşe",   "Mehmet",  "Zeynep", "Mustafa", "Elif",  "Ahmet", "Şükrü",
                                       "Gülşen", "İbrahim", "Özge",   "Çağrı",   "Ümran", "Barış", "Deniz"};
constexpr const char* kLastNames[] = {"Yılmaz", "Kaya",   "Demir", "Şahin", "Çelik", "Yıldız", "Öztürk",
                                      "Aydın",  "Arslan", "Doğan", "Kılıç", "Aslan", "Çetin",  "Koç"};
// Indexed by the exam counter e from 0 to 9 in make_db, so it must keep at least ten entries.
constexpr const char* kSubjects[] = {"Matematik", "Türk Dili ve Edebiyatı",
                                     "Fizik",     "Kimya",
                                     "Biyoloji",  "Tarih",
                                     "Coğrafya",  "İngilizce",
                                     "Felsefe",   "Din Kültürü"};

// About 60 % of the bytes are many small rows (pupils, exams, seats, grades), the rest photos.
void make_db(const fs::path& path, std::uintmax_t target_bytes) {
  // The database and its -wal and -shm siblings are removed first, so every build starts from an
  // empty file with no journal from an earlier build.
  fs::remove(path);
  fs::remove(fs::path(path) += "-wal");
  fs::remove(fs::path(path) += "-shm");
  desktop::sqlite_db::Connection connection(path, {.create = true});
  connection.query_text("PRAGMA journal_mode=WAL");
  // One schoolconfig row is inserted with an empty password hash; the other tables start empty and
  // are filled by the loop below.
  connection.execute(
      "CREATE TABLE okul_schoolconfig (id INTEGER PRIMARY KEY, okul_adi TEXT NOT NULL, app_password_hash "
      "TEXT);"
      "INSERT INTO okul_schoolconfig (okul_adi, app_password_hash) VALUES ('Atatürk Anadolu Lisesi', '');"
      "CREATE TABLE ogrenci (id INTEGER PRIMARY KEY, numara INTEGER NOT NULL, ad TEXT NOT NULL,"
      " soyad TEXT NOT NULL, sinif TEXT NOT NULL, dogum_tarihi TEXT, veli_telefon TEXT);"
      "CREATE INDEX ogrenci_sinif ON ogrenci (sinif, soyad);"
      "CREATE TABLE sinav (id INTEGER PRIMARY KEY, ders TEXT NOT NULL, tarih TEXT NOT NULL,"
      " saat TEXT NOT NULL, salon TEXT NOT NULL, aciklama TEXT);"
      "CREATE TABLE sinav_ogrenci (id INTEGER PRIMARY KEY, sinav_id INTEGER NOT NULL REFERENCES sinav(id),"
      " ogrenci_id INTEGER NOT NULL REFERENCES ogrenci(id), sira INTEGER NOT NULL, puan REAL);"
      "CREATE INDEX sinav_ogrenci_sinav ON sinav_ogrenci (sinav_id, sira);"
      "CREATE TABLE fotograf (id INTEGER PRIMARY KEY, ogrenci_id INTEGER NOT NULL REFERENCES ogrenci(id),"
      " tur TEXT NOT NULL, veri BLOB NOT NULL);");
  // The raw handle stays valid while connection lives; the statements below are declared after
  // connection, so they are destroyed, and finalized, before it.
  sqlite3* db = connection.handle();
  const Statement pupil = prepare(
      db,
      "INSERT INTO ogrenci (numara, ad, soyad, sinif, dogum_tarihi, veli_telefon) VALUES (?, ?, ?, ?, ?, ?)");
  const Statement exam =
      prepare(db, "INSERT INTO sinav (ders, tarih, saat, salon, aciklama) VALUES (?, ?, ?, ?, ?)");
  const Statement seat =
      prepare(db, "INSERT INTO sinav_ogrenci (sinav_id, ogrenci_id, sira, puan) VALUES (?, ?, ?, ?)");
  const Statement photo =
      prepare(db, "INSERT INTO fotograf (ogrenci_id, tur, veri) VALUES (?, 'image/jpeg', ?)");

  Random random;
  std::vector<std::uint8_t> jpeg;
  // Forty percent of the target goes to photos, e.g. 100 MiB gives 41 943 040 bytes; the budget is
  // checked before each photo, so it is overshot by less than one photo of at most 59 999 bytes.
  const std::uintmax_t photo_budget = target_bytes * 4 / 10;
  std::uintmax_t photo_bytes = 0;
  std::int64_t pupils = 0, exams = 0;
  connection.execute("BEGIN");
  for (int round = 0;; ++round) {
    // One round: a class of 30 pupils, 10 exams for it with a seat per pupil, and their photos.
    const std::string klass = std::to_string(9 + round % 4) + "-" + static_cast<char>('A' + round / 4 % 12);
    for (int i = 0; i < 30; ++i) {
      ++pupils;
      // "05" followed by nine digits between 300000000 and 399999998, eleven characters in all.
      const std::string phone = "05" + std::to_string(300000000 + random.below(99999999));
      // Year 2007 to 2010, month 01 to 09, day 10 to 19.
      const std::string born = std::to_string(2007 + random.below(4)) + "-0" +
                               std::to_string(1 + random.below(9)) + "-1" + std::to_string(random.below(10));
      sqlite3_bind_int64(pupil.get(), 1, 1000 + pupils);
      sqlite3_bind_text(pupil.get(), 2, kFirstNames[random.below(std::size(kFirstNames))], -1, SQLITE_STATIC);
      sqlite3_bind_text(pupil.get(), 3, kLastNames[random.below(std::size(kLastNames))], -1, SQLITE_STATIC);
      // SQLITE_TRANSIENT makes SQLite copy these strings, which die at the end of the iteration;
      // the name literals above live for the whole program, so SQLITE_STATIC suffices for them.
      sqlite3_bind_text(pupil.get(), 4, klass.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(pupil.get(), 5, born.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(pupil.get(), 6, phone.c_str(), -1, SQLITE_TRANSIENT);
      run(db, pupil.get());
      // About one pupil in three gets a photo while the photo budget lasts.
      if (photo_bytes < photo_budget && random.below(3) == 0) {
        jpeg.resize(20000 + random.below(40000));
        random.fill(jpeg);
        sqlite3_bind_int64(photo.get(), 1, pupils);
        // SQLITE_STATIC is enough here: jpeg is not resized again until after run has stepped and
        // reset the statement.
        sqlite3_bind_blob(photo.get(), 2, jpeg.data(), static_cast<int>(jpeg.size()), SQLITE_STATIC);
        run(db, photo.get());
        photo_bytes += jpeg.size();
      }
    }
    for (int e = 0; e < 10; ++e) {
      ++exams;
      // Months 01 to 06 of 2025, days 10 to 19.
      const std::string date =
          "2025-0" + std::to_string(1 + random.below(6)) + "-1" + std::to_string(random.below(10));
      const std::string room = "Salon " + std::to_string(1 + random.below(20));
      // E.g. round 0, e = 2 gives "Fizik 1. yazılı, 9-A".
      const std::string note =
          std::string(kSubjects[e]) + " " + std::to_string(1 + round % 2) + ". yazılı, " + klass;
      sqlite3_bind_text(exam.get(), 1, kSubjects[e], -1, SQLITE_STATIC);
      sqlite3_bind_text(exam.get(), 2, date.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(exam.get(), 3, e % 2 == 0 ? "09:00" : "13:30", -1, SQLITE_STATIC);
      sqlite3_bind_text(exam.get(), 4, room.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(exam.get(), 5, note.c_str(), -1, SQLITE_TRANSIENT);
      run(db, exam.get());
      for (int i = 0; i < 30; ++i) {
        sqlite3_bind_int64(seat.get(), 1, exams);
        // The round's 30 pupils have ids pupils - 29 to pupils, e.g. 1 to 30 in round 0; this
        // holds because ogrenci starts empty, takes no deletes and numbers its rowids from 1 in
        // insert order.
        sqlite3_bind_int64(seat.get(), 2, pupils - 29 + i);
        sqlite3_bind_int(seat.get(), 3, i + 1);
        // Scores from 0.0 to 100.0 in steps of 0.1.
        sqlite3_bind_double(seat.get(), 4, static_cast<double>(random.below(1001)) / 10.0);
        run(db, seat.get());
      }
    }
    // Every 50 rounds the transaction is committed and the WAL truncated into the main file, so
    // file_size measures all written data; the size is only checked here, so the result can exceed
    // the target by up to 50 rounds.
    if (round % 50 == 49) {
      connection.execute("COMMIT");
      connection.query_text("PRAGMA wal_checkpoint(TRUNCATE)");
      if (fs::file_size(path) >= target_bytes) break;
      connection.execute("BEGIN");
    }
  }
  // Leaves the WAL truncated and the main file holding every page when the connection closes.
  connection.query_text("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The public config is written over any old one; the security state is built from the fixed key,
// password and recovery key with the default derivation parameters and replaced atomically.
int setup_sealed(const fs::path& data_dir) {
  crypto::ensure_public_config(data_dir, kDataKey, {.replace = true});
  namespace state = backend::security_state;
  const std::string content = state::serialise(
      state::create(backend::secret::Key(kDataKey), kPassword, kRecoveryKey, backend::key_derivation::DEFAULT_PARAMS));
  desktop::atomic_file::replace(data_dir / crypto::SECURITY_STATE_FILE_NAME, content);
  // The program's migration record, empty, so that a restore takes the image for the program's own.
  desktop::sqlite_db::Connection(data_dir / "db.sqlite3")
      .execute("CREATE TABLE IF NOT EXISTS webapp_migrations (component TEXT NOT NULL, name TEXT NOT NULL, "
               "applied_at TEXT NOT NULL)");
  // Any of the writes above that fails throws and reaches main as status 1; this check reports a
  // directory that was written but still cannot take sealed backups.
  if (!crypto::can_encrypt(data_dir) || !crypto::usable_recovery_header(data_dir)) {
    std::cerr << "ts_bench_tool: the data directory is not usable for sealed backups\n";
    return 1;
  }
  return 0;
}

// Passes kPassword and an empty list of migration sources; a failing restore throws, which main
// turns into exit status 1.
int restore_sealed(const fs::path& backup, const fs::path& db) {
  backend::backup_restore::restore_database(backup, db, kPassword, std::nullopt,
                                            {.migration_sources = std::vector<webapp::migrations::Source>{}});
  return 0;
}

// Each command is chosen by its word and an exact argument count, so a known word with the wrong
// count also falls through to the usage text.
int main(const std::vector<std::string>& args) {
  const std::string command = args.empty() ? "" : args[0];
  if (command == "integrity" && args.size() == 2) {
    desktop::integrity::check_database_integrity(args[1]);
    return 0;
  }
  if (command == "daily-plain" && args.size() == 3) return daily(args[1], args[2], false);
  if (command == "daily-sealed" && args.size() == 3) return daily(args[1], args[2], true);
  if (command == "make-db" && args.size() == 3) {
    // MiB to bytes by a shift of 20, e.g. 100 gives 104 857 600; a non-numeric size makes stoull
    // throw, which the outer main reports.
    make_db(args[1], std::stoull(args[2]) << 20);
    return 0;
  }
  if (command == "setup-sealed" && args.size() == 2) return setup_sealed(args[1]);
  if (command == "restore-sealed" && args.size() == 3) return restore_sealed(args[1], args[2]);
  std::cerr << USAGE;
  return 2;
}

}  // namespace

// Any std::exception from a command is printed with the tool's name and exits with 1, apart from
// usage errors, which exit with 2.
int main(int argc, char** argv) {
  try {
    return main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << "ts_bench_tool: " << error.what() << "\n";
    return 1;
  }
}
