/*
 * Writes a stack report for every thread to a chosen file descriptor when the process hits a fatal
 * fault, using only code fit to run while the process is failing. install stores the descriptor
 * and, once per process, sets up the handlers. prepare_thread gives a thread its own signal stack
 * (POSIX) or a reserved stack margin (Windows), so the handler can still run after a stack
 * overflow. On POSIX the faulting thread records its own stack, asks every other thread by a
 * real-time signal to record theirs into shared static slots, and then writes them with names
 * resolved in a forked child under a deadline, falling back to raw module offsets. On Windows an
 * unhandled-exception filter and an abort handler suspend each other thread in turn and walk its
 * stack with dbghelp.
 */
#include "desktop/crash_dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "desktop/logging_setup.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
// windows.h first: dbghelp.h and tlhelp32.h depend on it.
#include <dbghelp.h>
#include <tlhelp32.h>
#else
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/stacktrace/frame.hpp>
#endif

#if defined(__SANITIZE_ADDRESS__)
// TS_UNDER_ASAN is 1 in an AddressSanitizer build, found through either the predefined macro or
// the feature test, and 0 otherwise. It is used as an ordinary expression, so it must always be
// defined.
#define TS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TS_UNDER_ASAN 1
#endif
#endif
#ifndef TS_UNDER_ASAN
#define TS_UNDER_ASAN 0
#endif

