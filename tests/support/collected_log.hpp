#pragma once
// A log handler that keeps what it is given, with each record as "LEVEL message", for unit tests
// that check what a unit logs. Header only: the support library itself knows nothing of the program.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "desktop/logging_setup.hpp"

namespace test_support {

class CollectingHandler : public desktop::logging_setup::Handler {
 public:
  using desktop::logging_setup::Handler::Handler;
  std::vector<std::string> texts;

 protected:
  void emit(std::string_view text) override { texts.emplace_back(text); }
};

class LevelAndMessage : public desktop::logging_setup::Formatter {
 public:
  std::string format(const desktop::logging_setup::Record& record) const override {
    return fmt::format("{} {}", desktop::logging_setup::level_name(record.level), record.message);
  }
};

}  // namespace test_support
