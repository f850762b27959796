/*
 * Parses an argument list against a ParserSpec into an Outcome of option values or a help request,
 * throws UsageError on bad input, and renders the usage, help and error texts. A long option may
 * be shortened to any leading part, and takes its value after "=" or from the next argument. "--"
 * makes everything after it positional, which is then reported as unrecognised. parse walks the
 * arguments once: looks_like_option decides whether an argument is an option or a value, and
 * find_match resolves it. Keys are option names without the leading "--".
 */
#include "desktop/options_parser.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace desktop::options_parser {
namespace {

constexpr const char* HELP_OPTION = "--help";
constexpr const char* HELP_TEXT = "bu yardım metnini gösterir ve çıkar";

struct Match {
  // Also nullptr for any -h form; attached then holds the text after "-h", "-h=" or "=".
  const OptionSpec* option = nullptr;  // nullptr: the help option
  std::optional<std::string> attached;  // the part after "="
};

// "-5", "-0.5" or "-.5".
bool is_negative_number(const std::string& arg) {
  // Traces: "-0.5" gives whole "0" and fraction "5", so true. "-.5" gives an empty whole, which
  // all_of accepts, and fraction "5", so true. "-5." has an empty fraction, so false. A lone "-"
  // is under two characters, so false.
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (arg.size() < 2 || arg[0] != '-') return false;
  const auto dot = arg.find('.');
  const std::string whole = arg.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
  const std::string fraction = dot == std::string::npos ? "" : arg.substr(dot + 1);
  if (!std::all_of(whole.begin(), whole.end(), is_digit)) return false;
  if (dot == std::string::npos) return !whole.empty();
  return !fraction.empty() && std::all_of(fraction.begin(), fraction.end(), is_digit);
}

std::optional<Match> find_match(const ParserSpec& spec, const std::string& arg) {
  // "-hfoo" and "-h=foo" both yield attached "foo", which parse then rejects.
  if (arg == "-h") return Match{};
  if (arg.rfind("-h=", 0) == 0 || (arg.size() > 2 && arg[0] == '-' && arg[1] == 'h')) {
    return Match{nullptr, arg.substr(arg[2] == '=' ? 3 : 2)};
  }
  // A bare "--" is refused here, so its empty name cannot prefix-match every option.
  if (arg.rfind("--", 0) != 0 || arg.size() == 2) return std::nullopt;
  const auto equals = arg.find('=');
  const std::string name = arg.substr(0, equals);
  std::optional<std::string> attached;
  if (equals != std::string::npos) attached = arg.substr(equals + 1);

  // Every long option begins with its own letter, so a leading part names at most one.
  if (std::string(HELP_OPTION).rfind(name, 0) == 0) return Match{nullptr, attached};
  for (const auto& option : spec.options) {
    if (option.name.rfind(name, 0) == 0) return Match{&option, attached};
  }
  return std::nullopt;
}

// Whether an argument is read as an option rather than as a value: a known option in any of its
// forms always is; otherwise a lone "-", a negative number or a text with a blank is a value.
bool looks_like_option(const ParserSpec& spec, const std::string& arg) {
  // Example: in "--data-dir -5", "-5" is taken as the value, while "--data-dir --evet" throws
  // because a value is expected.
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (find_match(spec, arg)) return true;
  if (is_negative_number(arg)) return false;
  return arg.find(' ') == std::string::npos;
}

std::string usage_item(const OptionSpec& option) {
  switch (option.kind) {
    case OptionKind::Flag:
      return fmt::format("[{}]", option.name);
    case OptionKind::Value:
      return fmt::format("[{} {}]", option.name, placeholder_of(option));
    case OptionKind::OptionalValue:
      return fmt::format("[{} [{}]]", option.name, placeholder_of(option));
  }
  // Reached only for a kind value outside the three cases.
  return {};
}

}  // namespace