namespace desktop::crash_dump {

using logging_setup::LINE_END;

// Writes everything or returns false; safe inside a signal handler.
bool write_all(int fd, const char* data, std::size_t size) {
  // A partial write moves the pointer forward and loops. EINTR retries; any other error returns
  // false and leaves the rest unwritten. On Windows each call is capped at 2^30 bytes because
  // _write takes an unsigned count and returns an int.
  while (size > 0) {
#ifdef _WIN32
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    const int written = ::_write(fd, data, static_cast<unsigned>(chunk));
#else
    const ssize_t written = ::write(fd, data, size);
#endif
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

namespace {

// -1 means there is no dump target. The handlers then write nothing and only end the process
// (POSIX) or let the exception pass on (Windows).
std::atomic<int> g_dump_fd{-1};
// Off: only raw "module+offset" lines are written (the Windows dumper always names frames).
std::atomic<bool> g_resolve_names{true};

constexpr const char* FAULT_HEADER = "Ölümcül hata: ";
constexpr const char* THREAD_LABEL = "İş parçacığı ";
constexpr const char* CRASHING_THREAD_MARK = " (hatanın oluştuğu iş parçacığı)";
constexpr const char* STACK_ORDER_NOTE = ", en içteki çağrı önce:";
constexpr const char* NO_STACK_NOTE = ": yığın alınamadı";
constexpr const char* RAW_FALLBACK_NOTE = "Adlar çözülemedi; ham adresler (modül+konum):";
constexpr const char* UNKNOWN_FUNCTION = "??";
constexpr const char* UNKNOWN_FAULT = "Bilinmeyen ölümcül hata";

// Formats into a fixed buffer and writes with write(2) only: usable inside a signal handler.
class SafeWriter {
 public:
  explicit SafeWriter(int fd) : fd_(fd) {}
  // The destructor flushes, so a writer scoped in a block has written all its text when the block
  // ends. dump relies on this to get the fault line out before the forked child writes to the same
  // descriptor.
  ~SafeWriter() { flush(); }
  SafeWriter(const SafeWriter&) = delete;
  SafeWriter& operator=(const SafeWriter&) = delete;

  SafeWriter& text(const char* value) {
    while (*value != '\0') put(*value++);
    return *this;
  }
  SafeWriter& text(const char* value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) put(value[i]);
    return *this;
  }
  // Digits come out lowest first into the local array and are put back in reverse. 24 places
  // exceed the 20 digits of the largest 64-bit value, and the do-while prints zero as 0.
  SafeWriter& dec(unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) put(digits[--count]);
    return *this;
  }
  // Always writes a 0x prefix and no leading zeros: 255 becomes 0xff and 0 becomes 0x0.
  SafeWriter& hex(unsigned long long value) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    put('0');
    put('x');
    while (count > 0) put(digits[--count]);
    return *this;
  }
  SafeWriter& end_line() { return text(LINE_END.data(), LINE_END.size()); }
  void flush() {
    if (fd_ >= 0 && size_ > 0) write_all(fd_, buffer_, size_);
    size_ = 0;
  }

 private:
  // A full 1024-byte buffer is written out before the next character, so text of any length passes
  // through without being cut.
  void put(char c) {
    if (size_ == sizeof buffer_) flush();
    buffer_[size_++] = c;
  }

  int fd_;
  char buffer_[1024];
  std::size_t size_ = 0;
};

#ifndef _WIN32

struct FaultName {
  int signal;
  const char* name;
};
// These are the signals the handler takes over. The same list drives installation and the reset to
// default in the forked child.
constexpr FaultName FAULT_NAMES[] = {
    {SIGSEGV, "Geçersiz bellek erişimi (SIGSEGV)"},
    {SIGILL, "Geçersiz komut (SIGILL)"},
    {SIGFPE, "Aritmetik hata (SIGFPE)"},
    {SIGBUS, "Veri yolu hatası (SIGBUS)"},
    {SIGABRT, "Program durduruldu (SIGABRT)"},
};

// Real-time signal by which the crashing thread asks every other thread for its stack.
constexpr int DUMP_SIGNAL_OFFSET = 7;
// Slot 0 holds the crashing thread; the rest are filled by answering threads in arrival order, up
// to 256 in all.
constexpr int MAX_THREADS = 256;
constexpr int MAX_FRAMES = 72;
// The crashing thread waits up to 2 seconds for answers and up to 10 seconds for the child that
// resolves names.
constexpr long ANSWER_DEADLINE_MS = 2000;
constexpr long RESOLVE_DEADLINE_MS = 10000;
// Each prepared thread gets 1 MiB of alternate signal stack, so the handler and backtrace still
// run after the thread's own stack overflowed.
constexpr std::size_t ALT_STACK_SIZE = 1 << 20;
// A module path longer than 239 characters is cut to fit a 240-byte entry with its terminator.
constexpr std::size_t MODULE_CHARS = 240;

// One thread's record, filled inside a signal handler without allocating. It holds the thread id,
// the name from /proc (at most 16 characters plus a terminator) and up to MAX_FRAMES addresses, of
// which count are valid.
struct ThreadSlot {
  pid_t tid;
  int count;
  int first;  // index of the interrupted frame: everything before it is the dumper itself
  char name[17];
  void* frames[MAX_FRAMES];
};

// Slots and the asked list are static so nothing is allocated during a crash. g_next_slot hands
// out slot indices, g_answered counts handlers that finished, and g_collecting gates
// on_dump_request so a request arriving after the wait ends records nothing.
ThreadSlot g_slots[MAX_THREADS];
pid_t g_asked[MAX_THREADS];
int g_asked_count = 0;
std::atomic<int> g_next_slot{0};
std::atomic<int> g_answered{0};
std::atomic<bool> g_collecting{false};
// Stays 0 until a thread claims the dump. The compare-exchange in on_fatal_signal lets only one
// thread write a report.
std::atomic<pid_t> g_crashing_tid{0};
int g_dump_signal = 0;

// The raw fallback's module of each frame of the thread being written.
char g_modules[MAX_FRAMES][MODULE_CHARS];
std::uintptr_t g_module_offsets[MAX_FRAMES];
bool g_module_found[MAX_FRAMES];

pid_t gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

const char* fault_name(int signal) {
  for (const auto& fault : FAULT_NAMES) {
    if (fault.signal == signal) return fault.name;
  }
  return UNKNOWN_FAULT;
}

// Reads the program counter saved in the signal context on the three handled architectures. It
// returns null elsewhere or without a context, and capture then keeps every frame.
void* context_pc(void* context) {
  if (context == nullptr) return nullptr;
  [[maybe_unused]] const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Uses the monotonic clock so that changes to the wall clock do not move the deadlines.
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  timespec delay{ms / 1000, (ms % 1000) * 1000000};
  ::nanosleep(&delay, nullptr);
}

// Appends a decimal number to a path buffer.
std::size_t append_dec(char* out, std::size_t at, unsigned long value) {
  // Writes the digits at `at`, terminates the string and returns the new end. The caller's 64-byte
  // buffer holds the 16-character prefix, up to 20 digits and "/comm" with its terminator.
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
  return at;
}

// Reads /proc/self/task/<tid>/comm with raw open and read, at most capacity-1 bytes, and strips
// the trailing newline. Any failure leaves an empty name, which write_thread_header then omits.
void read_thread_name(pid_t tid, char* name, std::size_t capacity) {
  name[0] = '\0';
  char path[64] = "/proc/self/task/";
  std::size_t at = std::strlen(path);
  at = append_dec(path, at, static_cast<unsigned long>(tid));
  std::memcpy(path + at, "/comm", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t got = ::read(fd, name, capacity - 1);
  ::close(fd);
  if (got < 0) got = 0;
  name[got] = '\0';
  while (got > 0 && (name[got - 1] == '\n' || name[got - 1] == '\r')) name[--got] = '\0';
}

// backtrace also records the dumper's and the handler's own frames. The loop finds the interrupted
// program counter among them and sets first there, so output starts at the interrupted
// instruction. If the pc is not found, first stays 0 and the handler frames are shown too.
void capture(ThreadSlot& slot, pid_t tid, void* context) {
  slot.tid = tid;
  read_thread_name(tid, slot.name, sizeof slot.name);
  slot.count = ::backtrace(slot.frames, MAX_FRAMES);
  slot.first = 0;
  if (void* pc = context_pc(context)) {
    for (int i = 0; i < slot.count; ++i) {
      if (slot.frames[i] == pc) {
        slot.first = i;
        break;
      }
    }
  }
}

void on_dump_request(int, siginfo_t* info, void* context) {
  if (!g_collecting.load(std::memory_order_acquire)) return;
  // Only a request sent by this same process with tgkill (SI_TKILL), during collection, is
  // answered; any other delivery of the signal records nothing.
  if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != ::getpid()) return;
  // errno is saved and restored because the handler interrupts arbitrary code, and open, read and
  // backtrace may change it.
  const int saved_errno = errno;
  // fetch_add gives each answering thread its own slot. A thread beyond the last slot still counts
  // as answered, so the waiting loop need not run to its deadline.
  const int index = g_next_slot.fetch_add(1, std::memory_order_acq_rel);
  if (index < MAX_THREADS) capture(g_slots[index], gettid(), context);
  g_answered.fetch_add(1, std::memory_order_acq_rel);
  errno = saved_errno;
}

// The kernel's record layout for getdents64. d_name extends past its declared single byte up to
// d_reclen, which is why entries are walked by d_reclen in a raw buffer.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Sends the dump request to every other thread listed in /proc/self/task.
void ask_other_threads(pid_t self) {
  // The directory is read with the getdents64 syscall rather than through library directory
  // functions. Names that do not start with a digit, such as "." and "..", are skipped.
  g_asked_count = 0;
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) static char entries[8192];
  const pid_t pid = ::getpid();
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
      at += entry->d_reclen;
      long tid = 0;
      const char* digit = entry->d_name;
      if (*digit < '0' || *digit > '9') continue;
      for (; *digit >= '0' && *digit <= '9'; ++digit) tid = tid * 10 + (*digit - '0');
      // Stopping at MAX_THREADS - 1 requests leaves room for slot 0, the crashing thread; the
      // crashing thread itself is never asked.
      if (tid == self || g_asked_count >= MAX_THREADS - 1) continue;
      // Only threads the signal actually reached go into g_asked, so a thread that exited in
      // between is not reported as silent.
      if (::syscall(SYS_tgkill, pid, tid, g_dump_signal) == 0)
        g_asked[g_asked_count++] = static_cast<pid_t>(tid);
    }
  }
  ::close(dir);
}

