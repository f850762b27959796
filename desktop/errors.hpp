/*
 * Defines the exit codes and the startup errors that carry them. StartupError keeps a message and
 * an optional hint, joined by full_message, and adds a virtual exit code and dialog title. The
 * macro stamps out one subclass per failure kind, each reusing the base constructors and
 * overriding only the code and the title. Because StartupError also derives from TracedError,
 * stack_text can recover the stack captured when one of these errors was made.
 */
#pragma once
#include <exception>
#include <stdexcept>
#include <string>

#include "base/traced_error.hpp"

namespace desktop::errors {

// Each failure kind has its own distinct value, so the exit status alone tells them apart.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_UNEXPECTED = 1;
inline constexpr int EXIT_ALREADY_RUNNING = 2;
inline constexpr int EXIT_DATABASE_CORRUPT = 3;
inline constexpr int EXIT_SCHEMA_TOO_NEW = 4;
inline constexpr int EXIT_MIGRATION_FAILED = 5;
inline constexpr int EXIT_SERVER_FAILED = 6;
inline constexpr int EXIT_WEBVIEW_UNAVAILABLE = 7;
inline constexpr int EXIT_PDF_SMOKE_FAILED = 8;
inline constexpr int EXIT_RESTORE_FAILED = 9;
inline constexpr int EXIT_IMPORT_SMOKE_FAILED = 10;

using TracedError = base::traced_error::TracedError;

// `TypeName('message')` of any exception: demangled dynamic type, message in single quotes.
std::string describe(const std::exception& error);

// The stack captured when a project exception was made, as text; empty for foreign exceptions.
std::string stack_text(const std::exception& error);

struct StartupErrorOptions {
  std::string hint;
};

// Both bases are needed: runtime_error supplies what(), and TracedError supplies the stack that
// stack_text prints.
class StartupError : public std::runtime_error, public TracedError {
 public:
  explicit StartupError(const std::string& message, StartupErrorOptions options = {});

  const std::string& message() const noexcept { return message_; }
  const std::string& hint() const noexcept { return hint_; }
  std::string full_message() const;

  // The base class and any kind without an override exit with EXIT_UNEXPECTED.
  virtual int exit_code() const noexcept { return EXIT_UNEXPECTED; }
  virtual std::string title() const { return "Tirvan Durov açılamadı"; }

 private:
  std::string message_;
  std::string hint_;
};

// The kinds declared below take the same message and options as StartupError; the macro is
// undefined after them so its name does not leak.
#define TS_STARTUP_ERROR_KIND(Name, code, title_text)                               \
  class Name : public StartupError {                                                \
   public:                                                                          \
    using StartupError::StartupError;                                               \
    int exit_code() const noexcept override { return code; }                        \
    std::string title() const override { return title_text; }                       \
  };

TS_STARTUP_ERROR_KIND(AlreadyRunningError, EXIT_ALREADY_RUNNING, "Tirvan Durov zaten çalışıyor")
TS_STARTUP_ERROR_KIND(DatabaseCorruptError, EXIT_DATABASE_CORRUPT, "Veritabanı bozuk")
TS_STARTUP_ERROR_KIND(SchemaTooNewError, EXIT_SCHEMA_TOO_NEW, "Program sürümü eski")
TS_STARTUP_ERROR_KIND(MigrationError, EXIT_MIGRATION_FAILED, "Veritabanı güncellenemedi")
TS_STARTUP_ERROR_KIND(ServerStartError, EXIT_SERVER_FAILED, "Program başlatılamadı")
TS_STARTUP_ERROR_KIND(WebViewUnavailableError, EXIT_WEBVIEW_UNAVAILABLE, "Pencere açılamadı")

#undef TS_STARTUP_ERROR_KIND

}  // namespace desktop::errors
