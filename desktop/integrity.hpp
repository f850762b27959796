#pragma once
#include <chrono>
#include <filesystem>
#include <optional>

#include "desktop/sqlite_db.hpp"

namespace desktop::integrity {

inline constexpr const char* USER_MESSAGE = "Veri dosyası bozuk görünüyor; program veriyi korumak için açılmadı.";
inline constexpr const char* RESTORE_GUIDANCE =
    "Son sağlam yedeği geri yüklemek için Başlat menüsündeki 'Tirvan Durov — Yedekten Geri Yükle' "
    "kısayolunu çalıştırın (veya komut satırından: tirvan-vezav --geri-yukle). Yedek listeden seçilir; "
    "şifreli yedekler için uygulama parolanız ya da kurtarma anahtarınız sorulur. Bozuk dosya silinmez; "
    "'db-onceki-*' adıyla veri klasöründe saklanır.";

struct CheckOptions {
  std::optional<std::filesystem::path> backup_dir;
  std::chrono::milliseconds busy_timeout = sqlite_db::DEFAULT_BUSY_TIMEOUT;
};

// Refuses to start on a damaged database; a missing file passes (the migrations create it).
// Never changes the file.
void check_database_integrity(const std::filesystem::path& db_path, const CheckOptions& options = {});

}  // namespace desktop::integrity