void write_thread_header(SafeWriter& out, const ThreadSlot& slot, bool crashing) {
  out.text(THREAD_LABEL).dec(static_cast<unsigned long long>(slot.tid));
  if (slot.name[0] != '\0') out.text(" \"").text(slot.name).text("\"");
  if (crashing) out.text(CRASHING_THREAD_MARK);
  out.text(STACK_ORDER_NOTE).end_line();
}

// Frames after the innermost are return addresses; their call lies one byte before.
std::uintptr_t lookup_address(const ThreadSlot& slot, int index) {
  // A return address of 0x401234 is looked up as 0x401233, inside the call instruction, so the
  // reported line is the call and not the statement after it. The interrupted frame at first keeps
  // its exact pc.
  const auto address = reinterpret_cast<std::uintptr_t>(slot.frames[index]);
  return index == slot.first ? address : address - 1;
}

// Reads lowercase hex digits, as /proc/self/maps prints them, and returns where it stopped. An
// empty run leaves value 0.
const char* parse_hex(const char* at, const char* end, std::uintptr_t& value) {
  value = 0;
  for (; at < end; ++at) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<std::uintptr_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
    } else {
      break;
    }
  }
  return at;
}

// Moves past the current field and the blanks after it, landing on the first character of the next
// field.
const char* skip_field(const char* at, const char* end) {
  while (at < end && *at != ' ') ++at;
  while (at < end && *at == ' ') ++at;
  return at;
}

