#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/src/file_stamp.hpp"
#include "backend/src/key_derivation.hpp"
#include "backend/src/keyring.hpp"
#include "backend/src/security_state.hpp"
#include "base/traced_error.hpp"

namespace backend::security {

namespace fs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "tirvan_vezav.okul";

inline constexpr const char* ALREADY_SET_UP_MESSAGE = "Uygulama parolası zaten kurulu.";
inline constexpr const char* NOT_SET_UP_MESSAGE = "Henüz bir uygulama parolası kurulmadı.";
inline constexpr const char* WRONG_SECRET_MESSAGE = "Parola ya da kurtarma anahtarı yanlış.";
inline constexpr const char* STATE_LOST_MESSAGE =
    "Güvenlik dosyası (guvenlik.json) bulunamadı ya da okunamıyor; kilit açılamaz. Yedek klasöründeki bir "
    "yedeği geri yükleyin: her yedek, alındığı gün geçerli olan parola ya da kurtarma anahtarıyla açılır.";
inline constexpr const char* KEY_FILE_REPLACED_WARNING =
    "Yedekleme anahtarı (yedekleme.json) başka bir veri anahtarına aitti ve yenilendi; bundan sonraki "
    "yedekler "
    "yine parolayla açılabilir. O anahtarla alınmış son yedekler açılamayabilir.";
inline constexpr const char* UPKEEP_FAILED_WARNING =
    "Yedekleme anahtarının bakımı ya da eski yedeklerin şifrelenmesi tamamlanamadı; ayrıntı uygulama "
    "günlüğündedir.";

inline constexpr const char* SET_UP_LOG = "Uygulama parolası kuruldu.";
inline constexpr const char* UNLOCKED_LOG = "Kilit açıldı.";
inline constexpr const char* LOCKED_LOG = "Kilit kapatıldı.";
inline constexpr const char* PASSWORD_CHANGED_LOG = "Uygulama parolası değiştirildi.";
inline constexpr const char* WRONG_SECRET_LOG = "Kilit açılamadı: parola ya da kurtarma anahtarı yanlış.";
inline constexpr const char* STATE_LOST_LOG =
    "Güvenlik dosyası (guvenlik.json) yok ya da kullanılamıyor; kilit açılamadı.";
inline constexpr const char* KEY_FILE_REPLACED_LOG =
    "Yedekleme anahtarı başka bir veri anahtarına aitti; bu veri anahtarınınkiyle değiştirildi.";
inline constexpr const char* KEY_FILE_REPAIRED_LOG = "Yedekleme anahtarı bozuktu; yeniden yazıldı.";
inline constexpr const char* UPKEEP_FAILED_LOG = "Yedekleme anahtarının bakımı tamamlanamadı.";

struct Paths {
  fs::path db_path;
  fs::path data_dir;
  fs::path backup_dir;
};

enum class Refusal { already_set_up, not_set_up, wrong_secret, state_lost };

// A request the security state does not allow; the message is for the user.
class Refused : public std::runtime_error, public base::traced_error::TracedError {
 public:
  explicit Refused(Refusal refusal);
  Refusal refusal() const noexcept { return refusal_; }

 private:
  Refusal refusal_;
};

struct Options {
  key_derivation::Params kdf = key_derivation::DEFAULT_PARAMS;
  file_stamp::Clock now = {};
};

// The application password, the recovery key and the lock. Safe to call from many threads: the lock is
// a keyring::Keyring, and changes of the security state run one at a time.
class Security {
 public:
  // `paths` is asked at every call: the database is known only once the application is initialised.
  explicit Security(std::function<Paths()> paths, Options options = {});

  // A password is set when "guvenlik.json" is usable or the database holds a password hash; a hash
  // that cannot be read counts as set. Once either was seen, the password stays set for the life of
  // this object: nothing removes one while the program runs.
  bool is_set_up() const;
  // A password is set and the lock is closed.
  bool is_locked() const;
  // The data key is held.
  bool is_open() const { return keyring_.is_open(); }

  // Makes the data key, writes both wraps and the password hash, opens the lock and keeps the backup
  // key for the new data key. Returns the recovery key in its shown form. Refused: already_set_up.
  std::string set_up(const std::string& school_name, const std::string& password);

  // Opens the lock with the password, or with a recovery key in canonical form. Returns a warning for
  // the user when the key upkeep found something to say. Refused: not_set_up, state_lost, wrong_secret.
  std::optional<std::string> unlock(security_state::Slot slot, const std::string& secret);

  void lock();

  // `current` is the password or the recovery key (as typed). Takes a transition backup first, then
  // wraps the data key anew for `new_password`; the recovery key stays valid. Refused as unlock.
  std::optional<std::string> change_password(const std::string& current, const std::string& new_password);

 private:
  bool is_set_up(const Paths& paths) const;
  security_state::State current_state(const Paths& paths) const;
  std::optional<std::string> keep_backup_keys(const Paths& paths, const secret::Key& data_key,
                                              bool new_key) const;

  std::function<Paths()> paths_;
  Options options_;
  keyring::Keyring keyring_;
  std::mutex change_mutex_;
  // The key file and the sealing of plain backups, one request at a time: two would write the same
  // temporary files.
  mutable std::mutex upkeep_mutex_;
  // Asked at every request; the answer can only turn from no to yes.
  mutable std::atomic<bool> seen_set_up_{false};
};

}  // namespace backend::security
