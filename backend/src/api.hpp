#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/src/file_stamp.hpp"
#include "backend/src/security.hpp"
#include "webapp/router.hpp"

namespace backend::api {

inline constexpr const char* STATUS_PATH = "/api/v1/setup/status/";
inline constexpr const char* SETUP_PATH = "/api/v1/setup/";
inline constexpr const char* UNLOCK_PATH = "/api/v1/kilit/ac/";
inline constexpr const char* LOCK_PATH = "/api/v1/kilit/kapat/";
inline constexpr const char* PASSWORD_PATH = "/api/v1/parola/";
inline constexpr const char* BACKUPS_PATH = "/api/v1/yedekler/";
inline constexpr const char* SETTINGS_PATH = "/api/v1/ayarlar/";

inline constexpr std::size_t MIN_PASSWORD_CHARACTERS = 8;

inline constexpr const char* LOCKED_MESSAGE =
    "Uygulama kilitli; önce parola ya da kurtarma anahtarıyla kilidi açın.";
inline constexpr const char* BODY_NOT_OBJECT_MESSAGE = "İstek gövdesi bir JSON nesnesi olmalı.";
inline constexpr const char* INVALID_FIELDS_MESSAGE = "İstekteki bazı alanlar geçersiz.";
inline constexpr const char* FIELD_REQUIRED_MESSAGE = "Bu alan gerekli.";
inline constexpr const char* FIELD_NOT_TEXT_MESSAGE = "Bu alan bir metin olmalı.";
inline constexpr const char* PASSWORD_TOO_SHORT_MESSAGE = "Parola en az 8 karakter olmalı.";
inline constexpr const char* SCHOOL_NAME_EMPTY_MESSAGE = "Okul adı boş olamaz.";
inline constexpr const char* SECRET_REQUIRED_MESSAGE = "Parola ya da kurtarma anahtarı gerekli.";
inline constexpr const char* RECOVERY_KEY_MALFORMED_MESSAGE =
    "Kurtarma anahtarı geçersiz; kâğıttaki 28 harf ve rakamı eksiksiz yazın.";
inline constexpr const char* THEME_INVALID_MESSAGE = "Tema 'acik', 'koyu' ya da 'sistem' olmalı.";
inline constexpr const char* BACKUP_SKIPPED_MESSAGE =
    "Yedek alınamadı: şifreli yedek için gereken anahtar ya da güvenlik dosyası kullanılamıyor. Ayrıntı "
    "uygulama günlüğündedir.";

struct Context {
  std::shared_ptr<security::Security> security;
  std::function<security::Paths()> paths;
  file_stamp::Clock now = {};
  // The running program's version, for the status.
  std::optional<std::string> version;
};

// The school's API: status, set-up, the lock, the password, backups and settings. While a password is
// set and the lock is closed, every route but the status, the set-up and the opening answers 423.
// Bodies that are not JSON objects, or members of the wrong kind, get 400 with the fields named.
void add_routes(webapp::router::Router& router, const Context& context);

}  // namespace backend::api
