#include "desktop/options_parser.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/main.hpp"

using desktop::main::CommandLine;
using desktop::main::parse_command_line;

namespace {

struct ParseCase {
  std::vector<std::string> args;
  CommandLine want;
};

CommandLine _cl(auto&&... setters) {
  CommandLine command_line;
  (setters(command_line), ...);
  return command_line;
}
auto _autotest = [](CommandLine& c) { c.autotest = true; };
auto _evet = [](CommandLine& c) { c.evet = true; };
auto _data = [](std::string v) { return [v](CommandLine& c) { c.data_dir = v; }; };
auto _restore = [](std::string v) { return [v](CommandLine& c) { c.geri_yukle = v; }; };
auto _parola = [](std::string v) { return [v](CommandLine& c) { c.parola = v; }; };
auto _key = [](std::string v) { return [v](CommandLine& c) { c.kurtarma_anahtari = v; }; };

}  // namespace

TEST(CommandLineParsing, AcceptsEveryFormTheRulesAllow) {
  const std::vector<ParseCase> cases = {
      {{}, _cl()},
      {{"--autotest"}, _cl(_autotest)},
      {{"--autotest", "--autotest"}, _cl(_autotest)},
      {{"--data-dir", "/veri"}, _cl(_data("/veri"))},
      {{"--data-dir=/veri"}, _cl(_data("/veri"))},
      {{"--data-dir="}, _cl(_data(""))},
      {{"--data-dir", "/a", "--data-dir", "/b"}, _cl(_data("/b"))},
      {{"--d", "/veri"}, _cl(_data("/veri"))},
      {{"--dat=/veri", "--a"}, _cl(_data("/veri"), _autotest)},
      {{"--data-dir=-veri"}, _cl(_data("-veri"))},
      {{"--data-dir", "-5"}, _cl(_data("-5"))},
      {{"--data-dir", "-.5"}, _cl(_data("-.5"))},
      {{"--data-dir", "-"}, _cl(_data("-"))},
      {{"--data-dir", "-iki kelime"}, _cl(_data("-iki kelime"))},
      {{"--geri-yukle"}, _cl(_restore(""))},
      {{"--geri-yukle", "yedek.tsbak"}, _cl(_restore("yedek.tsbak"))},
      {{"--geri-yukle", "--evet"}, _cl(_restore(""), _evet)},
      {{"--geri-yukle=", "--evet"}, _cl(_restore(""), _evet)},
      {{"--geri-yukle", "-1"}, _cl(_restore("-1"))},
      {{"--g", "a.tsbak", "--geri-yukle", "b.tsbak"}, _cl(_restore("b.tsbak"))},
      {{"--geri-yukle", "--autotest"}, _cl(_restore(""), _autotest)},
      {{"--parola", "gizli", "--kurtarma-anahtari", "ABCD-EFGH"}, _cl(_parola("gizli"), _key("ABCD-EFGH"))},
      {{"--p=-gizli", "--k=x=y"}, _cl(_parola("-gizli"), _key("x=y"))},
      {{"--evet", "--e"}, _cl(_evet)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::ostringstream out, err;
    const auto result = parse_command_line(c.args, out, err);
    ASSERT_TRUE(result.command_line.has_value()) << err.str();
    EXPECT_EQ(*result.command_line, c.want);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
}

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
    EXPECT_EQ(err.str().rfind("kullanım: tirvan-vezav [-h] [--autotest]", 0), 0u) << err.str();
    EXPECT_NE(err.str().find("\ntirvan-vezav: error: "), std::string::npos) << err.str();
  }
}

TEST(CommandLineParsing, HelpGoesToStandardOutputWithStatusZero) {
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
  EXPECT_EQ(desktop::options_parser::placeholder_of({"--kurtarma-anahtari", OptionKind::Value, "", ""}),
            "KURTARMA_ANAHTARI");
  EXPECT_EQ(desktop::options_parser::placeholder_of({"--geri-yukle", OptionKind::OptionalValue, "YEDEK", ""}),
            "YEDEK");
}