// One line of /proc/self/maps: "start-end perms offset dev inode path".
void match_map_line(const char* line, std::size_t size, const ThreadSlot& slot) {
  // Only executable mappings are matched. Each frame whose lookup address lies in [start, stop)
  // gets the path field and an offset of frame address minus start plus the mapping's file offset.
  // For example, a frame at 0x7f0000001500 in a mapping starting at 0x7f0000001000 with file
  // offset 0x2000 gives 0x2500.
  const char* end = line + size;
  std::uintptr_t start = 0, stop = 0, offset = 0;
  const char* at = parse_hex(line, end, start);
  if (at >= end || *at != '-') return;
  at = parse_hex(at + 1, end, stop);
  while (at < end && *at == ' ') ++at;
  // at points to the permissions, such as "r-xp"; at[2] is the execute flag.
  if (end - at < 4 || at[2] != 'x') return;
  at = skip_field(at, end);
  at = parse_hex(at, end, offset);
  at = skip_field(at, end);  // offset's trailing blanks
  at = skip_field(at, end);  // device
  at = skip_field(at, end);  // inode
  for (int i = slot.first; i < slot.count; ++i) {
    const std::uintptr_t address = lookup_address(slot, i);
    if (address < start || address >= stop) continue;
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(end - at), MODULE_CHARS - 1);
    std::memcpy(g_modules[i], at, length);
    g_modules[i][length] = '\0';
    g_module_offsets[i] = reinterpret_cast<std::uintptr_t>(slot.frames[i]) - start + offset;
    g_module_found[i] = true;
  }
}

void locate_modules(const ThreadSlot& slot) {
  // Results go to the g_module arrays, which serve only the slot being written, so
  // write_raw_frames calls this once per thread. Static buffers keep these 12 KiB off the signal
  // stack. Characters past 4608 in one line are dropped, and a last line without a newline is
  // still matched.
  for (bool& found : g_module_found) found = false;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  static char chunk[8192];
  static char line[4608];
  std::size_t line_size = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        match_map_line(line, line_size, slot);
        line_size = 0;
      } else if (line_size < sizeof line) {
        line[line_size++] = chunk[i];
      }
    }
  }
  if (line_size > 0) match_map_line(line, line_size, slot);
  ::close(fd);
}

void write_raw_frames(int fd, int slot_count) {
  SafeWriter out(fd);
  out.text(RAW_FALLBACK_NOTE).end_line();
  for (int s = 0; s < slot_count; ++s) {
    const ThreadSlot& slot = g_slots[s];
    write_thread_header(out, slot, s == 0);
    locate_modules(slot);
    for (int i = slot.first; i < slot.count; ++i) {
      out.text("  #").dec(static_cast<unsigned long long>(i - slot.first)).text(" ");
      out.hex(reinterpret_cast<std::uintptr_t>(slot.frames[i]));
      if (g_module_found[i]) {
        out.text(" ").text(g_modules[i][0] != '\0' ? g_modules[i] : UNKNOWN_FUNCTION).text("+");
        out.hex(g_module_offsets[i]);
      }
      out.end_line();
    }
  }
}

// Runs in the forked child: names, files and lines from the debug information.
[[noreturn]] void resolve_in_child(int fd, int slot_count) {
  // Fatal signals are reset to default first, so a fault while reading debug information kills
  // only the child. The parent sees that as failure and writes raw frames. The child formats with
  // strings in its own copy of memory, and a child stuck on a lock copied from the parent is
  // killed at the deadline.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const auto& fault : FAULT_NAMES) ::sigaction(fault.signal, &default_action, nullptr);
  try {
    for (int s = 0; s < slot_count; ++s) {
      const ThreadSlot& slot = g_slots[s];
      {
        // The header is flushed before this thread's frames are resolved, so a child that dies
        // partway still leaves the heading.
        SafeWriter header(fd);
        write_thread_header(header, slot, s == 0);
      }
      std::string lines;
      for (int i = slot.first; i < slot.count; ++i) {
        const std::uintptr_t lookup = lookup_address(slot, i);
        const boost::stacktrace::frame frame(reinterpret_cast<const void*>(lookup));
        const std::string name = frame.name();
        const std::string file = frame.source_file();
        const std::size_t line = frame.source_line();
        lines +=
            fmt::format("  #{} {:#x} {}", i - slot.first, reinterpret_cast<std::uintptr_t>(slot.frames[i]),
                        name.empty() ? UNKNOWN_FUNCTION : name);
        if (!file.empty() && line != 0) {
          lines += fmt::format(" ({}:{})", file, line);
        } else {
          Dl_info info{};
          if (::dladdr(reinterpret_cast<void*>(lookup), &info) != 0 && info.dli_fname != nullptr) {
            lines += fmt::format(" ({}+{:#x})", info.dli_fname,
                                 reinterpret_cast<std::uintptr_t>(slot.frames[i]) -
                                     reinterpret_cast<std::uintptr_t>(info.dli_fbase));
          }
        }
        lines.append(LINE_END);
      }
      // Each thread's lines are written in one call. A failed write or any exception exits with 1,
      // which sends the parent to the raw fallback for all threads.
      if (!write_all(fd, lines.data(), lines.size())) ::_exit(1);
    }
  } catch (...) {
    ::_exit(1);
  }
  ::_exit(0);
}

