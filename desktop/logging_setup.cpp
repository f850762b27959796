#include "desktop/logging_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/crash_dump.hpp"
#include "desktop/environment.hpp"
#include "desktop/errors.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace desktop::logging_setup {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t MAX_BYTES = 1000000;
constexpr int BACKUP_COUNT = 3;
constexpr std::uintmax_t CRASH_LOG_MAX_BYTES = 500 * 1024;
// The pattern `\?[^\s"']*`, applied by hand in strip_query_strings below (std::regex trips GCC 12
// under the sanitizers).
[[maybe_unused]] constexpr std::string_view QUERY_RE = "\\?[^\\s\"']*";
constexpr std::string_view QUERY_REPLACEMENT = "?\u2026";

constexpr const char* ROOT_LOGGER_NAME = "root";
constexpr std::string_view CRASH_SEPARATOR_FORMAT = "=== {} Tirvan Durov {} açıldı ===";

// ---------------------------------------------------------------------------------------------------
// Time and text

std::string local_time_text(std::chrono::system_clock::time_point time, bool with_millis) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const auto whole = floor<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - whole).count();
  const std::tm tm = environment::local_tm(static_cast<std::time_t>(whole.count()));
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (with_millis) text += fmt::format(",{:03}", millis);
  return text;
}

// Whitespace as a Unicode-aware regular expression's \s sees it; `length` receives the character's
// byte count (1 for bytes that are not valid UTF-8).
bool is_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(at);
  length = 1;
  if (lead < 0x80) return (lead >= 0x09 && lead <= 0x0D) || (lead >= 0x1C && lead <= 0x20);
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF && continuation(at + 1)) {
    length = 2;
    code = ((lead & 0x1Fu) << 6) | (byte(at + 1) & 0x3Fu);
  } else if (lead >= 0xE0 && lead <= 0xEF && continuation(at + 1) && continuation(at + 2)) {
    length = 3;
    code = ((lead & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
  } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(at + 1) && continuation(at + 2) &&
             continuation(at + 3)) {
    length = 4;
    return false;
  } else {
    return false;
  }
  return code == 0x85 || code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) ||
         code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

// Every match of QUERY_RE becomes "?…".
std::string strip_query_strings(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t mark = text.find('?', at);
    if (mark == std::string_view::npos) {
      result.append(text.substr(at));
      break;
    }
    result.append(text.substr(at, mark - at));
    result.append(QUERY_REPLACEMENT);
    at = mark + 1;
    while (at < text.size() && text[at] != '"' && text[at] != '\'') {
      std::size_t length = 1;
      if (is_space_at(text, at, length)) break;
      at += length;
    }
  }
  return result;
}

std::string with_line_ends(std::string_view text) {
  std::string result;
  result.reserve(text.size() + LINE_END.size());
  for (const char c : text) {
    if (c == '\n') {
      result.append(LINE_END);
    } else {
      result.push_back(c);
    }
  }
  result.append(LINE_END);
  return result;
}

