// Starts the program on an Xvfb display of its own, again and again on the same data directory, and
// measures per start: the time from starting the process to the front end's first paint in the
// window, the window's memory (proportional set size of the program and of the engine's helper
// processes), and the time from the close request to the end of the process.
//
//   window_bench PROGRAM DATA_DIR RUNS
//
// The first paint is the first picture of the window, looked at whenever the X server reports it
// drawn, with text and shapes in it (32 or more colours) rather than one flat colour.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks, so read after its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

long pss_kib(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value;
      return value;
    }
    rollup.ignore(1 << 20, '\n');
  }
  return 0;
}

struct Memory {
  long program_kib = 0;
  long total_kib = 0;
  int processes = 0;
};

// The program and everything it started, directly or not.
Memory memory_of(int pid) {
  const auto tree = parents();
  std::vector<int> family{pid};
  for (size_t i = 0; i < family.size(); ++i) {
    for (const auto& [child, parent] : tree) {
      if (parent == family[i]) family.push_back(child);
    }
  }
  Memory memory;
  for (const int member : family) {
    const long pss = pss_kib(member);
    if (member == pid) memory.program_kib = pss;
    memory.total_kib += pss;
  }
  memory.processes = static_cast<int>(family.size());
  return memory;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: window_bench PROGRAM DATA_DIR RUNS\n");
    return 2;
  }
  const std::string program = argv[1];
  const fs::path data_dir = argv[2];
  const int runs = std::stoi(argv[3]);

  test_support::Xvfb xvfb;
  test_support::XConnection x(xvfb.display());
  std::map<std::string, std::string> environ{{"HOME", (data_dir / "ev").string()},
                                             {"PATH", "/usr/bin:/bin"},
                                             {"LANG", "C.UTF-8"},
                                             {"DISPLAY", xvfb.display()}};
  std::vector<long> paint_ms;
  std::vector<long> close_ms;
  std::vector<long> program_kib;
  std::vector<long> total_kib;
  for (int run = 1; run <= runs; ++run) {
    const auto started = Clock::now();
    test_support::Child child({program, "--data-dir", data_dir.string()},
                              {.environ = environ, .working_dir = data_dir, .output = data_dir / "cikti.txt"});
    const auto window = x.wait_for_window("Tirvan Durov", 120s);
    if (!window) {
      std::fprintf(stderr, "pencere açılmadı (çalıştırma %d)\n", run);
      return 1;
    }
    const auto painted = x.wait_for_picture(
        *window, [](const test_support::Picture& p) { return p.distinct_colours() >= 32; }, 120s);
    if (!painted) {
      std::fprintf(stderr, "ön yüz boyanmadı (çalıştırma %d)\n", run);
      return 1;
    }
    const long paint = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // The page keeps working for a moment after its first paint (fonts, the bridge): the memory is
    // taken once it has settled.
    std::this_thread::sleep_for(3s);
    const Memory memory = memory_of(child.pid());
    const auto asked = Clock::now();
    x.request_close(*window);
    const auto status = child.wait_for_exit(30s);
    const long close = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    if (!status || *status != 0) {
      std::fprintf(stderr, "program kapatılınca 0 ile bitmedi (çalıştırma %d)\n", run);
      return 1;
    }
    std::printf("run %d: first paint %ld ms, PSS program %ld KiB, all %ld KiB (%d processes), close to exit %ld ms\n",
                run, paint, memory.program_kib, memory.total_kib, memory.processes, close);
    std::fflush(stdout);
    // The first start builds the engine's profile; later starts find it.
    if (run > 1 || runs == 1) {
      paint_ms.push_back(paint);
      close_ms.push_back(close);
      program_kib.push_back(memory.program_kib);
      total_kib.push_back(memory.total_kib);
    }
  }
  std::printf("median of runs 2-%d: first paint %ld ms, PSS program %ld KiB, all %ld KiB, close to exit %ld ms\n",
              runs, median(paint_ms), median(program_kib), median(total_kib), median(close_ms));
  return 0;
}