// Names are resolved in a child process with a deadline: the crashed process may hold the allocator's
// or the loader's locks. True when the child finished.
bool resolve_names(int fd, int slot_count) {
  // _Fork runs no atfork handlers, so the child starts without taking locks the crashed process
  // may hold. The parent polls every 5 ms until the child exits or 10 seconds pass. A non-zero
  // exit, death by signal or lateness counts as failure, and a late child is killed and reaped.
  const pid_t child = ::_Fork();
  if (child == 0) resolve_in_child(fd, slot_count);
  if (child < 0) return false;
  const long deadline = monotonic_ms() + RESOLVE_DEADLINE_MS;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (monotonic_ms() >= deadline) break;
    sleep_ms(5);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// The fault line is flushed first. Slot 0 is filled before other threads are asked, and the
// counters are reset before g_collecting opens the gate, so an answering handler never sees stale
// values. slot_count is capped at MAX_THREADS because answers past the end still advanced
// g_next_slot.
void dump(int fd, int signal, void* context, pid_t self) {
  {
    SafeWriter out(fd);
    out.end_line().text(FAULT_HEADER).text(fault_name(signal)).end_line();
  }
  capture(g_slots[0], self, context);

  g_answered.store(0, std::memory_order_release);
  g_next_slot.store(1, std::memory_order_release);
  g_collecting.store(true, std::memory_order_release);
  ask_other_threads(self);
  const long deadline = monotonic_ms() + ANSWER_DEADLINE_MS;
  // Waits until every asked thread has answered or 2 seconds pass; a thread with the dump signal
  // blocked never answers.
  while (g_answered.load(std::memory_order_acquire) < g_asked_count && monotonic_ms() < deadline) {
    sleep_ms(1);
  }
  g_collecting.store(false, std::memory_order_release);
  const int slot_count = std::min(g_next_slot.load(std::memory_order_acquire), MAX_THREADS);

  // Either name resolution is turned off or the child failed, so this process writes the raw
  // frames itself.
  if (!g_resolve_names.load() || !resolve_names(fd, slot_count)) write_raw_frames(fd, slot_count);

  // Each asked thread that left no slot gets a no-stack line, so the report shows which threads
  // were not captured.
  SafeWriter out(fd);
  for (int a = 0; a < g_asked_count; ++a) {
    bool answered = false;
    for (int s = 1; s < slot_count && !answered; ++s) answered = g_slots[s].tid == g_asked[a];
    if (!answered)
      out.text(THREAD_LABEL)
          .dec(static_cast<unsigned long long>(g_asked[a]))
          .text(NO_STACK_NOTE)
          .end_line();
  }
}

// Restores the default action; the signal, blocked while its handler runs, is delivered on return.
void reraise(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), gettid(), signal);
}

void on_fatal_signal(int signal, siginfo_t*, void* context) {
  // The first thread to fault claims g_crashing_tid and writes the dump. If the same thread faults
  // again, expected equals self and it reraises at once. Any other faulting thread parks in pause,
  // leaving the report to the first thread, whose reraise then ends the process.
  const pid_t self = gettid();
  pid_t expected = 0;
  if (!g_crashing_tid.compare_exchange_strong(expected, self)) {
    // A fault inside the dumper ends the process; another thread's fault waits for the first dump.
    if (expected == self) {
      reraise(signal);
      return;
    }
    for (;;) ::pause();
  }
  const int fd = g_dump_fd.load(std::memory_order_acquire);
  // Without a descriptor nothing is written, but the signal is still reraised so the process ends
  // as it would have.
  if (fd >= 0) dump(fd, signal, context, self);
  reraise(signal);
}

// The new stack's memory, or null when the thread has one already or none could be made.
void* install_alt_stack() {
  // A thread that already has an enabled alternate stack keeps it, and null is returned so the
  // caller never unmaps memory it did not map. A failed sigaltstack unmaps the fresh memory again.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return nullptr;
  void* memory = ::mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = ALT_STACK_SIZE;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, ALT_STACK_SIZE);
    return nullptr;
  }
  return memory;
}

void remove_alt_stack(void* memory) {
  // The stack is disabled before its memory is unmapped, so no signal can arrive on freed memory.
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory, ALT_STACK_SIZE);
}

