#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace base::file_reader {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* READ_FAILED_MESSAGE = "Dosya okunamadı";

struct ReadOptions {
  // A larger file is refused (std::errc::file_too_large). Absent: no bound.
  std::optional<std::uintmax_t> max_bytes;
  // The text of the filesystem_error a refusal or a failed read throws.
  std::string failure_message = READ_FAILED_MESSAGE;
  // False refuses a path whose last component is a symbolic link (std::errc::too_many_symbolic_link_levels),
  // for callers that have already resolved the path and must not be led elsewhere after the check.
  bool follow_links = true;
};

// The whole content of a regular file (a link to one counts). The open never blocks, so a FIFO, a
// device, a directory or anything else that is not a regular file is refused at once
// (std::errc::is_a_directory for a directory, std::errc::not_supported otherwise) instead of
// hanging or reading without end. Every failure is a std::filesystem::filesystem_error; the file is
// closed on every path.
Bytes read_file(const std::filesystem::path& path, const ReadOptions& options = {});

// At most the first `count` bytes of a regular file, fewer when it is shorter; refuses the same
// files as read_file. `max_bytes` does not apply.
Bytes read_head(const std::filesystem::path& path, std::size_t count, const ReadOptions& options = {});

// The content of a regular file handed to `sink` in order, in pieces of at most `piece_bytes`, for
// files too large to hold whole; refuses the same files as read_file, and `max_bytes` applies. A
// failure of `sink` ends the read and passes on as it is.
void read_pieces(const std::filesystem::path& path, std::size_t piece_bytes,
                 const std::function<void(std::span<const std::uint8_t>)>& sink, const ReadOptions& options = {});

}  // namespace base::file_reader