std::string error_text(const std::exception& error) {
  std::string text = errors::describe(error);
  std::string stack = errors::stack_text(error);
  while (!stack.empty() && (stack.back() == '\n' || stack.back() == '\r')) stack.pop_back();
  if (!stack.empty()) {
    text += '\n';
    text += stack;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------------
// Raw files: the log files are written with plain descriptors, so that the rotation sees the real size
// and the crash dumper can write from a signal handler.

// Only a regular file is a log. The open never blocks, so a FIFO under the log's name cannot stop the
// program (or every thread that logs); anything else fails with errno set.
int open_append_raw(const fs::path& path) {
#ifdef _WIN32
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  if (fd < 0) return fd;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::_close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Appending to a regular file blocks for nothing; plain writes keep EAGAIN out of the way.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
#endif
}

int open_append(const fs::path& path) {
  const int fd = open_append_raw(path);
  if (fd < 0) {
    throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
  }
  return fd;
}

void close_fd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

std::uintmax_t file_size(int fd) {
#ifdef _WIN32
  const __int64 size = ::_filelengthi64(fd);
  return size < 0 ? 0 : static_cast<std::uintmax_t>(size);
#else
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 0;
  return static_cast<std::uintmax_t>(info.st_size);
#endif
}

fs::path numbered(const fs::path& path, int number) {
  fs::path result = path;
  result += "." + std::to_string(number);
  return result;
}

// Whether `path` still names the file open on `fd`. On Windows an open file cannot be moved.
bool names_open_file([[maybe_unused]] const fs::path& path, [[maybe_unused]] int fd) {
#ifdef _WIN32
  return true;
#else
  struct stat by_name {};
  struct stat by_fd {};
  if (::stat(path.c_str(), &by_name) != 0 || ::fstat(fd, &by_fd) != 0) return false;
  return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
#endif
}

// Held while the log is rotated: processes writing the same log take turns. Windows needs none, since
// a file another process holds open cannot be moved there; where locks are missing we go on without.
class DirectoryLock {
 public:
  explicit DirectoryLock([[maybe_unused]] const fs::path& directory) {
#ifndef _WIN32
    fd_ = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
#endif
  }
  ~DirectoryLock() {
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  [[maybe_unused]] int fd_ = -1;
};

// Moves `from` to `to` in one step, replacing `to`. A source that is gone gives
// std::errc::no_such_file_or_directory, a source another program holds open on Windows
// std::errc::device_or_resource_busy.
std::error_code replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  if (error == ERROR_SHARING_VIOLATION) return std::make_error_code(std::errc::device_or_resource_busy);
  return std::error_code(static_cast<int>(error), std::system_category());
#else
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::generic_category());
#endif
}

// ---------------------------------------------------------------------------------------------------
// Crash-log state

std::mutex g_crash_mutex;
bool g_crash_log_opened = false;
int g_crash_fd = -1;

// Takes turns with other processes opening the same file; where locks are not supported, goes on
// without. Windows needs none: a file another start holds open cannot be moved there.
void lock_exclusive([[maybe_unused]] int fd) {
#ifndef _WIN32
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
#endif
}

void unlock([[maybe_unused]] int fd) {
#ifndef _WIN32
  ::flock(fd, LOCK_UN);
#endif
}

constexpr int MAX_OPEN_ATTEMPTS = 10;

// Opens the crash log for appending and returns it locked. At the first opening in a process a log
// over the limit is first moved over ".1" in one step. Starts at the same moment take turns on the
// lock, and each checks that the name still stands for the file it holds: the full log is moved
// once, and a newer file is never moved over it.
int open_crash_log(const fs::path& path, bool may_set_aside) {
  for (int attempt = 1;; ++attempt) {
    const int fd = open_append(path);
    lock_exclusive(fd);
    if (!names_open_file(path, fd) && attempt < MAX_OPEN_ATTEMPTS) {  // moved by another start meanwhile
      close_fd(fd);
      continue;
    }
    if (!may_set_aside || file_size(fd) <= CRASH_LOG_MAX_BYTES) return fd;
    may_set_aside = false;
    const fs::path older = numbered(path, 1);
#ifdef _WIN32
    close_fd(fd);  // Windows cannot move a file that is open
    const std::error_code ec = replace_file(path, older);
    if (ec == std::errc::device_or_resource_busy) continue;  // another start holds it open: it stays
#else
    const std::error_code ec = replace_file(path, older);
    close_fd(fd);
#endif
    // A log that is gone was set aside by another start.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("rename", path, older, ec);
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------------
// Logger tree

class LoggerTree {
 public:
  static LoggerTree& instance() {
    static auto* tree = new LoggerTree;  // never destroyed: loggers may be used during static destruction
    return *tree;
  }

  Logger& get(std::string_view name) {
    std::lock_guard guard(names_mutex_);
    return get_locked(name);
  }

  // Guards every logger's level, propagation and handlers, and the unit's file handler.
  std::shared_mutex mutex;
  std::shared_ptr<Handler> file_handler;

  static void set_level(Logger& logger, std::optional<Level> level) { logger.level_ = level; }
  static void set_propagate(Logger& logger, bool propagate) { logger.propagate_ = propagate; }
  static std::vector<std::shared_ptr<Handler>>& handlers(Logger& logger) { return logger.handlers_; }

 private:
  LoggerTree() : root_(std::make_unique<Logger>(ROOT_LOGGER_NAME)) { root_->level_ = Level::Warning; }

  Logger& get_locked(std::string_view name) {
    if (name.empty()) return *root_;
    if (auto found = loggers_.find(name); found != loggers_.end()) return *found->second;
    Logger* parent = root_.get();
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos)
      parent = &get_locked(name.substr(0, dot));
    auto logger = std::make_unique<Logger>(std::string(name), parent);
    return *loggers_.emplace(std::string(name), std::move(logger)).first->second;
  }

  std::mutex names_mutex_;
  std::unique_ptr<Logger> root_;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
};

namespace {

LoggerTree& logger_tree() { return LoggerTree::instance(); }

// Call with the tree's mutex held exclusively.
void apply_access_log_policy_locked(LoggerTree& tree) {
  for (const char* name : {HTTP_ACCESS_LOGGER_NAME, HTTP_QUEUE_LOGGER_NAME, DEVSERVER_LOGGER_NAME}) {
    Logger& logger = get_logger(name);
    LoggerTree::set_level(logger, Level::Error);
    LoggerTree::set_propagate(logger, false);
    LoggerTree::handlers(logger) = {std::make_shared<NullHandler>()};
  }
  Logger& request = get_logger(REQUEST_ERROR_LOGGER_NAME);
  LoggerTree::set_level(request, Level::Error);
  LoggerTree::set_propagate(request, false);
  std::shared_ptr<Handler> target = tree.file_handler;
  if (!target) target = std::make_shared<NullHandler>();
  LoggerTree::handlers(request) = {std::move(target)};
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
  }
  return "LEVEL";
}

std::string Formatter::format(const Record& record) const {
  std::string text = fmt::format("{} {} {} {}", local_time_text(record.time, true), level_name(record.level),
                                 record.logger_name, record.message);
  if (!record.error_text.empty()) {
    text += '\n';
    text += record.error_text;
  }
  return text;
}

std::string PiiSafeFormatter::format(const Record& record) const {
  return strip_query_strings(Formatter::format(record));
}

Handler::Handler(std::shared_ptr<const Formatter> formatter)
    : formatter_(formatter ? std::move(formatter) : std::make_shared<const Formatter>()) {}

void Handler::handle(const Record& record) {
  std::lock_guard guard(mutex_);
  if (closed_) return;
  emit(formatter_->format(record));
}

void Handler::close() {
  std::lock_guard guard(mutex_);
  if (closed_) return;
  closed_ = true;
  close_locked();
}

bool Handler::closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

StreamHandler::StreamHandler(std::FILE* stream, std::shared_ptr<const Formatter> formatter)
    : Handler(std::move(formatter)), stream_(stream) {}

// The C stream's text mode gives the platform's line end.
void StreamHandler::emit(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

RotatingFileHandler::RotatingFileHandler(fs::path path, std::uintmax_t max_bytes, int backup_count,
                                         std::shared_ptr<const Formatter> formatter, RotationOptions options)
    : Handler(std::move(formatter)),
      path_(std::move(path)),
      max_bytes_(max_bytes),
      backup_count_(backup_count),
      options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.rename) options_.rename = replace_file;
  fd_ = open_append(path_);
}

RotatingFileHandler::~RotatingFileHandler() {
  if (fd_ >= 0) close_fd(fd_);
}

void RotatingFileHandler::emit(std::string_view text) {
  // Another process writing the same log (a start refused the lock) may have rotated it: follow the
  // name, so that records go to the current file and the next rotation goes by that file's size.
  if (fd_ >= 0 && !names_open_file(path_, fd_)) {
    close_fd(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) fd_ = open_append_raw(path_);
  if (fd_ < 0) return;
  const std::string data = with_line_ends(text);
  const auto rotation_due = [&] {
    if (max_bytes_ == 0 || backup_count_ <= 0 || fd_ < 0) return false;
    if (file_size(fd_) + data.size() < max_bytes_) return false;
    return !retry_at_ || options_.now() >= *retry_at_;
  };
  // A second round only when the first placed the file of a rotation cut short and left this one full.
  for (int round = 0; round < 2 && rotation_due(); ++round) {
    if (!rotate()) {
      retry_at_ = options_.now() + ROTATION_RETRY_INTERVAL;
      break;
    }
    retry_at_.reset();
  }
  if (fd_ < 0) return;
  crash_dump::write_all(fd_, data.data(), data.size());
}

void RotatingFileHandler::close_locked() {
  if (fd_ >= 0) close_fd(fd_);
  fd_ = -1;
}

// The current file moves first, to a name of its own: nothing older moves before it is known that the
// current file can. Every later step moves a file to a free name, so a step that fails is undone
// backwards and leaves each file where it was. Only the dropped oldest file is ever removed, and only
// once every other file is in place. An entry under a numbered name that is not a regular file is not
// ours: it is never moved or removed, and the logs move past it (fewer old logs are kept then).
bool RotatingFileHandler::rotate() {
  // Another process writing this log (a start refused the lock) takes turns with us; when it has
  // rotated meanwhile, the name already stands for a new file and there is nothing left to do.
  const DirectoryLock turn(path_.parent_path());
  if (!names_open_file(path_, fd_)) {
    close_fd(fd_);
    fd_ = open_append_raw(path_);
    return true;
  }
  close_fd(fd_);  // Windows cannot move a file that is open
  fd_ = -1;
  const auto type_of = [](const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type();
  };
  const auto ours = [&](const fs::path& path) {
    const fs::file_type type = type_of(path);
    return type == fs::file_type::regular || type == fs::file_type::not_found;
  };
  // The pending name, or a second one when something that is not ours took the first.
  fs::path pending = numbered(path_, 0);
  if (!ours(pending)) pending = numbered(pending, 0);
  if (!ours(pending)) {
    fd_ = open_append_raw(path_);
    return false;
  }
  std::vector<std::pair<fs::path, fs::path>> done;
  const auto move = [&](const fs::path& from, const fs::path& to) {
    if (options_.rename(from, to)) return false;
    done.emplace_back(from, to);
    return true;
  };
  std::vector<fs::path> slots;  // the numbered names that are ours, ".1" upwards, one past the kept ones
  for (int number = 1; number <= backup_count_ + 1; ++number) {
    if (ours(numbered(path_, number))) slots.push_back(numbered(path_, number));
  }
  std::error_code ignored;
  // A file under the pending name is the current file of a rotation cut short: it goes first.
  bool moved = type_of(pending) == fs::file_type::regular || move(path_, pending);
  const fs::path overflow = numbered(path_, backup_count_ + 1);
  std::optional<fs::path> dropped;
  for (std::size_t slot = slots.size(); moved && slot-- > 0;) {
    if (type_of(slots[slot]) != fs::file_type::regular) continue;
    if (slot + 1 < slots.size()) {
      moved = move(slots[slot], slots[slot + 1]);
    } else if (slots[slot] != overflow) {
      dropped = slots[slot];  // no free name beyond it: the oldest kept log goes once the rest is in place
      moved = move(slots[slot], overflow.string() + ".0");
    }
  }
  moved = moved && !slots.empty() && move(pending, slots.front());
  if (moved) {
    fs::remove(overflow, ignored);
    if (dropped) fs::remove(overflow.string() + ".0", ignored);
  } else {
    for (auto step = done.rbegin(); step != done.rend(); ++step) options_.rename(step->second, step->first);
  }
  fd_ = open_append_raw(path_);
  return moved;
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::log(Level level, std::string_view message) {
  if (!is_enabled_for(level)) return;
  dispatch(Record{std::chrono::system_clock::now(), level, name_, std::string(message), {}});
}

void Logger::log(Level level, std::string_view message, const std::exception& error) {
  if (!is_enabled_for(level)) return;
  dispatch(Record{std::chrono::system_clock::now(), level, name_, std::string(message), error_text(error)});
}

void Logger::dispatch(Record record) {
  std::shared_lock guard(logger_tree().mutex);
  for (const Logger* logger = this; logger != nullptr; logger = logger->parent_) {
    for (const auto& handler : logger->handlers_) handler->handle(record);
    if (!logger->propagate_) break;
  }
}

std::optional<Level> Logger::level() const {
  std::shared_lock guard(logger_tree().mutex);
  return level_;
}

void Logger::set_level(std::optional<Level> level) {
  std::unique_lock guard(logger_tree().mutex);
  level_ = level;
}

Level Logger::effective_level() const {
  std::shared_lock guard(logger_tree().mutex);
  for (const Logger* logger = this; logger != nullptr; logger = logger->parent_) {
    if (logger->level_) return *logger->level_;
  }
  return Level::Warning;
}

bool Logger::is_enabled_for(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

bool Logger::propagate() const {
  std::shared_lock guard(logger_tree().mutex);
  return propagate_;
}

void Logger::set_propagate(bool propagate) {
  std::unique_lock guard(logger_tree().mutex);
  propagate_ = propagate;
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::shared_lock guard(logger_tree().mutex);
  return handlers_;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::unique_lock guard(logger_tree().mutex);
  if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) {
    handlers_.push_back(std::move(handler));
  }
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::unique_lock guard(logger_tree().mutex);
  std::erase(handlers_, handler);
}

void Logger::set_handlers(std::vector<std::shared_ptr<Handler>> handlers) {
  std::unique_lock guard(logger_tree().mutex);
  handlers_ = std::move(handlers);
}

Logger& get_logger(std::string_view name) { return logger_tree().get(name); }

Logger& configure_logging(const fs::path& logs_dir, const ConfigureOptions& options) {
  fs::create_directories(logs_dir);
  // The new file is opened before the old configuration is taken down: a failed call changes nothing.
  auto formatter = std::make_shared<const PiiSafeFormatter>();
  auto file =
      std::make_shared<RotatingFileHandler>(logs_dir / LOG_FILE_NAME, MAX_BYTES, BACKUP_COUNT, formatter);
  std::shared_ptr<Handler> echo;
  if (options.echo) echo = std::make_shared<StreamHandler>(stderr, formatter);

  LoggerTree& tree = logger_tree();
  Logger& app = get_logger(LOGGER_NAME);
  std::vector<std::shared_ptr<Handler>> previous;
  {
    std::unique_lock guard(tree.mutex);
    LoggerTree::set_level(app, options.level);
    LoggerTree::set_propagate(app, false);
    previous.swap(LoggerTree::handlers(app));
    LoggerTree::handlers(app).push_back(file);
    if (echo) LoggerTree::handlers(app).push_back(echo);
    tree.file_handler = file;
    apply_access_log_policy_locked(tree);
  }
  for (const auto& handler : previous) handler->close();
  return app;
}

std::shared_ptr<Handler> file_handler() {
  LoggerTree& tree = logger_tree();
  std::shared_lock guard(tree.mutex);
  return tree.file_handler;
}

void apply_access_log_policy() {
  LoggerTree& tree = logger_tree();
  std::unique_lock guard(tree.mutex);
  apply_access_log_policy_locked(tree);
}

fs::path enable_crash_log(const fs::path& logs_dir, std::string_view version,
                          const CrashLogOptions& options) {
  fs::create_directories(logs_dir);
  const fs::path path = logs_dir / CRASH_LOG_NAME;
  std::lock_guard guard(g_crash_mutex);
  int fd = -1;
  try {
    fd = open_crash_log(path, !g_crash_log_opened);
    const auto now = options.now ? options.now() : std::chrono::system_clock::now();
    std::string separator =
        fmt::format(fmt::runtime(CRASH_SEPARATOR_FORMAT), local_time_text(now, false), version);
    separator.append(LINE_END);
    if (!crash_dump::write_all(fd, separator.data(), separator.size())) {
      throw fs::filesystem_error("write", path, std::error_code(errno, std::generic_category()));
    }
    unlock(fd);
    crash_dump::install(fd, {.resolve_names = options.resolve_names});
  } catch (const std::system_error& error) {
    if (fd >= 0) close_fd(fd);
    get_logger(LOGGER_NAME).warning(CRASH_LOG_OPEN_FAILED, error);
    return path;
  }
  if (g_crash_fd >= 0) close_fd(g_crash_fd);
  g_crash_fd = fd;
  g_crash_log_opened = true;
  return path;
}

}  // namespace desktop::logging_setup