void install_handlers(int fd) {
  // The descriptor is stored on every call, so a later install redirects dumps; the handlers
  // themselves are set up only once.
  g_dump_fd.store(fd, std::memory_order_release);
  if (TS_UNDER_ASAN) return;  // the sanitizer owns the fatal signals and reports them itself
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[4];
    ::backtrace(warm, 4);  // loads the unwinder now, not inside the handler
    // SIGRTMIN is a runtime value, so the dump signal is computed here and not as a constant.
    g_dump_signal = SIGRTMIN + DUMP_SIGNAL_OFFSET;
    // This covers the installing thread. The returned memory is not kept, so that stack stays for
    // the life of the process.
    install_alt_stack();
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // Both handlers use SA_ONSTACK to run on the alternate stack where a thread has one.
    // SA_RESTART lets system calls interrupted by a dump request continue in the answering
    // threads; the fatal handlers leave it out.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    action.sa_sigaction = on_dump_request;
    ::sigaction(g_dump_signal, &action, nullptr);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_sigaction = on_fatal_signal;
    for (const auto& fault : FAULT_NAMES) ::sigaction(fault.signal, &action, nullptr);
  });
}

#else  // _WIN32

// The walk stops after 64 frames per thread.
constexpr int MAX_FRAMES = 64;

struct ExceptionName {
  DWORD code;
  const char* name;
};
constexpr ExceptionName EXCEPTION_NAMES[] = {
    {EXCEPTION_ACCESS_VIOLATION, "Geçersiz bellek erişimi (EXCEPTION_ACCESS_VIOLATION)"},
    {EXCEPTION_IN_PAGE_ERROR, "Sayfa okunamadı (EXCEPTION_IN_PAGE_ERROR)"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "Geçersiz komut (EXCEPTION_ILLEGAL_INSTRUCTION)"},
    {EXCEPTION_PRIV_INSTRUCTION, "Yetkisiz komut (EXCEPTION_PRIV_INSTRUCTION)"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "Aritmetik hata: sıfıra bölme (EXCEPTION_INT_DIVIDE_BY_ZERO)"},
    {EXCEPTION_INT_OVERFLOW, "Aritmetik hata: taşma (EXCEPTION_INT_OVERFLOW)"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "Aritmetik hata (EXCEPTION_FLT_DIVIDE_BY_ZERO)"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "Veri yolu hatası (EXCEPTION_DATATYPE_MISALIGNMENT)"},
    {EXCEPTION_STACK_OVERFLOW, "Yığın taşması (EXCEPTION_STACK_OVERFLOW)"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "Dizi sınırı aşıldı (EXCEPTION_ARRAY_BOUNDS_EXCEEDED)"},
};
// Used for abort, which reaches on_abort as a signal and not as a structured exception.
constexpr const char* ABORT_NAME = "Program durduruldu (SIGABRT)";

// dbghelp is loaded at install time, so that nothing is loaded while the process is failing.
struct DbgHelp {
  // Entry points are looked up one by one. ready is set only when the four needed for walking are
  // present and SymInitialize succeeded; name lookup, line lookup and module refresh are checked
  // for null at each use.
  decltype(&::SymInitialize) initialize = nullptr;
  decltype(&::SymSetOptions) set_options = nullptr;
  decltype(&::SymRefreshModuleList) refresh = nullptr;
  decltype(&::StackWalk64) walk = nullptr;
  decltype(&::SymFunctionTableAccess64) function_table = nullptr;
  decltype(&::SymGetModuleBase64) module_base = nullptr;
  decltype(&::SymFromAddr) from_address = nullptr;
  decltype(&::SymGetLineFromAddr64) line_from_address = nullptr;
  bool ready = false;
};
DbgHelp g_dbghelp;
// Set to 1 by whichever of the exception filter and the abort handler runs first, so only one
// report is written.
LONG g_dumping = 0;

