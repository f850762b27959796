#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/src/backup_restore.hpp"
#include "desktop/errors.hpp"
#include "desktop/main.hpp"
#include "desktop/paths.hpp"

namespace desktop::restore {

namespace fs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "tirvan_vezav.restore";

inline constexpr const char* CONSOLE_TITLE = "Tirvan Durov — yedekten geri yükleme";
inline constexpr const char* LOCK_REFUSED_MESSAGE = "Geri yükleme için önce açık olan programı kapatın.";
inline constexpr const char* FAILURE_TITLE = "Geri yükleme başarısız";

inline constexpr const char* DATA_DIR_LINE = "Veri klasörü : {}";
inline constexpr const char* BACKUP_DIR_LINE = "Yedek klasörü: {}";
inline constexpr const char* LIST_HEADING = "Geri yüklenebilir yedekler (en yeniden eskiye):";
inline constexpr const char* LIST_LINE = "  {:2d}) {}  ({}, {} KB)";
inline constexpr const char* NUMBER_PROMPT = "Geri yüklenecek yedeğin numarası (vazgeçmek için boş bırakın): ";
inline constexpr const char* INVALID_CHOICE = "Geçersiz seçim; listedeki numaralardan birini yazın.";
inline constexpr const char* CANCELLED = "Geri yükleme iptal edildi.";
inline constexpr const char* SEALED_KIND = "şifreli";
inline constexpr const char* PLAIN_KIND = "düz";
inline constexpr const char* PASSWORD_PROMPT = "Uygulama parolası (kurtarma anahtarıyla açmak için boş bırakın): ";
inline constexpr const char* RECOVERY_KEY_PROMPT = "Kurtarma anahtarı (yazdırdığınız kâğıttaki): ";
inline constexpr const char* SUMMARY_BACKUP_LINE = "Yedek : {} ({})";
inline constexpr const char* SUMMARY_TARGET_LINE = "Hedef : {}";
inline constexpr const char* SUMMARY_KEEP_LINE = "Mevcut veritabanı silinmez; 'db-onceki-*' adıyla aynı klasörde saklanır.";
inline constexpr const char* CONFIRM_PROMPT = "Devam edilsin mi? [e/H] ";
inline constexpr const char* DONE_LINE = "\nGeri yükleme tamamlandı.";
inline constexpr const char* SET_ASIDE_LINE = "Önceki veritabanı kenara alındı: {}";
inline constexpr const char* STATE_WRITTEN_LINE = "guvenlik.json yedekteki kurtarma başlığından yeniden yazıldı.";
inline constexpr const char* OPEN_NOW_LINE = "Programı şimdi normal şekilde açabilirsiniz.";
inline constexpr const char* ERROR_LINE = "HATA: {}";
inline constexpr const char* PAUSE_PROMPT = "\nKapatmak için Enter tuşuna basın...";

inline constexpr const char* NOT_FOUND_MESSAGE = "Yedek dosyası bulunamadı: {}";
inline constexpr const char* NO_FILE_NO_CONSOLE_MESSAGE = "Yedek dosyası belirtilmedi ve seçim için konsol açılamadı.";
inline constexpr const char* NO_BACKUPS_MESSAGE = "Yedek klasöründe geri yüklenebilir dosya yok: {}";
inline constexpr const char* SECRET_NEEDED_MESSAGE =
    "Bu yedek şifreli; --parola ya da --kurtarma-anahtari verin veya komutu etkileşimli bir uçbirimden "
    "çalıştırın.";
inline constexpr const char* NO_SECRET_MESSAGE = "Parola ya da kurtarma anahtarı girilmedi.";
inline constexpr const char* NO_CONFIRMATION_MESSAGE = "Onay sorusu sorulamadı (konsol yok); --evet ile çalıştırın.";
inline constexpr const char* UNEXPECTED_MESSAGE =
    "Geri yükleme beklenmeyen bir hatayla durdu; ayrıntı veri klasöründeki logs/uygulama.log dosyasındadır.";

inline constexpr const char* RESTORED_LOG = "Yedekten geri yükleme tamamlandı: {}";
inline constexpr const char* FAILED_LOG = "Geri yükleme başarısız: {}";
inline constexpr const char* UNEXPECTED_LOG = "Geri yükleme beklenmeyen hatayla durdu.";
inline constexpr const char* SERVICE_MISSING_MESSAGE = "Uygulamada geri yükleme hizmeti (backup_restore) yok.";

// Stops the restore with a message for the user, shown as it is.
class RestoreCliError : public std::runtime_error, public errors::TracedError {
 public:
  using std::runtime_error::runtime_error;
};

// The console as the restore speaks to it.
struct Console {
  // Writes the text as it is and flushes it.
  std::function<void(std::string_view text)> write;
  // One line without its line end; absent at the end of input.
  std::function<std::optional<std::string>()> read_line;
  // Writes the prompt and reads one line with nothing echoed; absent at the end of input.
  std::function<std::optional<std::string>(std::string_view prompt)> read_password;
};

// Standard input and output; the password read with the terminal's echo off (on Windows key by key
// from the console).
Console real_console();

// True when console input and output are ready for questions and answers: the process has them
// (on other systems than Windows: both are terminals), or on Windows a console of its own has been
// made or found and the standard streams reopened on it.
bool ensure_console();

// True once ensure_console has made the process's console window; never reset.
bool console_allocated();

struct ListOptions {
  std::optional<std::string> platform;  // default: the running one; Windows ignores the suffix's case
};

// The backup files of `dir` (regular files ending ".tsbak"), newest first; empty when `dir` is missing.
std::vector<fs::path> list_backups(const fs::path& dir, const ListOptions& options = {});

using RestoreResult = backend::backup_restore::RestoreResult;
// The hosted application's restore_database: backup, database, password, recovery key.
using RestoreDatabase =
    std::function<RestoreResult(const fs::path& backup, const fs::path& db, const std::optional<std::string>& password,
                                const std::optional<std::string>& recovery_key)>;

struct RestoreOptions {
  std::function<bool()> ensure_console = {};     // default: ensure_console
  std::function<bool()> console_allocated = {};  // default: console_allocated
  std::optional<Console> console = {};           // default: real_console()
  // default: dialogs::show_error
  std::function<void(const std::string& title, const std::string& message)> show_error = {};
  std::function<fs::path()> resolve_backend_dir = {};  // default: paths::resolve_backend_dir
  // default: backend_bootstrap::prepare_backend
  std::function<void(const fs::path& backend_dir, const fs::path& data_dir)> prepare_backend = {};
  // default: the initialised application's "backup_restore" service
  std::function<RestoreDatabase()> load_service = {};
  // For a leading "~"; default: HOME (USERPROFILE on Windows), else the account's home.
  std::function<std::optional<std::string>()> home = {};
  std::function<fs::path()> current_dir = {};  // default: the process's working directory
  std::optional<std::string> platform = {};    // default: the running one
};

// Restore mode: the lock first (refused: a dialog and EXIT_ALREADY_RUNNING), then the console, the
// choice of the backup, the secret, the confirmation and the hosted application's restore. Returns
// EXIT_OK when restored or cancelled, EXIT_RESTORE_FAILED otherwise. A lock file that cannot be
// created or opened throws.
int run_restore(const paths::AppPaths& paths, const main::CommandLine& command_line,
                const RestoreOptions& options = {});

namespace detail {

// The Windows console's password keys as _getwch gives them, one UTF-16 unit a call: Enter ends the
// answer, Ctrl+C gives the empty answer, Backspace removes the last character, the prefix of a special
// key (U+0000, U+00E0) drops the key after it, anything else is typed. WEOF (U+FFFF), the console
// failing, gives the empty answer as the end of input does elsewhere.
std::u16string read_password_keys(const std::function<char16_t()>& next_key);

}  // namespace detail

}  // namespace desktop::restore
