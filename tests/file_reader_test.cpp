/*
 * Tests read_file and read_head against real files in a temporary directory. Regular files and
 * links to them are read. FIFOs, devices, directories, dangling or absent links and oversized
 * files throw filesystem_error carrying an errc, the path and the caller's failure message. Each
 * refusal runs under watched, so a read that blocks on the FIFO fails the test instead of hanging
 * it. Open descriptors in /proc/self/fd are counted before and after to show that no refused file
 * stays open.
 */
#include "base/file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.hpp"

namespace file_reader = base::file_reader;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Far beyond any read here; only a read that blocks reaches it.
constexpr auto kDeadline = 60s;

// Copies the bytes into a string so they compare as text, embedded NUL included.
std::string text_of(const file_reader::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::size_t open_descriptors() {
  // The iterator holds a descriptor of its own while counting, the same in every count, so only
  // differences between counts mean anything.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Runs `read` on a thread of its own. Should it block past the deadline, the test fails and the FIFO
// is opened for writing until the read returns, so that a reader stuck on it gets its end of file.
void watched(const std::function<void()>& read, const fs::path& fifo) {
  // std::launch::async forces a separate thread, so the deadline below can be checked while the
  // read is still running.
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(kDeadline) == std::future_status::timeout) {
    ADD_FAILURE() << "the read blocked";
    // A non-blocking open for writing succeeds only while a reader has the FIFO open, and closing
    // it gives that reader end of file; this repeats every 100 ms until the read returns.
    while (done.wait_for(100ms) == std::future_status::timeout) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  // get() rethrows anything that escaped the read, such as an exception of a type the lambda did
  // not catch.
  done.get();
}

}  // namespace

TEST(FileReader, ReadsRegularFilesAndLinksToThem) {
  TempDir temp;
  // The s suffix keeps the embedded NUL and the bytes after it; a plain literal would stop at the
  // NUL.
  const std::string content = "{\"acik_anahtar\": \"x\"}\n\0ikili"s;
  write_file(temp / "dosya", content);
  fs::create_symlink(temp / "dosya", temp / "bag");
  write_file(temp / "bos", "");

  EXPECT_EQ(text_of(file_reader::read_file(temp / "dosya")), content);
  EXPECT_EQ(text_of(file_reader::read_file(temp / "bag")), content);
  EXPECT_EQ(text_of(file_reader::read_file(temp / "bos")), "");
  // A file of exactly the bound is still read.
  EXPECT_EQ(text_of(file_reader::read_file(temp / "dosya", {.max_bytes = content.size()})), content);

  EXPECT_EQ(text_of(file_reader::read_head(temp / "dosya", 6)), "{\"acik");
  EXPECT_EQ(text_of(file_reader::read_head(temp / "bag", 6)), "{\"acik");
  // Asking for more than the file holds returns the whole file, not an error.
  EXPECT_EQ(text_of(file_reader::read_head(temp / "dosya", 1000)), content);
  EXPECT_EQ(text_of(file_reader::read_head(temp / "bos", 6)), "");
}

TEST(FileReader, WithoutFollowingLinksRefusesALinkButReadsTheFile) {
  TempDir temp;
  write_file(temp / "dosya", "icerik");
  fs::create_symlink(temp / "dosya", temp / "bag");

  EXPECT_EQ(text_of(file_reader::read_file(temp / "dosya", {.follow_links = false})), "icerik");
  try {
    file_reader::read_file(temp / "bag", {.follow_links = false});
    ADD_FAILURE() << "the link was followed";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
}

TEST(FileReader, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir temp;
  const fs::path fifo = temp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero is a character device that never ends; through the followed link it is refused like
  // the FIFO, with not_supported.
  fs::create_symlink("/dev/zero", temp / "sifir");
  fs::create_directory(temp / "klasor");
  // A dangling link reports the same code as a name that does not exist.
  fs::create_symlink(temp / "yok", temp / "kopuk");
  write_file(temp / "buyuk", std::string(101, 'x'));

  const struct {
    const char* name;
    std::errc code;
  } cases[] = {
      {"fifo", std::errc::not_supported},
      {"sifir", std::errc::not_supported},
      {"klasor", std::errc::is_a_directory},
      {"kopuk", std::errc::no_such_file_or_directory},
      {"yok", std::errc::no_such_file_or_directory},
      {"buyuk", std::errc::file_too_large},
  };
  const std::size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? " whole" : " head"));
      // read_head takes no max_bytes, so the oversized file has nothing to be refused for.
      if (!whole && c.code == std::errc::file_too_large) continue;  // the bound is for whole files
      watched(
          [&] {
            try {
              if (whole) {
                file_reader::read_file(temp / c.name, {.max_bytes = 100, .failure_message = "Yedek okunamadı"});
              } else {
                file_reader::read_head(temp / c.name, 6, {.failure_message = "Yedek okunamadı"});
              }
              ADD_FAILURE() << "read";
            } catch (const fs::filesystem_error& error) {
              EXPECT_EQ(error.code(), std::make_error_code(c.code));
              EXPECT_EQ(error.path1(), temp / c.name);
              EXPECT_TRUE(std::string(error.what()).starts_with("filesystem error: Yedek okunamadı")) << error.what();
            }
          },
          fifo);
    }
  }
  // Counted once after every case, whole and head, so a descriptor leaked by any refusal shows
  // here.
  EXPECT_EQ(open_descriptors(), descriptors) << "a refused file stayed open";
}

// A file named like a plain backup may be sparse: its apparent size is no memory anyone has.
TEST(FileReader, AFileTooLargeForMemoryIsAFileThatCannotBeRead) {
  TempDir temp;
  const fs::path file = temp / "gunluk-2025-01-01.sqlite3";
  write_file(file, "SQLite format 3");
  // 1 << 42 bytes is 4 TiB of apparent size; only the path is checked, since the error code is not
  // fixed here.
  fs::resize_file(file, std::uintmax_t{1} << 42);  // 4 TiB with no blocks behind it
  try {
    file_reader::read_file(file);
    ADD_FAILURE() << "read 4 TiB";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), file);
  }
}