template <typename Function>
void load(HMODULE module, const char* name, Function& target) {
  // The cast through void* turns GetProcAddress's generic function pointer into the exact
  // signature; a missing export leaves the target null.
  target = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

void load_dbghelp() {
  HMODULE module = ::LoadLibraryW(L"dbghelp.dll");
  if (module == nullptr) return;
  auto& d = g_dbghelp;
  load(module, "SymInitialize", d.initialize);
  load(module, "SymSetOptions", d.set_options);
  load(module, "SymRefreshModuleList", d.refresh);
  load(module, "StackWalk64", d.walk);
  load(module, "SymFunctionTableAccess64", d.function_table);
  load(module, "SymGetModuleBase64", d.module_base);
  load(module, "SymFromAddr", d.from_address);
  load(module, "SymGetLineFromAddr64", d.line_from_address);
  if (d.initialize == nullptr || d.walk == nullptr || d.function_table == nullptr ||
      d.module_base == nullptr) {
    return;
  }
  // Deferred loads read each module's symbols only when first needed. SymInitialize with TRUE
  // enumerates the modules already loaded.
  if (d.set_options != nullptr) d.set_options(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS);
  d.ready = d.initialize(::GetCurrentProcess(), nullptr, TRUE) != FALSE;
}

void write_frame(SafeWriter& out, int index, DWORD64 address) {
  // Frame 0 is looked up at its own address and later frames one byte back, as on POSIX. The name
  // buffer is 512 bytes after SYMBOL_INFO, with MaxNameLen one less for the terminator. Without a
  // source line, the module file and the offset from its base are printed instead.
  out.text("  #").dec(static_cast<unsigned long long>(index)).text(" ").hex(address).text(" ");
  HANDLE process = ::GetCurrentProcess();
  alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 512];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
  std::memset(storage, 0, sizeof storage);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 511;
  DWORD64 displacement = 0;
  const DWORD64 lookup = index == 0 ? address : address - 1;
  if (g_dbghelp.from_address != nullptr && g_dbghelp.from_address(process, lookup, &displacement, symbol)) {
    out.text(symbol->Name);
  } else {
    out.text(UNKNOWN_FUNCTION);
  }
  IMAGEHLP_LINE64 line{};
  line.SizeOfStruct = sizeof line;
  DWORD line_displacement = 0;
  if (g_dbghelp.line_from_address != nullptr &&
      g_dbghelp.line_from_address(process, lookup, &line_displacement, &line) && line.FileName != nullptr) {
    out.text(" (").text(line.FileName).text(":").dec(line.LineNumber).text(")");
  } else if (g_dbghelp.module_base != nullptr) {
    const DWORD64 base = g_dbghelp.module_base(process, lookup);
    wchar_t module_name[MAX_PATH];
    if (base != 0 && ::GetModuleFileNameW(reinterpret_cast<HMODULE>(base), module_name, MAX_PATH) > 0) {
      // UTF-8 needs at most three bytes per UTF-16 unit, so MAX_PATH * 3 bytes hold any converted
      // path.
      char narrow[MAX_PATH * 3];
      const int size =
          ::WideCharToMultiByte(CP_UTF8, 0, module_name, -1, narrow, sizeof narrow, nullptr, nullptr);
      if (size > 0) out.text(" (").text(narrow).text("+").hex(address - base).text(")");
    }
  }
  out.end_line();
}

void walk_thread(SafeWriter& out, HANDLE thread, CONTEXT context) {
  // The context is taken by value because StackWalk64 updates it as it unwinds. The walk ends at
  // 64 frames, a failed step or a zero pc. Without dbghelp only the thread header appears.
  if (!g_dbghelp.ready) return;
  STACKFRAME64 frame{};
  DWORD machine = 0;
#if defined(_M_X64) || defined(__x86_64__)
  machine = IMAGE_FILE_MACHINE_AMD64;
  frame.AddrPC.Offset = context.Rip;
  frame.AddrFrame.Offset = context.Rbp;
  frame.AddrStack.Offset = context.Rsp;
#elif defined(_M_ARM64) || defined(__aarch64__)
  machine = IMAGE_FILE_MACHINE_ARM64;
  frame.AddrPC.Offset = context.Pc;
  frame.AddrFrame.Offset = context.Fp;
  frame.AddrStack.Offset = context.Sp;
#else
  machine = IMAGE_FILE_MACHINE_I386;
  frame.AddrPC.Offset = context.Eip;
  frame.AddrFrame.Offset = context.Ebp;
  frame.AddrStack.Offset = context.Esp;
#endif
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Mode = AddrModeFlat;
  for (int index = 0; index < MAX_FRAMES; ++index) {
    if (!g_dbghelp.walk(machine, ::GetCurrentProcess(), thread, &frame, &context, nullptr,
                        g_dbghelp.function_table, g_dbghelp.module_base, nullptr)) {
      break;
    }
    if (frame.AddrPC.Offset == 0) break;
    write_frame(out, index, frame.AddrPC.Offset);
  }
}

void write_thread_header(SafeWriter& out, DWORD id, bool crashing) {
  out.text(THREAD_LABEL).dec(id);
  if (crashing) out.text(CRASHING_THREAD_MARK);
  out.text(STACK_ORDER_NOTE).end_line();
}

