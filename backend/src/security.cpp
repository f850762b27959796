#include "backend/src/security.hpp"

#include <string_view>

#include "backend/src/backup_files.hpp"
#include "backend/src/recovery_key.hpp"
#include "desktop/backup.hpp"
#include "desktop/backup_crypto.hpp"
#include "webapp/database.hpp"
#include "webapp/log_sink.hpp"

namespace backend::security {
namespace {

namespace crypto = desktop::backup_crypto;
using security_state::Slot;
using webapp::log_sink::Level;

const char* message_of(Refusal refusal) {
  switch (refusal) {
    case Refusal::already_set_up:
      return ALREADY_SET_UP_MESSAGE;
    case Refusal::not_set_up:
      return NOT_SET_UP_MESSAGE;
    case Refusal::wrong_secret:
      return WRONG_SECRET_MESSAGE;
    case Refusal::state_lost:
      return STATE_LOST_MESSAGE;
  }
  return WRONG_SECRET_MESSAGE;
}

void log(Level level, std::string message, std::exception_ptr error = nullptr) {
  webapp::log_sink::log(LOGGER_NAME, level, std::move(message), error);
}

std::string stored_hash() {
  webapp::database::Statement query(webapp::database::connection(),
                                    "SELECT app_password_hash FROM okul_schoolconfig WHERE id = 1");
  if (!query.step() || query.is_null(0)) return "";
  return query.text(0);
}

void store_hash(const std::string& hash) {
  webapp::database::Statement update(webapp::database::connection(),
                                     "UPDATE okul_schoolconfig SET app_password_hash = ?1 WHERE id = 1");
  update.bind(1, hash);
  update.step();
}

// Through the worker's own connection when it is the same database, whose kept statement spares the
// status answer a connection and a parse at every request. Its migrations made the table.
std::optional<std::string> stored_fingerprint(const fs::path& db_path) {
  if (webapp::database::path() != db_path) return desktop::backup::database_key_fingerprint(db_path);
  try {
    webapp::database::Statement query(webapp::database::connection(), desktop::backup::KEY_FINGERPRINT_QUERY);
    if (!query.step()) return "";
    return desktop::backup::key_fingerprint_of_row(query.handle());
  } catch (const webapp::database::DatabaseError&) {
    return std::nullopt;
  }
}

}  // namespace

Refused::Refused(Refusal refusal) : std::runtime_error(message_of(refusal)), refusal_(refusal) {}

Security::Security(std::function<Paths()> paths, Options options)
    : paths_(std::move(paths)), options_(std::move(options)) {}

bool Security::is_set_up() const { return seen_set_up_.load() || is_set_up(paths_()); }

bool Security::is_locked() const { return !keyring_.is_open() && is_set_up(); }

bool Security::is_set_up(const Paths& paths) const {
  if (seen_set_up_.load()) return true;
  // The backups' own rule, so that the lock and the backups never disagree about a password.
  bool set_up = crypto::usable_recovery_header(paths.data_dir).has_value();
  if (!set_up) {
    const std::optional<std::string> fingerprint = stored_fingerprint(paths.db_path);
    // An unreadable hash counts as set, but only for now: the database may be busy for a moment.
    if (!fingerprint) return true;
    set_up = !fingerprint->empty();
  }
  if (set_up) seen_set_up_.store(true);
  return set_up;
}

security_state::State Security::current_state(const Paths& paths) const {
  std::optional<security_state::State> state = security_state::read(paths.data_dir);
  if (!state) {
    log(Level::Warning, STATE_LOST_LOG);
    throw Refused(Refusal::state_lost);
  }
  return std::move(*state);
}

std::string Security::set_up(const std::string& school_name, const std::string& password) {
  std::lock_guard lock(change_mutex_);
  const Paths paths = paths_();
  if (is_set_up(paths)) throw Refused(Refusal::already_set_up);
  const secret::Key data_key = secret::Key::random();
  const std::string shown = recovery_key::generate();
  const security_state::State state =
      security_state::create(data_key, password, *recovery_key::parse(shown), options_.kdf);
  const std::string hash = key_derivation::encoded_hash(password, options_.kdf);
  // The wraps first: a password hash without them would lock the data away for good.
  security_state::write(paths.data_dir, state, {.now = options_.now});
  webapp::database::Statement update(
      webapp::database::connection(),
      "UPDATE okul_schoolconfig SET okul_adi = ?1, app_password_hash = ?2 WHERE id = 1");
  update.bind(1, school_name).bind(2, hash);
  update.step();
  keyring_.open(data_key);
  log(Level::Info, SET_UP_LOG);
  keep_backup_keys(paths, data_key, true);
  return shown;
}

std::optional<std::string> Security::unlock(Slot slot, const std::string& secret) {
  const Paths paths = paths_();
  if (!is_set_up(paths)) throw Refused(Refusal::not_set_up);
  const security_state::State state = current_state(paths);
  const std::optional<secret::Key> data_key = security_state::unwrap(state, slot, secret);
  if (!data_key) {
    log(Level::Warning, WRONG_SECRET_LOG);
    throw Refused(Refusal::wrong_secret);
  }
  // A database put back from a backup of before the password has no hash; the password is set all the same.
  if (slot == Slot::password && stored_hash().empty())
    store_hash(key_derivation::encoded_hash(secret, state.kdf));
  keyring_.open(*data_key);
  log(Level::Info, UNLOCKED_LOG);
  return keep_backup_keys(paths, *data_key, false);
}

void Security::lock() {
  keyring_.close();
  log(Level::Info, LOCKED_LOG);
}

std::optional<std::string> Security::change_password(const std::string& current,
                                                     const std::string& new_password) {
  std::lock_guard lock(change_mutex_);
  const Paths paths = paths_();
  if (!is_set_up(paths)) throw Refused(Refusal::not_set_up);
  const security_state::State state = current_state(paths);
  std::optional<secret::Key> data_key = security_state::unwrap(state, Slot::password, current);
  if (!data_key) {
    if (const auto canonical = recovery_key::parse(current)) {
      data_key = security_state::unwrap(state, Slot::recovery_key, *canonical);
    }
  }
  if (!data_key) {
    log(Level::Warning, WRONG_SECRET_LOG);
    throw Refused(Refusal::wrong_secret);
  }
  const file_stamp::TimePoint now = file_stamp::now(options_.now);
  // Opens with the secrets of before the change, whatever happens next.
  backup_files::take_transition(paths.db_path, paths.backup_dir, *data_key, now);
  const security_state::State changed = security_state::with_new_password(state, *data_key, new_password);
  const std::string hash = key_derivation::encoded_hash(new_password, state.kdf);
  security_state::write(paths.data_dir, changed, {.now = options_.now});
  store_hash(hash);
  log(Level::Info, PASSWORD_CHANGED_LOG);
  return keep_backup_keys(paths, *data_key, false);
}

std::optional<std::string> Security::keep_backup_keys(const Paths& paths, const secret::Key& data_key,
                                                      bool new_key) const {
  std::lock_guard upkeep(upkeep_mutex_);
  std::optional<std::string> warning;
  // The lock is open by now: a failure here is reported, never a reason to keep the user out.
  try {
    if (new_key) {
      crypto::ensure_public_config(paths.data_dir, data_key.bytes(), {.replace = true});
    } else {
      try {
        crypto::ensure_public_config(paths.data_dir, data_key.bytes());
      } catch (const crypto::BackupCryptoError& error) {
        // Another data key's file would seal every later backup for a key nobody holds.
        const bool foreign = std::string_view(error.what()) == crypto::KEY_MISMATCH_MESSAGE;
        log(Level::Warning, foreign ? KEY_FILE_REPLACED_LOG : KEY_FILE_REPAIRED_LOG);
        crypto::ensure_public_config(paths.data_dir, data_key.bytes(), {.replace = true});
        if (foreign) warning = KEY_FILE_REPLACED_WARNING;
      }
    }
    desktop::backup::encrypt_legacy_backups(paths.backup_dir, paths.data_dir);
  } catch (const std::exception&) {
    log(Level::Error, UPKEEP_FAILED_LOG, std::current_exception());
    warning = UPKEEP_FAILED_WARNING;
  }
  return warning;
}

}  // namespace backend::security
