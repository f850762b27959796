#pragma once
// The hosted application and the restore service as the fuzz targets and make-corpus need them.
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/src/key_derivation.hpp"
#include "backend/src/okul.hpp"
#include "backend/src/security_state.hpp"
#include "desktop/backend_bootstrap.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/environment.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/session_guard.hpp"
#include "fuzz_support.hpp"
#include "webapp/application.hpp"
#include "webapp/migrations.hpp"
#include "webapp/registry.hpp"

namespace hosted_support {

namespace fs = std::filesystem;
namespace bootstrap = desktop::backend_bootstrap;

// The launch token of every fuzz process: 43 characters of the URL-safe alphabet, as a generated one.
inline constexpr const char* TOKEN = "ZnV6ei1vdHVydW0tYmVsaXJ0ZWNpLXNhYml0LTAxMjM";
// Argon2id at its cheapest: the targets are about what the requests do, not how hard a guess is.
inline constexpr backend::key_derivation::Params CHEAP_KDF{.time_cost = 1, .memory_kib = 8, .parallelism = 1};
inline constexpr const char* PASSWORD = "fuzz parolası";
inline constexpr const char* RECOVERY_KEY = "ABCDEFGHJKLMNPQRSTUVWXYZ2345";

inline fs::path backend_dir() { return fs::path(TS_SOURCE_DIR) / "backend"; }

inline std::vector<webapp::migrations::Source> migration_sources() {
  return {{backend::okul::COMPONENT_NAME, backend_dir() / backend::okul::MIGRATIONS_DIR}};
}

// Every regular file below `root` with its content.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::FILE* file = std::fopen(entry.path().c_str(), "rb");
    fuzz_support::check(file != nullptr, "fopen");
    std::string content;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) content.append(chunk, n);
    std::fclose(file);
    files[fs::relative(entry.path(), root).string()] = std::move(content);
  }
  return files;
}

inline void write_text(const fs::path& path, const std::string& content) {
  fuzz_support::write_file(path, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
}

// The hosted application as the shell builds it, with the launch token in the environment; the
// school's component is loaded with the cheapest Argon2id. Each `fresh` start is a new application on
// a new data directory whose database is migrated and not set up, so that an input's result does not
// depend on the inputs before it.
class HostedApp {
 public:
  static HostedApp& process() {
    static HostedApp app;
    return app;
  }

  const webapp::http::Handler& fresh() {
    const fs::path run = root_ / ("calisma-" + std::to_string(runs_++ % 2));
    fs::remove_all(run);
    const fs::path data = run / "veri";
    fs::create_directories(data);
    fs::copy_file(root_ / "sablon.sqlite3", data / "db.sqlite3");
    start(data, run / "backups");
    return handler_;
  }

  const webapp::http::Handler& handler() const { return handler_; }

 private:
  HostedApp() : root_(fuzz_support::scratch_dir() / "uygulama") {
    desktop::environment::set(desktop::session_guard::ENV_TOKEN, TOKEN);
    const fs::path data = root_ / "ilk" / "veri";
    fs::create_directories(data);
    bootstrap::prepare_backend(backend_dir(), data);
    webapp::registry::process().add_component(
        backend::okul::COMPONENT_NAME,
        [](webapp::registry::ComponentContext& context) { backend::okul::setup(context, {.kdf = CHEAP_KDF}); });
    start(data, root_ / "ilk" / "backups");
    fs::copy_file(data / "db.sqlite3", root_ / "sablon.sqlite3");
  }

  void start(const fs::path& data, const fs::path& backups) {
    webapp::application::reset();
    desktop::environment::set(bootstrap::ENV_DATA_DIR, data.string());
    desktop::environment::set(backend::okul::ENV_BACKUP_DIR, backups.string());
    webapp::application::initialise();
    desktop::logging_setup::apply_access_log_policy();
    if (bootstrap::has_pending_migrations()) bootstrap::run_migrations();
    bootstrap::assert_session_guard_installed();
    handler_ = bootstrap::build_application();
  }

  fs::path root_;
  unsigned runs_ = 0;
  webapp::http::Handler handler_;
};

// A data directory as a protected program leaves it: the migrated database, "guvenlik.json" for the
// fuzz data key under PASSWORD and RECOVERY_KEY, and "yedekleme.json" for that key.
inline void make_protected_data_dir(const fs::path& data) {
  namespace state = backend::security_state;
  fs::create_directories(data);
  webapp::migrations::apply(data / "db.sqlite3", migration_sources());
  const backend::secret::Key data_key(fuzz_support::DATA_KEY);
  state::write(data, state::create(data_key, PASSWORD, RECOVERY_KEY, CHEAP_KDF));
  desktop::backup_crypto::ensure_public_config(data, fuzz_support::DATA_KEY);
}

}  // namespace hosted_support
