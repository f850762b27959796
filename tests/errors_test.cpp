/*
 * Checks the startup error family. Each kind fixes an exit code and a dialog title, and these
 * survive being caught through the StartupError base. full_message appends the optional hint to
 * the message, and describe and stack_text render any std::exception for the log. All cases are
 * plain values, and no file or process is involved.
 */
#include "desktop/errors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace desktop::errors;

TEST(StartupErrorFamily, EachKindFixesItsCodeAndTitle) {
  struct Case {
    std::unique_ptr<StartupError> error;
    int code;
    const char* title;
  };
  std::vector<Case> cases;
  // The base class carries EXIT_UNEXPECTED, and each subclass has one code from 2 to 7 in this
  // order.
  cases.push_back({std::make_unique<StartupError>("a"), EXIT_UNEXPECTED, "Tirvan Durov açılamadı"});
  cases.push_back({std::make_unique<AlreadyRunningError>("b"), 2, "Tirvan Durov zaten çalışıyor"});
  cases.push_back({std::make_unique<DatabaseCorruptError>("c"), 3, "Veritabanı bozuk"});
  cases.push_back({std::make_unique<SchemaTooNewError>("d"), 4, "Program sürümü eski"});
  cases.push_back({std::make_unique<MigrationError>("e"), 5, "Veritabanı güncellenemedi"});
  cases.push_back({std::make_unique<ServerStartError>("f"), 6, "Program başlatılamadı"});
  cases.push_back({std::make_unique<WebViewUnavailableError>("g"), 7, "Pencere açılamadı"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.error->exit_code(), c.code);
    EXPECT_EQ(c.error->title(), c.title);
  }
}

TEST(StartupErrorFamily, SubclassCaughtAsBaseKeepsItsOwnCodeAndTitle) {
  try {
    // The hint travels in a second options argument, while what() keeps only the first.
    throw SchemaTooNewError("Veri daha yeni bir sürümle yazılmış.", {.hint = "Programı güncelleyin."});
  } catch (const StartupError& error) {
    EXPECT_EQ(error.exit_code(), EXIT_SCHEMA_TOO_NEW);
    EXPECT_EQ(error.title(), "Program sürümü eski");
    EXPECT_STREQ(error.what(), "Veri daha yeni bir sürümle yazılmış.");
  }
}

TEST(StartupErrorFamily, FullMessageJoinsHintAfterABlankLineOnlyWhenGiven) {
  const MigrationError plain("Yalnız ileti.");
  EXPECT_EQ(plain.full_message(), "Yalnız ileti.");
  EXPECT_EQ(plain.hint(), "");

  // Nothing is trimmed: " İleti \n" + "\n\n" + "\nÖneri " puts four newlines in a row, so the join
  // adds exactly one blank line.
  const MigrationError hinted(" İleti \n", {.hint = "\nÖneri "});
  EXPECT_EQ(hinted.full_message(), " İleti \n\n\n\nÖneri ");
  EXPECT_STREQ(hinted.what(), " İleti \n");
}

TEST(StartupErrorFamily, InstancesWithDifferentTextsShareTheKindsValues) {
  const ServerStartError first("bir"), second("iki", {.hint = "üç"});
  EXPECT_EQ(first.exit_code(), second.exit_code());
  EXPECT_EQ(first.title(), second.title());
}

TEST(ErrorDescription, NamesTheDynamicTypeAndQuotesTheMessage) {
  const AlreadyRunningError error("Zaten açık.");
  const std::exception& base = error;
  // The name is that of the dynamic type even through a std::exception reference, fully qualified
  // with its namespace.
  EXPECT_EQ(describe(base), "desktop::errors::AlreadyRunningError('Zaten açık.')");
  EXPECT_EQ(describe(std::runtime_error("x")), "std::runtime_error('x')");
}

TEST(ErrorDescription, OnlyTheProjectsOwnErrorsCarryAStack) {
  // A project error yields some stack text, and a standard one yields an empty string.
  EXPECT_FALSE(stack_text(DatabaseCorruptError("bozuk")).empty());
  EXPECT_TRUE(stack_text(std::runtime_error("yabancı")).empty());
}
