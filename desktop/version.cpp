/*
 * Works out the running program's version, turns version strings into keys that order by numeric
 * value, and reads and writes a small JSON stamp naming the version that last wrote the data.
 * get_app_version takes the environment variable first, then the VERSION file under the resource
 * root, then the fallback. ensure_stamp_compatible reads the stamp through read_version_stamp and
 * compares both versions through version_key, refusing only a strictly newer stamp. A stamp that
 * is missing, too large, not UTF-8, starts with a BOM or is not a JSON object counts as no stamp.
 */
#include "desktop/version.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "desktop/errors.hpp"
#include "base/file_reader.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/paths.hpp"
#include "desktop/utf8.hpp"

namespace desktop::version {
namespace {

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";
// Writing a value out recurses once per level; a damaged stamp nested deeper than this would
// overflow the stack, and no real version is written that way.
constexpr std::size_t MAX_TEXT_DEPTH = 100;

logging_setup::Logger& log() { return logging_setup::get_logger("tirvan_vezav.version"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITESPACE);
  return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (auto& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// Absent when the file cannot be read, is not a regular file or is larger than `max_bytes`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  try {
    const base::file_reader::Bytes bytes = base::file_reader::read_file(path, {.max_bytes = max_bytes});
    return std::string(bytes.begin(), bytes.end());
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

// Walks the value without recursion, so that the check itself cannot overflow the stack.
bool nested_deeper_than(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    // The value itself counts as depth 1 and only arrays and objects are checked, so with a limit
    // of 100 a value is refused when an array or object sits 101 levels down; scalars at any depth
    // never trip it.
    if (depth > limit) return true;
    for (const auto& child : *current) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// A member's text: the empty-like values give "", a string stays as it is, anything else is
// written in its JSON form (a number as its decimal notation); a value nested too deeply to write
// counts as empty.
std::string member_text(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return {};
  const nlohmann::json& value = *found;
  if (value.is_string()) return value.get<std::string>();
  // Examples: false, null, 0 and 0.0 give an empty text, while true gives true and 12 gives 12.
  // The comparison with false is false for every non-boolean value.
  if (value.is_null() || value == false || (value.is_number() && value == 0)) return {};
  if ((value.is_array() || value.is_object()) && value.empty()) return {};
  if (nested_deeper_than(value, MAX_TEXT_DEPTH)) return {};
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_string(const std::string& text) {
  // Quotes and escapes the text as a JSON string literal, so an app_version holding a quote or
  // backslash still gives a parseable stamp.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

long utc_offset_seconds(std::time_t when, const std::tm& local) {
  std::tm copy = local;
#ifdef _WIN32
  return static_cast<long>(_mkgmtime(&copy) - when);
#else
  // timegm reads the local broken-down time as if it were UTC, so the difference is the zone
  // offset: at 12:00 local and 09:00 UTC it gives 10800 seconds.
  return static_cast<long>(timegm(&copy) - when);
#endif
}

}  // namespace

Number::Number(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  // All zeros, or no digits, leave digits_ empty, so 000 and the empty string both equal zero, and
  // 007 equals 7.
  if (first != std::string_view::npos) digits_ = std::string(digits.substr(first));
}

std::strong_ordering Number::operator<=>(const Number& other) const {
  // Without leading zeros a longer digit string is always the larger number, so 10 beats 9 by
  // length before any digit is compared.
  if (auto by_length = digits_.size() <=> other.digits_.size(); by_length != 0) return by_length;
  return digits_.compare(other.digits_) <=> 0;
}

std::strong_ordering PreReleaseItem::operator<=>(const PreReleaseItem& other) const {
  if (auto by_kind = kind <=> other.kind; by_kind != 0) return by_kind;
  if (kind == Kind::Number) return number <=> other.number;
  return text.compare(other.text) <=> 0;
}

bool PreReleaseItem::operator==(const PreReleaseItem& other) const { return (*this <=> other) == 0; }

std::strong_ordering VersionKey::operator<=>(const VersionKey& other) const {
  for (size_t i = 0; i < release.size(); ++i) {
    if (auto by_number = release[i] <=> other.release[i]; by_number != 0) return by_number;
  }
  // With equal release numbers, a pre-release (flag 0) orders before the release (flag 1), so
  // 1.0-rc is below 1.0. Then items compare one by one, and a list that is a prefix of the other
  // is smaller.
  if (auto by_flag = release_flag <=> other.release_flag; by_flag != 0) return by_flag;
  return std::lexicographical_compare_three_way(pre_release.begin(), pre_release.end(),
                                                other.pre_release.begin(), other.pre_release.end());
}

bool VersionKey::operator==(const VersionKey& other) const { return (*this <=> other) == 0; }

VersionKey version_key(std::string_view value) {
  const std::string_view text = trim(value);
  const auto dash = text.find('-');
  const std::string_view head = text.substr(0, dash);
  const std::string_view pre = dash == std::string_view::npos ? std::string_view() : text.substr(dash + 1);

  VersionKey key;
  size_t index = 0;
  size_t start = 0;
  while (index < key.release.size()) {
    const auto dot = head.find('.', start);
    // Each part keeps only its leading digits, so 3a counts as 3 and x as 0. Parts missing from a
    // short version stay zero, and parts after the fourth are ignored.
    const std::string_view part = trim(head.substr(start, dot == std::string_view::npos ? dot : dot - start));
    size_t digits = 0;
    while (digits < part.size() && is_digit(part[digits])) ++digits;
    key.release[index++] = Number(part.substr(0, digits));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }

  // A trailing dash with nothing after it, as in 1.0-, still counts as a release.
  key.release_flag = pre.empty() ? 1 : 0;
  for (size_t i = 0; i < pre.size();) {
    if (pre[i] == '.') {
      ++i;
      continue;
    }
    const bool digit_run = is_digit(pre[i]);
    size_t end = i;
    while (end < pre.size() && pre[end] != '.' && is_digit(pre[end]) == digit_run) ++end;
    const std::string_view run = pre.substr(i, end - i);
    if (digit_run) {
      key.pre_release.push_back({PreReleaseItem::Kind::Number, Number(run), {}});
    } else {
      key.pre_release.push_back({PreReleaseItem::Kind::Text, {}, lower(run)});
    }
    i = end;
  }
  return key;
}

std::string get_app_version(const VersionOptions& options) {
  const auto environ = options.environ ? *options.environ : environment::snapshot();
  if (const auto configured = environment::value_of(environ, ENV_APP_VERSION)) {
    return std::string(trim(*configured));
  }
  const auto root = options.resource_root ? *options.resource_root : paths::resource_root();
  const auto content = read_small_file(root / VERSION_FILE_NAME, MAX_VERSION_FILE_BYTES);
  // A VERSION file that is not UTF-8 is as good as unreadable.
  if (!content || !utf8::is_valid(*content)) {
    log().warning(fmt::format("Sürüm dosyası okunamadı; {} varsayılıyor.", FALLBACK_VERSION));
    return FALLBACK_VERSION;
  }
  const std::string_view trimmed = trim(*content);
  // A file holding only whitespace also falls back, but without the warning.
  return trimmed.empty() ? FALLBACK_VERSION : std::string(trimmed);
}

std::optional<VersionStamp> read_version_stamp(const std::filesystem::path& path) {
  const auto content = read_small_file(path, MAX_STAMP_BYTES);
  if (!content || !utf8::is_valid(*content) || utf8::starts_with_bom(*content)) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value instead of a throw.
  const auto json = nlohmann::json::parse(*content, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const std::string app_version(trim(member_text(json, "app_version")));
  // A stamp whose app_version is missing, empty-like or only whitespace counts as absent;
  // written_at is kept untrimmed and may be empty.
  if (app_version.empty()) return std::nullopt;
  return VersionStamp{app_version, member_text(json, "written_at")};
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const std::tm local = environment::local_tm(seconds);
  const long offset = utc_offset_seconds(seconds, local);
  // Example: an offset of -12600 seconds has magnitude 12600 and prints as -03:30; a zero offset
  // prints +00:00.
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                     magnitude / 3600, (magnitude % 3600) / 60);
}

void write_version_stamp(const std::filesystem::path& path, const std::string& app_version,
                         const WriteOptions& options) {
  const auto platform = options.platform ? *options.platform : environment::current_platform();
  const char* eol = environment::is_windows(platform) ? "\r\n" : "\n";
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  // Doubled braces are literal braces and {0} is the line end, so the stamp is an object with its
  // two members on separate lines and no line end after the closing brace.
  const std::string text = fmt::format("{{{0}  \"app_version\": {1},{0}  \"written_at\": {2}{0}}}", eol,
                                       json_string(app_version), json_string(local_timestamp(now)));
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Written in place: a torn stamp reads as no stamp, which never blocks a start.
  const auto fail = [&](int error) {
    throw std::filesystem::filesystem_error("Sürüm damgası yazılamadı", path,
                                            std::error_code(error, std::generic_category()));
  };
#ifdef _WIN32
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << text;
  if (out) out.close();
  // The stream may fail without setting errno, and EIO is reported then.
  if (!out) fail(errno != 0 ? errno : EIO);
#else
  // Non-blocking, so that a FIFO under the stamp's name fails at once instead of waiting for a reader;
  // only a regular file is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) fail(errno);
  struct stat info {};
  int error = 0;
  // The file is truncated only after fstat shows it is regular, which is why open carries no
  // O_TRUNC.
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = ENOTSUP;
  } else if (::ftruncate(fd, 0) != 0) {
    error = errno;
  } else {
    size_t done = 0;
    while (done < text.size() && error == 0) {
      const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      // Short writes continue from where they stopped, EINTR is retried, and a write of zero bytes
      // ends the loop as EIO.
      if (wrote <= 0) error = wrote < 0 ? errno : EIO;
      else done += static_cast<size_t>(wrote);
    }
  }
  // The descriptor is closed on every path past a successful open; a close failure is reported
  // only when nothing failed before it.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail(error);
#endif
}

void ensure_stamp_compatible(const std::filesystem::path& path, const std::string& app_version) {
  const auto stamp = read_version_stamp(path);
  if (!stamp) return;
  // Equal or older stamps pass: a stamp of 1.10.0 against a running 1.9.5 throws, because 10 is
  // greater than 9.
  if (version_key(stamp->app_version) > version_key(app_version)) {
    throw errors::SchemaTooNewError(
        fmt::format("Bu veri, programın daha yeni bir sürümüyle ({}) oluşturulmuş. Çalışan sürüm: {}.",
                    stamp->app_version, app_version),
        {.hint = "Veriyi bozmamak için program açılmadı. Bu bilgisayardaki programı güncel sürüme yükseltip "
                 "yeniden açın."});
  }
}

}  // namespace desktop::version
