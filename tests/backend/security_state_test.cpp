/*
 * Exercises the wrapping of one data key under two secrets. create wraps the key under a password
 * and a recovery key at the fixture's cheapest Argon2id cost, and serialise and parse carry the
 * result through a one-line JSON text. unwrap opens a wrap only with its own secret in its own
 * slot, and write and read keep guvenlik.json in the data directory, archiving the replaced file
 * first. made and reparsed are the shared starting points; each test draws its own random data
 * key, so none depends on another's order.
 */
#include "backend/src/security_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "backend/fixture.hpp"
#include "desktop/backup_crypto.hpp"
#include "support/test_support.hpp"

namespace {

namespace crypto = desktop::backup_crypto;
namespace state = backend::security_state;
using backend::secret::Key;
using backend_test::bytes_of;
using backend_test::kFastKdf;
using state::Slot;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

constexpr const char* kPassword = "çok gizli parola";
constexpr const char* kRecoveryKey = "23456789ABCDEFGHJKLMNPQRSTUV";

// Every test uses the same password and recovery key; only the data key differs.
state::State made(const Key& data_key) { return state::create(data_key, kPassword, kRecoveryKey, kFastKdf); }

// A round trip through the byte form, so unwrap runs on what parse rebuilds and not on the state
// create returned.
std::optional<state::State> reparsed(const state::State& s) {
  return state::parse(bytes_of(state::serialise(s)));
}

TEST(SecurityState, EachSecretOpensItsOwnWrapAndNothingElseDoes) {
  const Key data_key = Key::random();
  const auto parsed = reparsed(made(data_key));
  ASSERT_TRUE(parsed.has_value());
  struct Case {
    const char* name;
    Slot slot;
    std::string secret;
    bool opens;
  };
  // The wrong password differs from kPassword only in the case of its last letter, so the
  // derivation sees different bytes.
  const Case cases[] = {
      {"password", Slot::password, kPassword, true},
      {"recovery key", Slot::recovery_key, kRecoveryKey, true},
      {"wrong password", Slot::password, "çok gizli parolA", false},
      {"password in the recovery slot", Slot::recovery_key, kPassword, false},
      {"recovery key in the password slot", Slot::password, kRecoveryKey, false},
      {"empty", Slot::password, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = state::unwrap(*parsed, c.slot, c.secret);
    // ASSERT, so a wrap that opens when it should not stops the case before its key is compared.
    ASSERT_EQ(opened.has_value(), c.opens);
    if (opened) {
      EXPECT_TRUE(opened->equals(data_key));
    }
  }
}

TEST(SecurityState, AWrapMovedToTheOtherSlotDoesNotOpen) {
  const Key data_key = Key::random();
  // The recovery key's wrap put where the password's belongs, with the recovery key as "password".
  state::State swapped = made(data_key);
  // The recovery wrap copied into the password field. The test expects it not to open there even
  // with the secret that made it, so the slot takes part in unwrapping, not only the secret.
  swapped.password = swapped.recovery_key;
  EXPECT_FALSE(state::unwrap(swapped, Slot::password, kRecoveryKey).has_value());
}

TEST(SecurityState, TheFileHoldsBothWrapsAndTheCostAndPassesTheBackupsRule) {
  const Key data_key = Key::random();
  const std::string text = state::serialise(made(data_key));
  const auto document = nlohmann::ordered_json::parse(text);
  EXPECT_TRUE(crypto::is_usable_security_state(nlohmann::json::parse(text)));
  EXPECT_TRUE(crypto::parse_security_state(bytes_of(text)).has_value());
  std::vector<std::string> members;
  for (const auto& item : document.items()) members.push_back(item.key());
  // ordered_json keeps the members in the order they appear in the text, so this checks the
  // written order too.
  EXPECT_EQ(members, (std::vector<std::string>{"surum", "kdf", "parola", "kurtarma"}));
  EXPECT_EQ(document["surum"], 1);
  EXPECT_EQ(document["kdf"].dump(),
            R"({"algoritma":"argon2id","surum":19,"zaman":1,"bellek_kib":8,"paralellik":1})");
  // Each wrap gets its own salt.
  EXPECT_NE(document["parola"]["salt"], document["kurtarma"]["salt"]);
  // No line break anywhere: the file is a single line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(SecurityState, TheDefaultCostIsArgon2idAtThreePassesOver64MiB) {
  const Key data_key = Key::random();
  const state::State s =
      state::create(data_key, kPassword, kRecoveryKey, backend::key_derivation::DEFAULT_PARAMS);
  const auto document = nlohmann::json::parse(state::serialise(s));
  // 65536 KiB is 64 MiB.
  EXPECT_EQ(document["kdf"]["zaman"], 3);
  EXPECT_EQ(document["kdf"]["bellek_kib"], 65536);
  EXPECT_EQ(document["kdf"]["paralellik"], 1);
  const auto parsed = state::parse(bytes_of(state::serialise(s)));
  ASSERT_TRUE(parsed.has_value());
  const auto opened = state::unwrap(*parsed, Slot::password, kPassword);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->equals(data_key));
}

TEST(SecurityState, ANewPasswordLeavesTheRecoveryWrapAsItWas) {
  const Key data_key = Key::random();
  const state::State before = made(data_key);
  const state::State after = state::with_new_password(before, data_key, "yepyeni parola");
  // The recovery wrap's sealed bytes and salt must come through a password change byte for byte.
  EXPECT_EQ(after.recovery_key->sealed, before.recovery_key->sealed);
  EXPECT_EQ(after.recovery_key->salt, before.recovery_key->salt);
  EXPECT_FALSE(state::unwrap(after, Slot::password, kPassword).has_value());
  EXPECT_TRUE(state::unwrap(after, Slot::password, "yepyeni parola").has_value());
  EXPECT_TRUE(state::unwrap(after, Slot::recovery_key, kRecoveryKey)->equals(data_key));
}

TEST(SecurityState, FilesThisVersionCannotUseAreRefused) {
  const Key data_key = Key::random();
  auto document = nlohmann::ordered_json::parse(state::serialise(made(data_key)));
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> change;
    bool usable;
    bool password_wrap;
  };
  // usable says whether parse accepts the changed text; password_wrap whether the parsed state
  // still holds a password wrap. For memory, 4u << 20 KiB is 4194304 KiB, 4 GiB.
  const Case cases[] = {
      {"as written", [](auto&) {}, true, true},
      {"not usable by the backups' rule", [](auto& d) { d["kdf"] = nullptr; }, false, false},
      {"another format version", [](auto& d) { d["surum"] = 2; }, false, false},
      {"another algorithm", [](auto& d) { d["kdf"]["algoritma"] = "scrypt"; }, false, false},
      {"memory beyond what a school computer gives", [](auto& d) { d["kdf"]["bellek_kib"] = 4u << 20; },
       false, false},
      {"no passes", [](auto& d) { d["kdf"]["zaman"] = 0; }, false, false},
      {"negative cost", [](auto& d) { d["kdf"]["zaman"] = -1; }, false, false},
      {"password wrap not Base64, the recovery wrap still opens",
       [](auto& d) { d["parola"]["sarmal"] = "***"; }, true, false},
      {"password wrap cut short", [](auto& d) { d["parola"]["sarmal"] = "c2FybWFs"; }, true, false},
      {"password salt shorter than Argon2id takes", [](auto& d) { d["parola"]["salt"] = "c2FsdA=="; }, true,
       false},
      {"no wrap that decodes",
       [](auto& d) {
         // "%" is not Base64, so neither the password salt nor the recovery wrap decodes and no
         // wrap is left: the whole file is refused.
         d["parola"]["salt"] = "%";
         d["kurtarma"]["sarmal"] = "%";
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so every case starts from the file as written.
    auto changed = document;
    c.change(changed);
    const auto parsed = state::parse(bytes_of(changed.dump()));
    ASSERT_EQ(parsed.has_value(), c.usable);
    // A refused file ends the case; every accepted one keeps its recovery wrap intact and must
    // still open with the recovery key.
    if (!parsed) continue;
    EXPECT_EQ(parsed->password.has_value(), c.password_wrap);
    EXPECT_TRUE(state::unwrap(*parsed, Slot::recovery_key, kRecoveryKey)->equals(data_key));
  }
}

TEST(SecurityState, EveryChangeKeepsThePreviousFileAsAnArchiveFirst) {
  TempDir temp;
  const fs::path data = temp / "data";
  // A fixed instant, so the archive name built from it is known in advance.
  const auto at = std::chrono::sys_days{std::chrono::March / 15 / 2025} + std::chrono::hours(9);
  const backend::file_stamp::Clock clock = [at] { return at; };
  const Key data_key = Key::random();
  const state::State first = made(data_key);

  // The first write finds no earlier file, so there is nothing to archive and no path comes back.
  EXPECT_EQ(state::write(data, first, {.now = clock}), std::nullopt);
  const std::string first_text = read_file(data / "guvenlik.json");
  EXPECT_EQ(first_text, state::serialise(first));
  ASSERT_TRUE(state::read(data).has_value());

  const state::State second = state::with_new_password(first, data_key, "ikinci parola");
  // Replacing the file returns the path of the archive holding the text it replaced.
  const auto archive = state::write(data, second, {.now = clock});
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->filename(), "guvenlik-arsiv-" + backend::file_stamp::name_stamp(at) + ".json");
  EXPECT_EQ(read_file(*archive), first_text);
  EXPECT_EQ(read_file(data / "guvenlik.json"), state::serialise(second));

  // A second change in the same second keeps its own archive.
  const auto again = state::write(data, first, {.now = clock});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->filename(), "guvenlik-arsiv-" + backend::file_stamp::name_stamp(at) + "-2.json");
  EXPECT_EQ(read_file(*again), state::serialise(second));
  // No temporary file may stay behind after the writes.
  EXPECT_FALSE(fs::exists(data / "guvenlik.json.tmp"));
}

TEST(SecurityState, AMissingOrUnusableFileReadsAsLost) {
  TempDir temp;
  EXPECT_FALSE(state::read(temp.path()).has_value());
  // An empty file, an empty object, a password wrap with an empty salt and an object behind a
  // UTF-8 byte-order mark: each must read as no state.
  for (const std::string content :
       {"", "{}", "{\"parola\": {\"salt\": \"\", \"sarmal\": \"x\"}}", "\xEF\xBB\xBF{}"}) {
    write_file(temp / "guvenlik.json", content);
    EXPECT_FALSE(state::read(temp.path()).has_value()) << content;
  }
}

}  // namespace
