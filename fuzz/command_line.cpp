// Parses the input, split at NUL bytes into arguments, with the program's own option table: only
// UsageError may come out, and what parses names known options only, with values the arguments
// actually carried.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/main.hpp"
#include "desktop/options_parser.hpp"
#include "fuzz_support.hpp"

namespace op = desktop::options_parser;
using fuzz_support::check;

namespace {

// Empty input gives no arguments; otherwise each NUL ends one argument, so "a\0\0b" gives "a", "",
// "b", and a trailing NUL adds a final empty argument.
std::vector<std::string> split_at_nul(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return args;
    start = end + 1;
  }
}

// A value counts as carried when an argument equals it or ends with "=" followed by it, so
// "--port=80" carries "80".
bool carried(const std::vector<std::string>& args, const std::string& value) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    return arg == value ||
           (arg.size() > value.size() && arg.ends_with(value) && arg[arg.size() - value.size() - 1] == '=');
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The option table is built once per process and reused for every input.
  static const op::ParserSpec spec = desktop::main::build_parser();
  const auto args = split_at_nul(fuzz_support::text_of(data, size));
  op::Outcome outcome;
  try {
    outcome = op::parse(spec, args);
  } catch (const op::UsageError& error) {
    // A refused command line must still give the user some message.
    check(!op::error_text(spec, error.what()).empty(), "empty error text");
    return 0;
  }
  // Keys in the outcome lack the leading "--", so each is matched against the table with it
  // prepended.
  for (const auto& entry : outcome.values) {
    const std::string& value = entry.second;
    const auto option = std::find_if(spec.options.begin(), spec.options.end(),
                                     [&](const op::OptionSpec& o) { return o.name == "--" + entry.first; });
    check(option != spec.options.end(), "value for an unknown option");
    // Flags must come out with an empty value.
    check(option->kind != op::OptionKind::Flag || value.empty(), "flag with a value");
    check(value.empty() || carried(args, value), "value not taken from the arguments");
  }
  return 0;
}