// Without an explicit placeholder, the name is derived: "--data-dir" becomes "DATA_DIR".
std::string placeholder_of(const OptionSpec& option) {
  if (!option.placeholder.empty()) return option.placeholder;
  std::string text = option.name.substr(option.name.find_first_not_of('-'));
  for (auto& c : text) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

Outcome parse(const ParserSpec& spec, const std::vector<std::string>& args) {
  Outcome outcome;
  std::vector<std::string> unrecognised;
  bool only_positionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_positionals || !looks_like_option(spec, arg)) {
      unrecognised.push_back(arg);
      continue;
    }
    // "--" passes looks_like_option because it is neither a negative number nor contains a blank,
    // so it is caught here.
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    const auto match = find_match(spec, arg);
    if (!match) {
      unrecognised.push_back(arg);
      continue;
    }
    if (match->option == nullptr) {
      if (match->attached) {
        throw UsageError(fmt::format("-h/--help: beklenmeyen değer '{}'", *match->attached));
      }
      // Help ends parsing at once, so arguments after it, and unrecognised ones before it, are
      // never reported.
      outcome.help = true;
      return outcome;
    }
    const OptionSpec& option = *match->option;
    // Strips exactly two characters: "--data-dir" becomes "data-dir", the key main looks up.
    const std::string key = option.name.substr(2);
    switch (option.kind) {
      case OptionKind::Flag:
        if (match->attached) {
          throw UsageError(fmt::format("{}: beklenmeyen değer '{}'", option.name, *match->attached));
        }
        // Assignment by key, so a repeated option keeps its last value.
        outcome.values[key] = "";
        break;
      case OptionKind::Value:
        if (match->attached) {
          outcome.values[key] = *match->attached;
        } else if (i + 1 < args.size() && !looks_like_option(spec, args[i + 1])) {
          outcome.values[key] = args[++i];
        } else {
          throw UsageError(fmt::format("{}: bir değer bekleniyor", option.name));
        }
        break;
      case OptionKind::OptionalValue:
        if (match->attached) {
          outcome.values[key] = *match->attached;
        } else if (i + 1 < args.size() && !looks_like_option(spec, args[i + 1])) {
          outcome.values[key] = args[++i];
        } else {
          // A bare optional option still records "", so presence can be tested.
          outcome.values[key] = "";
        }
        break;
    }
  }
  // All unknown arguments are reported together, joined by single spaces, rather than failing at
  // the first.
  if (!unrecognised.empty()) {
    std::string joined;
    for (const auto& arg : unrecognised) joined += (joined.empty() ? "" : " ") + arg;
    throw UsageError(fmt::format("tanınmayan argümanlar: {}", joined));
  }
  return outcome;
}

std::string usage_text(const ParserSpec& spec) {
  // For main's spec this gives, for example, "kullanım: tirvan-vezav [-h] [--autotest] [--data-dir
  // DATA_DIR] [--geri-yukle [YEDEK]] …".
  std::string text = fmt::format("kullanım: {} [-h]", spec.program);
  for (const auto& option : spec.options) text += " " + usage_item(option);
  return text + "\n";
}

std::string help_text(const ParserSpec& spec) {
  std::string text = usage_text(spec) + "\n" + spec.description + "\n\nseçenekler:\n";
  text += fmt::format("  -h, --help\n        {}\n", HELP_TEXT);
  for (const auto& option : spec.options) {
    std::string head = option.name;
    if (option.kind == OptionKind::Value) head += " " + placeholder_of(option);
    if (option.kind == OptionKind::OptionalValue) head += " [" + placeholder_of(option) + "]";
    text += fmt::format("  {}\n        {}\n", head, option.help);
  }
  return text;
}

std::string error_text(const ParserSpec& spec, const std::string& message) {
  // The usage line comes first, then "program: error: message".
  return usage_text(spec) + fmt::format("{}: error: {}\n", spec.program, message);
}

}  // namespace desktop::options_parser
