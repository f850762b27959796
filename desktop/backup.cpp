#include "desktop/backup.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/atomic_file.hpp"
#include "desktop/environment.hpp"
#include "desktop/file_names.hpp"
#include "base/file_reader.hpp"
#include "desktop/memory_hint.hpp"
#include "desktop/logging_setup.hpp"

namespace desktop::backup {
namespace {

using backup_crypto::ByteView;
using sqlite_db::Connection;
using sqlite_db::DatabaseError;

logging_setup::Logger& log() { return logging_setup::get_logger(LOGGER_NAME); }

// Checked once, at the first image: without serialisation the image would have to pass through the
// disk in plain, and that path is not built.
void require_serialization() {
  // On by default since 3.36; before that only when the library was built to offer it.
  static const bool available = sqlite3_libversion_number() >= 3036000
                                    ? sqlite3_compileoption_used("OMIT_DESERIALIZE") == 0
                                    : sqlite3_compileoption_used("ENABLE_DESERIALIZE") != 0;
  if (!available) throw SerializationUnavailableError();
}

struct BackupFinisher {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

bool busy(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::chrono::steady_clock::time_point now_of(const SnapshotOptions& options) {
  return options.now ? options.now() : std::chrono::steady_clock::now();
}

// SQLite's own wait inside one try may not outlast the whole limit either.
void limit_busy_wait(sqlite3* db, const SnapshotOptions& options, std::chrono::steady_clock::time_point deadline) {
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_of(options));
  const auto wait = std::clamp(remaining, std::chrono::milliseconds{0}, options.busy_timeout);
  sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
}

// Copies every page of `source` into `target` in one step, trying again while the source is busy,
// but not past `deadline`.
void copy_pages(sqlite3* source, sqlite3* target, const SnapshotOptions& options,
                 std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<sqlite3_backup, BackupFinisher> backup(
      sqlite3_backup_init(target, "main", source, "main"));
  if (!backup) throw DatabaseError(sqlite3_extended_errcode(target));
  for (;;) {
    limit_busy_wait(source, options, deadline);
    const int code = sqlite3_backup_step(backup.get(), -1);
    if (code == SQLITE_DONE) break;
    if (!busy(code)) throw DatabaseError(code);
    // A source that another process keeps locked must not hang the start that holds the instance lock.
    if (now_of(options) + options.retry_delay > deadline) throw DatabaseError(code);
    if (options.sleep) {
      options.sleep(options.retry_delay);
    } else {
      std::this_thread::sleep_for(options.retry_delay);
    }
  }
  const int code = sqlite3_backup_finish(backup.release());
  if (code != SQLITE_OK) throw DatabaseError(code);
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (code != SQLITE_OK) throw DatabaseError(code);
  return statement;
}

// One step that must give a row or the end; true for a row.
bool step(sqlite3_stmt* statement) {
  const int code = sqlite3_step(statement);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  throw DatabaseError(code);
}

std::string fingerprint_of(sqlite3* db) {
  {
    const Statement exists = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    const int code = sqlite3_bind_text(exists.get(), 1, KEY_FINGERPRINT_TABLE, -1, SQLITE_STATIC);
    if (code != SQLITE_OK) throw DatabaseError(code);
    if (!step(exists.get())) return "";
  }
  const Statement select = prepare(db, KEY_FINGERPRINT_QUERY);
  if (!step(select.get())) return "";
  std::optional<std::string> fingerprint = key_fingerprint_of_row(select.get());
  if (!fingerprint) throw DatabaseError(SQLITE_NOMEM);
  return std::move(*fingerprint);
}

// Any entry of that name counts, also one whose status cannot be read.
bool entry_exists(const fs::path& path) {
  std::error_code code;
  return fs::symlink_status(path, code).type() != fs::file_type::not_found;
}

bool windows_rules(const std::optional<std::string>& platform) {
  return environment::is_windows(platform ? *platform : environment::current_platform());
}

struct Entry {
  fs::path path;
  std::string name;
};

// The regular files of `dir` matching `pattern`, in ascending name order. A link counts as the file
// it points to; a directory, a FIFO or a dangling link of such a name is no backup, and reading or
// deleting it would stop every later start at the same place.
std::vector<Entry> matching(const fs::path& dir, std::string_view pattern, bool windows) {
  std::vector<Entry> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = file_names::name_bytes(entry.path().filename());
    std::error_code code;
    if (file_names::matches(name, pattern, windows) && entry.is_regular_file(code)) {
      entries.push_back({entry.path(), std::move(name)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [windows](const Entry& a, const Entry& b) { return file_names::sorts_before(a.name, b.name, windows); });
  return entries;
}

// The whole backup; only a regular file is read, and without a bound: backups are as large as the
// database.
Bytes read_backup(const fs::path& path) {
  return base::file_reader::read_file(path, {.failure_message = READ_FAILED_MESSAGE});
}

bool is_container(const fs::path& path) {
  const Bytes head =
      base::file_reader::read_head(path, backup_crypto::MAGIC.size(), {.failure_message = READ_FAILED_MESSAGE});
  return head.size() == backup_crypto::MAGIC.size() &&
         std::equal(head.begin(), head.end(), backup_crypto::MAGIC.begin());
}

// Room for the in-memory image; SQLite's own allocator stops below 2 GiB long before this.
constexpr sqlite3_int64 IMAGE_SIZE_LIMIT = sqlite3_int64{1} << 40;

// Room beyond the pages in use, so that a page or two written meanwhile needs no reallocation.
constexpr sqlite3_int64 IMAGE_MARGIN_BYTES = 65536;

sqlite3_int64 pragma_number(sqlite3* db, const char* sql) {
  const Statement statement = prepare(db, sql);
  if (!step(statement.get())) throw DatabaseError(SQLITE_ERROR);
  return sqlite3_column_int64(statement.get(), 0);
}

// The image's size as the copy will see it: the pages in use, those still in the WAL included, and a
// margin. Never the file's size: a sparse file of gigabytes may hold two pages. Should the source be
// busy, the copy waits for it and the image grows as it fills.
sqlite3_int64 image_capacity(sqlite3* source, const SnapshotOptions& options,
                             std::chrono::steady_clock::time_point deadline) {
  limit_busy_wait(source, options, deadline);
  try {
    return pragma_number(source, "PRAGMA page_count") * pragma_number(source, "PRAGMA page_size") +
           IMAGE_MARGIN_BYTES;
  } catch (const DatabaseError& error) {
    if (!busy(error.code())) throw;
    return IMAGE_MARGIN_BYTES;
  }
}

// A consistent image of the database in one buffer that SQLite owns: the online backup fills an
// empty in-memory database (memdb), which then hands out its buffer as it is. The image is written or
// sealed from there, never copied again, and freed with the object.
class Image {
 public:
  Image(const fs::path& source_path, const SnapshotOptions& options)
      : memory_(":memory:", sqlite_db::OpenOptions{.create = true}) {
    require_serialization();
    sqlite3* db = memory_.handle();
    const auto deadline = now_of(options) + options.busy_limit;
    Connection source(source_path, {.busy_timeout = options.busy_timeout});
    // Room for the whole image from the start: no reallocation while it grows, and huge pages.
    const sqlite3_int64 capacity = image_capacity(source.handle(), options, deadline);
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(capacity)));
    if (buffer == nullptr) throw DatabaseError(SQLITE_NOMEM);
    memory_hint::prefer_huge_pages(buffer, static_cast<std::size_t>(capacity));
    // SQLite owns the buffer from here, also when this call fails.
    int code = sqlite3_deserialize(db, "main", buffer, 0, capacity,
                                   SQLITE_DESERIALIZE_RESIZEABLE | SQLITE_DESERIALIZE_FREEONCLOSE);
    if (code != SQLITE_OK) throw DatabaseError(code);
    sqlite3_int64 limit = IMAGE_SIZE_LIMIT;
    code = sqlite3_file_control(db, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
    if (code != SQLITE_OK) throw DatabaseError(code);
    copy_pages(source.handle(), db, options, deadline);
    data_ = sqlite3_serialize(db, "main", &size_, SQLITE_SERIALIZE_NOCOPY);
    if (data_ == nullptr && size_ > 0) throw DatabaseError(SQLITE_NOMEM);
  }

  ByteView bytes() const { return {data_, static_cast<std::size_t>(size_)}; }

 private:
  Connection memory_;
  const std::uint8_t* data_ = nullptr;
  sqlite3_int64 size_ = 0;
};

// The plain image goes from the online backup straight into the temporary file, as sqlite3's .backup
// writes its copy: reading the source and writing the copy overlap, and no image is held in memory.
// The temporary file is then flushed and renamed like any other.
void write_plain(const fs::path& db_path, const fs::path& target, const SnapshotOptions& options) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  atomic_file::Writer file(target);
  try {
    const auto deadline = now_of(options) + options.busy_limit;
    Connection copy(file.temporary());
    // No journal beside the temporary file, and one flush at the end, by the writer.
    copy.query_text("PRAGMA journal_mode = OFF");
    copy.execute("PRAGMA synchronous = OFF");
    Connection source(db_path, {.busy_timeout = options.busy_timeout});
    copy_pages(source.handle(), copy.handle(), options, deadline);
  } catch (const DatabaseError& error) {
    // The source is only read: a full disk is the copy's, a write failure like that of any other file.
    if ((error.code() & 0xff) != SQLITE_FULL) throw;
    throw fs::filesystem_error(atomic_file::WRITE_FAILED_MESSAGE, file.temporary(),
                               std::make_error_code(std::errc::no_space_on_device));
  }
  file.commit();
}

// Frees the image's memory at once instead of when the caller's scope ends.
void release(Bytes& image) { Bytes().swap(image); }

// The mode decision and the write. Plain only when there is certainly no password; otherwise sealed
// or nothing at all.
bool copy_database(const fs::path& db_path, const fs::path& target, const SnapshotOptions& options) {
  const fs::path data_dir = db_path.parent_path();
  if (!entry_exists(data_dir / backup_crypto::SECURITY_STATE_FILE_NAME)) {
    const std::optional<std::string> fingerprint = database_key_fingerprint(db_path);
    if (fingerprint && fingerprint->empty()) {
      // A leftover from an interrupted run goes first, also when taking the image fails.
      atomic_file::remove_leftover(target);
      write_plain(db_path, target, options);
      return true;
    }
  }

  std::error_code code;
  if (!fs::is_regular_file(backup_crypto::config_path(data_dir), code)) {
    log().warning(NO_KEY_FILE_WARNING);
    return false;
  }
  std::optional<backup_crypto::PublicKey> key;
  try {
    key = backup_crypto::load_public_key(data_dir);
  } catch (const backup_crypto::BackupCryptoError&) {
    log().warning(KEY_FILE_DAMAGED_WARNING);
    return false;
  }
  const std::optional<Bytes> header = backup_crypto::usable_recovery_header(data_dir);
  if (!header) {
    log().warning(NO_SECURITY_STATE_WARNING);
    return false;
  }
  atomic_file::remove_leftover(target);
  const Image image(db_path, options);
  backup_crypto::encrypt_to_path(image.bytes(), target, *key, *header);
  return true;
}

std::optional<fs::path> backup_to(const fs::path& db_path, const fs::path& target, const char* taken_message,
                                   const SnapshotOptions& options) {
  std::error_code code;
  if (!fs::exists(db_path, code)) return std::nullopt;
  // Never re-made on the same day: a morning backup must survive data damaged later that day.
  if (entry_exists(target)) return target;
  if (!copy_database(db_path, target, options)) return std::nullopt;
  log().info(fmt::format(fmt::runtime(taken_message), file_names::name_bytes(target.filename())));
  return target;
}

std::string date_text(std::chrono::year_month_day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int number(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

bool date_shape_at(std::string_view text, std::size_t at) {
  static constexpr std::string_view shape = "####-##-##";
  if (at + shape.size() > text.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[at + i];
    if (shape[i] == '#' ? !is_digit(c) : c != shape[i]) return false;
  }
  return true;
}

}  // namespace

Bytes database_snapshot(const fs::path& source_path, const SnapshotOptions& options) {
  const Image image(source_path, options);
  const ByteView bytes = image.bytes();
  return Bytes(bytes.begin(), bytes.end());
}

std::optional<std::string> database_key_fingerprint(const fs::path& db_path) {
  try {
    // Read-write on purpose: a read-only open can fail on a WAL database whose side files are missing.
    Connection connection(db_path);
    return fingerprint_of(connection.handle());
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

std::optional<std::string> key_fingerprint_of_row(sqlite3_stmt* row) {
  switch (sqlite3_column_type(row, 0)) {
    case SQLITE_NULL:
      return "";
    case SQLITE_INTEGER:
      if (sqlite3_column_int64(row, 0) == 0) return "";
      break;
    case SQLITE_FLOAT:
      if (sqlite3_column_double(row, 0) == 0.0) return "";
      break;
    default:
      break;
  }
  const auto* text = sqlite3_column_text(row, 0);
  if (text == nullptr) {
    // An empty blob has no text; any other value without one means SQLite ran out of memory.
    if (sqlite3_errcode(sqlite3_db_handle(row)) == SQLITE_NOMEM) return std::nullopt;
    return "";
  }
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
}

std::optional<fs::path> daily_backup(const fs::path& db_path, const fs::path& backup_dir,
                                     const BackupOptions& options) {
  const fs::path target = backup_dir / detail::daily_name(options.today.value_or(local_today()));
  return backup_to(db_path, target, DAILY_BACKUP_TAKEN, options.snapshot);
}

std::optional<fs::path> pre_migrate_backup(const fs::path& db_path, const fs::path& backup_dir,
                                           std::string_view app_version, const BackupOptions& options) {
  const fs::path target =
      backup_dir / detail::pre_migrate_name(app_version, options.today.value_or(local_today()));
  return backup_to(db_path, target, PRE_MIGRATE_BACKUP_TAKEN, options.snapshot);
}

std::optional<fs::path> named_backup(const fs::path& db_path, const fs::path& target,
                                     const SnapshotOptions& options) {
  return backup_to(db_path, target, BACKUP_TAKEN, options);
}

void sealed_backup(const fs::path& db_path, const fs::path& target,
                   const backup_crypto::PublicKey& public_key, ByteView recovery_header,
                   const SnapshotOptions& options) {
  atomic_file::remove_leftover(target);
  const Image image(db_path, options);
  backup_crypto::encrypt_to_path(image.bytes(), target, public_key, recovery_header);
  log().info(fmt::format(fmt::runtime(BACKUP_TAKEN), file_names::name_bytes(target.filename())));
}

std::vector<fs::path> encrypt_legacy_backups(const fs::path& backup_dir, const fs::path& data_dir,
                                             const NameRuleOptions& options) {
  std::error_code code;
  if (!fs::is_directory(backup_dir, code)) return {};
  std::optional<backup_crypto::PublicKey> key;
  try {
    key = backup_crypto::load_public_key(data_dir);
  } catch (const backup_crypto::BackupCryptoError&) {
    return {};
  }
  const std::optional<Bytes> header = backup_crypto::usable_recovery_header(data_dir);
  if (!header) return {};

  const bool windows = windows_rules(options.platform);
  std::vector<fs::path> sealed;
  for (const std::string_view pattern : LEGACY_PATTERNS) {
    for (const Entry& entry : matching(backup_dir, pattern, windows)) {
      fs::path target = entry.path;
      target.replace_extension(backup_crypto::BACKUP_SUFFIX);
      Bytes plain = read_backup(entry.path);
      backup_crypto::encrypt_to_path(plain, target, *key, *header);
      release(plain);
      fs::remove(entry.path);
      sealed.push_back(std::move(target));
    }
  }
  for (const std::string_view pattern : BACKUP_PATTERNS) {
    for (const Entry& entry : matching(backup_dir, pattern, windows)) {
      if (is_container(entry.path)) continue;
      Bytes plain = read_backup(entry.path);
      backup_crypto::encrypt_to_path(plain, entry.path, *key, *header);
      release(plain);
      sealed.push_back(entry.path);
    }
  }
  if (!sealed.empty()) log().info(fmt::format(fmt::runtime(LEGACY_CONVERTED), sealed.size()));
  return sealed;
}

std::vector<fs::path> rotate_backups(const fs::path& backup_dir, const RotateOptions& options) {
  std::error_code code;
  if (!fs::is_directory(backup_dir, code)) return {};
  const bool windows = windows_rules(options.platform);
  const std::chrono::sys_days cutoff =
      std::chrono::sys_days(options.today.value_or(local_today())) - std::chrono::days(options.keep_days);

  std::vector<fs::path> deleted;
  for (const Entry& entry : matching(backup_dir, DAILY_PATTERN, windows)) {
    const auto date = detail::backup_date(entry.path.filename());
    if (!date || std::chrono::sys_days(*date) >= cutoff) continue;
    // One that vanished meanwhile is gone all the same.
    fs::remove(entry.path);
    deleted.push_back(entry.path);
  }

  struct Dated {
    std::chrono::sys_days date;
    Entry entry;
  };
  std::vector<Dated> dated;
  for (Entry& entry : matching(backup_dir, PRE_MIGRATE_PATTERN, windows)) {
    if (const auto date = detail::backup_date(entry.path.filename())) {
      dated.push_back({std::chrono::sys_days(*date), std::move(entry)});
    }
  }
  std::sort(dated.begin(), dated.end(), [windows](const Dated& a, const Dated& b) {
    if (a.date != b.date) return a.date > b.date;
    return file_names::sorts_before(b.entry.name, a.entry.name, windows);
  });
  for (std::size_t i = options.keep_pre_migrate; i < dated.size(); ++i) {
    fs::remove(dated[i].entry.path);
    deleted.push_back(dated[i].entry.path);
  }

  if (!deleted.empty()) log().info(fmt::format(fmt::runtime(BACKUPS_ROTATED), deleted.size()));
  return deleted;
}

std::chrono::year_month_day local_today() {
  const std::tm local = environment::local_tm(std::time(nullptr));
  return std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

namespace detail {

std::string safe_version(std::string_view version) {
  std::string safe;
  bool in_run = false;
  for (const char c : version) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' || c == '-';
    if (allowed) {
      safe.push_back(c);
      in_run = false;
    } else if (!in_run) {
      safe.push_back('_');
      in_run = true;
    }
  }
  const std::size_t first = safe.find_first_not_of('_');
  if (first == std::string::npos) return UNKNOWN_VERSION_NAME;
  return safe.substr(first, safe.find_last_not_of('_') - first + 1);
}

std::optional<std::chrono::year_month_day> backup_date(const fs::path& file_name) {
  const std::string stem = file_names::name_bytes(file_name.stem());
  for (std::size_t at = 0; at < stem.size(); ++at) {
    if (!date_shape_at(stem, at)) continue;
    const std::string_view text(stem);
    const int year = number(text.substr(at, 4));
    const auto day = std::chrono::year_month_day{
        std::chrono::year(year), std::chrono::month(static_cast<unsigned>(number(text.substr(at + 5, 2)))),
        std::chrono::day(static_cast<unsigned>(number(text.substr(at + 8, 2))))};
    // Only the first occurrence counts, valid or not.
    if (year == 0 || !day.ok()) return std::nullopt;
    return day;
  }
  return std::nullopt;
}

std::string daily_name(std::chrono::year_month_day day) {
  return fmt::format("{}-{}{}", DAILY_PREFIX, date_text(day), backup_crypto::BACKUP_SUFFIX);
}

std::string pre_migrate_name(std::string_view app_version, std::chrono::year_month_day day) {
  return fmt::format("{}-{}-{}{}", PRE_MIGRATE_PREFIX, safe_version(app_version), date_text(day),
                     backup_crypto::BACKUP_SUFFIX);
}

}  // namespace detail

}  // namespace desktop::backup
