/*
 * Keeps the real process environment behind one mutex, so snapshot, get, set and unset do not run
 * at the same time as each other. It also gives the platform's name, local calendar time, UTF-8 to
 * UTF-16 conversion on Windows, and lookups in a copied map where an empty value counts as unset.
 */
#include "desktop/environment.hpp"

#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
extern char** environ;
#endif

namespace desktop::environment {
namespace {
// A function-local static is built on first use, so it exists before any caller, whatever order
// static objects start in.
std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

std::string current_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

bool is_windows(std::string_view platform) { return platform.starts_with("win"); }

std::tm local_tm(std::time_t seconds) {
  std::tm result{};
#ifdef _WIN32
  localtime_s(&result, &seconds);
#else
  localtime_r(&seconds, &result);
#endif
  return result;
}

Environ snapshot() {
  std::lock_guard guard(environment_mutex());
  Environ result;
#ifdef _WIN32
  char** entries = _environ;
#else
  char** entries = ::environ;
#endif
  // A null environment pointer yields an empty map instead of a crash.
  for (char** entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    // The search starts at index 1, so a name that begins with '=' keeps it: "=C:=C:\x" splits at
    // index 3 into "=C:" and "C:\x". Entries with no '=' are skipped, and emplace keeps the first
    // of two equal names.
    const auto equals = text.find('=', text.empty() ? 0 : 1);
    if (equals == std::string::npos) continue;
    result.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return result;
}

std::optional<std::string> get(const std::string& name) {
  std::lock_guard guard(environment_mutex());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set(const std::string& name, const std::string& value) {
  std::lock_guard guard(environment_mutex());
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset(const std::string& name) {
  std::lock_guard guard(environment_mutex());
#ifdef _WIN32
  // On Windows, giving _putenv_s an empty value removes the variable.
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

#ifdef _WIN32
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // With no output buffer this call only returns the UTF-16 length; the next call fills a string
  // of exactly that size.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}
#endif

std::optional<std::string> value_of(const Environ& environ, const std::string& name) {
  const auto found = environ.find(name);
  // {"HOME": ""} and a map without "HOME" both give nullopt.
  if (found == environ.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

}  // namespace desktop::environment
