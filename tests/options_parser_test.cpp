/*
 * Tests of parse_command_line, each feeding an argument list together with two string streams and
 * checking what it returns and what it writes. Accepted lists are compared with a CommandLine
 * built by cl from small setter lambdas. Refused lists must give no command line, status 2, and a
 * usage line plus an error line on the error stream. Help must give status 0 with its text on the
 * output stream only, and placeholder_of must name option values as the usage line shows them.
 */
#include "desktop/options_parser.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/main.hpp"

using desktop::main::CommandLine;
using desktop::main::parse_command_line;

namespace {

// One accepted argument list and the CommandLine it must parse to.
struct ParseCase {
  std::vector<std::string> args;
  CommandLine want;
};

// Starts from a default CommandLine and applies each setter left to right through a fold
// expression, so cl() is the defaults and a later setter on the same field wins.
CommandLine cl(auto&&... setters) {
  CommandLine command_line;
  (setters(command_line), ...);
  return command_line;
}
auto autotest = [](CommandLine& c) { c.autotest = true; };
auto evet = [](CommandLine& c) { c.evet = true; };
// Each factory captures its value by copy, so the returned setter stays valid after the argument
// temporary is gone.
auto data = [](std::string v) { return [v](CommandLine& c) { c.data_dir = v; }; };
auto restore = [](std::string v) { return [v](CommandLine& c) { c.geri_yukle = v; }; };
auto parola = [](std::string v) { return [v](CommandLine& c) { c.parola = v; }; };
auto key = [](std::string v) { return [v](CommandLine& c) { c.kurtarma_anahtari = v; }; };

}  // namespace

// The expected values show the rules: a repeated option keeps its last value, unique prefixes such
// as --d or --a stand for the full name, and a value may start with a dash when it is attached
// with '=' or looks like a number, a lone dash or words with a space. A bare --geri-yukle, or one
// followed by another option, gives an empty string.
TEST(CommandLineParsing, AcceptsEveryFormTheRulesAllow) {
  const std::vector<ParseCase> cases = {
      {{}, cl()},
      {{"--autotest"}, cl(autotest)},
      {{"--autotest", "--autotest"}, cl(autotest)},
      {{"--data-dir", "/veri"}, cl(data("/veri"))},
      {{"--data-dir=/veri"}, cl(data("/veri"))},
      {{"--data-dir="}, cl(data(""))},
      {{"--data-dir", "/a", "--data-dir", "/b"}, cl(data("/b"))},
      {{"--d", "/veri"}, cl(data("/veri"))},
      {{"--dat=/veri", "--a"}, cl(data("/veri"), autotest)},
      {{"--data-dir=-veri"}, cl(data("-veri"))},
      {{"--data-dir", "-5"}, cl(data("-5"))},
      {{"--data-dir", "-.5"}, cl(data("-.5"))},
      {{"--data-dir", "-"}, cl(data("-"))},
      {{"--data-dir", "-iki kelime"}, cl(data("-iki kelime"))},
      {{"--geri-yukle"}, cl(restore(""))},
      {{"--geri-yukle", "yedek.tsbak"}, cl(restore("yedek.tsbak"))},
      {{"--geri-yukle", "--evet"}, cl(restore(""), evet)},
      {{"--geri-yukle=", "--evet"}, cl(restore(""), evet)},
      {{"--geri-yukle", "-1"}, cl(restore("-1"))},
      {{"--g", "a.tsbak", "--geri-yukle", "b.tsbak"}, cl(restore("b.tsbak"))},
      {{"--geri-yukle", "--autotest"}, cl(restore(""), autotest)},
      {{"--parola", "gizli", "--kurtarma-anahtari", "ABCD-EFGH"}, cl(parola("gizli"), key("ABCD-EFGH"))},
      {{"--p=-gizli", "--k=x=y"}, cl(parola("-gizli"), key("x=y"))},
      {{"--evet", "--e"}, cl(evet)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::ostringstream out, err;
    const auto result = parse_command_line(c.args, out, err);
    // ASSERT ends the test at the first refused case and prints why from the error stream.
    ASSERT_TRUE(result.command_line.has_value()) << err.str();
    EXPECT_EQ(*result.command_line, c.want);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
}

// Refused: stray positional words, unknown or single-dash options, a missing value, a value on a
// flag, the "--" separator and three leading dashes.
TEST(CommandLineParsing, RefusesWithUsageAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"dosya"},
      {"--autotest", "fazla"},
      {"--bilinmeyen"},
      {"-x"},
      {"-5"},
      {"--data-dir"},
      {"--data-dir", "--evet"},
      {"--data-dir", "-veri"},
      {"--parola"},
      {"--autotest=1"},
      {"--evet=evet"},
      {"--", "--autotest"},
      {"--geri-yukle", "a", "b"},
      {"---autotest"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    std::ostringstream out, err;
    const auto result = parse_command_line(args, out, err);
    EXPECT_FALSE(result.command_line.has_value());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(out.str(), "");
    // rfind with position 0 can only match at the start, so this checks the error text begins with
    // the usage line.
    EXPECT_EQ(err.str().rfind("kullanım: tirvan-vezav [-h] [--autotest]", 0), 0u) << err.str();
    EXPECT_NE(err.str().find("\ntirvan-vezav: error: "), std::string::npos) << err.str();
  }
}

TEST(CommandLineParsing, HelpGoesToStandardOutputWithStatusZero) {
  // Help wins even beside extra words or an unknown option.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help"}, {"--he"},
                                             {"--autotest", "-h", "fazla"}, {"--bilinmeyen", "--help"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    std::ostringstream out, err;
    const auto result = parse_command_line(args, out, err);
    EXPECT_FALSE(result.command_line.has_value());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(err.str(), "");
    const std::string text = out.str();
    for (const char* expected :
         {"kullanım: tirvan-vezav [-h] [--autotest] [--data-dir DATA_DIR] [--geri-yukle [YEDEK]] "
          "[--parola PAROLA] [--kurtarma-anahtari KURTARMA_ANAHTARI] [--evet]\n",
          "Tirvan Durov — çevrimdışı sınav planlama masaüstü programı.",
          "Pencere açmadan açılış adımlarını koşar, sağlık denetimi yapıp çıkar.",
          "Geri yükleme onay sorusunu ve kapanış beklemesini atlar."}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
  }
}

TEST(CommandLineParsing, PlaceholdersDeriveFromTheName) {
  using desktop::options_parser::OptionKind;
  // Without a given placeholder the name is upper-cased with its dashes dropped or turned into
  // underscores; a given one, as YEDEK below, is used unchanged.
  EXPECT_EQ(desktop::options_parser::placeholder_of({"--kurtarma-anahtari", OptionKind::Value, "", ""}),
            "KURTARMA_ANAHTARI");
  EXPECT_EQ(desktop::options_parser::placeholder_of({"--geri-yukle", OptionKind::OptionalValue, "YEDEK", ""}),
            "YEDEK");
}