void dump_all_threads(int fd, const char* fault_name, DWORD code, const CONTEXT& current) {
  // The current thread is walked from the context its caller captured. Every other thread of this
  // process comes from a Toolhelp snapshot and is suspended, read and resumed one at a time, so
  // the dumper stops at most one thread at a moment.
  SafeWriter out(fd);
  out.end_line().text(FAULT_HEADER).text(fault_name);
  // A code of 0 means there is no exception record, as with abort, and it is not printed.
  if (code != 0) out.text(" ").hex(code);
  out.end_line();
  // Refreshing picks up modules loaded since SymInitialize ran.
  if (g_dbghelp.refresh != nullptr) g_dbghelp.refresh(::GetCurrentProcess());
  const DWORD self = ::GetCurrentThreadId();
  write_thread_header(out, self, true);
  walk_thread(out, ::GetCurrentThread(), current);

  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD process_id = ::GetCurrentProcessId();
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process_id || entry.th32ThreadID == self) continue;
    write_thread_header(out, entry.th32ThreadID, false);
    HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                 entry.th32ThreadID);
    if (thread == nullptr) {
      out.text(THREAD_LABEL).dec(entry.th32ThreadID).text(NO_STACK_NOTE).end_line();
      continue;
    }
    // A thread that cannot be suspended gets only its header; one whose context cannot be read
    // gets a no-stack line.
    if (::SuspendThread(thread) != static_cast<DWORD>(-1)) {
      CONTEXT context{};
      context.ContextFlags = CONTEXT_FULL;
      if (::GetThreadContext(thread, &context)) {
        walk_thread(out, thread, context);
      } else {
        out.text(THREAD_LABEL).dec(entry.th32ThreadID).text(NO_STACK_NOTE).end_line();
      }
      ::ResumeThread(thread);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
}

const char* exception_name(DWORD code) {
  for (const auto& known : EXCEPTION_NAMES) {
    if (known.code == code) return known.name;
  }
  return UNKNOWN_FAULT;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  // Only the first fault writes. Every path returns EXCEPTION_CONTINUE_SEARCH, so the system's
  // normal handling still follows.
  if (::InterlockedExchange(&g_dumping, 1) != 0) return EXCEPTION_CONTINUE_SEARCH;
  const int fd = g_dump_fd.load(std::memory_order_acquire);
  if (fd >= 0 && info != nullptr && info->ContextRecord != nullptr) {
    const DWORD code = info->ExceptionRecord != nullptr ? info->ExceptionRecord->ExceptionCode : 0;
    dump_all_threads(fd, exception_name(code), code, *info->ContextRecord);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int) {
  if (::InterlockedExchange(&g_dumping, 1) != 0) return;
  const int fd = g_dump_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  CONTEXT context{};
  ::RtlCaptureContext(&context);
  dump_all_threads(fd, ABORT_NAME, 0, context);
}

// Room the exception handler keeps on a thread whose stack has overflowed: the dump walks the stacks.
constexpr ULONG STACK_GUARANTEE = 64 * 1024;

void reserve_handler_stack() {
  // SetThreadStackGuarantee applies only to the calling thread, so other threads reserve their
  // margin through prepare_thread.
  ULONG size = STACK_GUARANTEE;
  ::SetThreadStackGuarantee(&size);
}

void install_handlers(int fd) {
  g_dump_fd.store(fd, std::memory_order_release);
  static std::once_flag once;
  // dbghelp is loaded here while the process is still healthy, and this runs once however often
  // install is called.
  std::call_once(once, [] {
    reserve_handler_stack();
    load_dbghelp();
    ::SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort);
  });
}

#endif  // _WIN32

}  // namespace

void install(int fd, const InstallOptions& options) {
  // resolve_names is read only at dump time and only on POSIX, so a later install can change it.
  g_resolve_names.store(options.resolve_names);
  install_handlers(fd);
}

PreparedThread::PreparedThread(PreparedThread&& other) noexcept
    : alternate_stack_(std::exchange(other.alternate_stack_, nullptr)) {}

PreparedThread::~PreparedThread() {
#ifndef _WIN32
  // Only a stack mapped by prepare_thread is removed; a stack the thread already had was never
  // recorded.
  if (alternate_stack_ != nullptr) remove_alt_stack(alternate_stack_);
#endif
}

PreparedThread prepare_thread() {
  // Keep the returned object alive while the thread runs, because its destruction removes the
  // thread's alternate stack. Under AddressSanitizer no stack is added, since the handlers are not
  // installed.
  PreparedThread prepared;
#ifdef _WIN32
  reserve_handler_stack();
#else
  if (!TS_UNDER_ASAN) prepared.alternate_stack_ = install_alt_stack();
#endif
  return prepared;
}

}  // namespace desktop::crash_dump
