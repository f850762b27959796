#pragma once
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace desktop::options_parser {

enum class OptionKind {
  Flag,           // true when given
  Value,          // one value, required
  OptionalValue,  // a value when the next argument is not an option, else the empty text
};

struct OptionSpec {
  std::string name;         // "--data-dir"
  OptionKind kind;
  std::string placeholder;  // empty: derived from the name
  std::string help;
};

struct ParserSpec {
  std::string program;
  std::string description;
  std::vector<OptionSpec> options;
};

// Option name without dashes -> last value given ("" for a flag or an OptionalValue without one).
using Parsed = std::map<std::string, std::string>;

struct Outcome {
  bool help = false;  // -h/--help seen: print help_text and end with 0
  Parsed values;
};

class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

Outcome parse(const ParserSpec& spec, const std::vector<std::string>& args);

std::string placeholder_of(const OptionSpec& option);
std::string usage_text(const ParserSpec& spec);
std::string help_text(const ParserSpec& spec);
// The usage line and "<program>: error: <message>", as written to standard error.
std::string error_text(const ParserSpec& spec, const std::string& message);

}  // namespace desktop::options_parser
