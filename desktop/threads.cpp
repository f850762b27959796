#include "desktop/threads.hpp"

#include <utility>

#include "desktop/crash_dump.hpp"

namespace desktop::threads {

std::thread start(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    const auto prepared = crash_dump::prepare_thread();
    body();
  });
}

}  // namespace desktop::threads
