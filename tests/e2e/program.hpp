#pragma once
// Runs the built program as a user would start it, in a small known environment: HOME inside the
// test's temp dir, no display, nothing inherited that could point the program at real data.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace e2e {

inline std::map<std::string, std::string> base_environ(const test_support::TempDir& temp) {
  return {{"HOME", (temp / "ev").string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
}

// A hosted application without components: the data steps run, no migration touches the database,
// and the start stops at the health check, which finds no status endpoint.
inline constexpr int kBareBackendExit = 6;
inline constexpr const char* kBareBackendStops = "Program başlatılamadı: uygulama yanıt vermedi (HTTP 404).";

inline std::map<std::string, std::string> bare_backend(const test_support::TempDir& temp) {
  const auto dir = temp / "bos-uygulama";
  test_support::write_file(dir / "config" / "settings.json",
                           R"({"ara_katmanlar": [{"ad": "desktop.session_guard.SessionTokenMiddleware",)"
                           R"( "kosul_ortam": "TS_SESSION_TOKEN"}],)"
                           R"( "veritabani": {"klasor_ortam": "TS_DATA_DIR", "dosya": "db.sqlite3"}})");
  return {{"TS_BACKEND_DIR", dir.string()}};
}

inline test_support::ProcessResult run_program_at(const std::filesystem::path& program,
                                                  const test_support::TempDir& temp,
                                                  const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& extra = {}) {
  auto environ = base_environ(temp);
  for (const auto& [name, value] : extra) environ[name] = value;
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, {.environ = environ, .working_dir = temp.path()});
}

inline test_support::ProcessResult run_program(const test_support::TempDir& temp,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& extra = {}) {
  return run_program_at(TS_PROGRAM, temp, args, extra);
}

// The built program copied alone into temp / "kurulum": an installation whose window component is
// missing. It still finds its resources in the source tree it was built from.
inline std::filesystem::path program_without_window(const test_support::TempDir& temp) {
  const auto dir = temp / "kurulum";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(TS_PROGRAM, dir / "tirvan-vezav");
  return dir / "tirvan-vezav";
}

// A zenity first on PATH that writes its arguments, one per line, to temp / "zenity.txt" and
// reports success; returns its directory for PATH.
inline std::filesystem::path fake_zenity(const test_support::TempDir& temp) {
  const auto bin = temp / "bin";
  test_support::write_script(bin / "zenity", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                                 (temp / "zenity.txt").string() + "\"\n");
  return bin;
}

// A zenity first on PATH that records its arguments and whether the port the log names still takes a
// connection at the moment the dialog is shown ("acik" or "kapali"; "port yok" without the log line).
inline std::filesystem::path dialog_probing_the_server(const test_support::TempDir& temp,
                                                       const std::filesystem::path& log) {
  const auto bin = temp / "bin";
  test_support::write_script(
      bin / "zenity",
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (temp / "zenity.txt").string() + "'\n" +
          "port=$(sed -n 's/.*Yerel sunucu başladı (port \\([0-9]*\\))\\..*/\\1/p' '" + log.string() +
          "' | tail -n 1)\n"
          "if [ -z \"$port\" ]; then echo 'port yok'; "
          "elif bash -c \"exec 3<>/dev/tcp/127.0.0.1/$port\" 2>/dev/null; then echo acik; "
          "else echo kapali; fi > '" +
          (temp / "sunucu.txt").string() + "'\n");
  return bin;
}

}  // namespace e2e
