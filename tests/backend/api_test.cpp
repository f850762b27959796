// The school's API through the framework's request handler, against a real database in a temporary
// data directory.
#include "backend/src/api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "backend/fixture.hpp"
#include "backend/src/backup_restore.hpp"
#include "backend/src/okul.hpp"
#include "backend/src/recovery_key.hpp"
#include "desktop/backup.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/sqlite_db.hpp"
#include "support/test_support.hpp"
#include "webapp/application.hpp"

namespace {

namespace crypto = desktop::backup_crypto;
namespace fs = std::filesystem;
using backend_test::kFastKdf;
using nlohmann::json;
using test_support::read_file;
using test_support::names_in;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kPassword = "Kırmızı elma 42";
// The set-up body, with the school name and the same text as kPassword as its password.
constexpr const char* kSetUp = R"({"okul_adi": "Atatürk Lisesi", "parola": "Kırmızı elma 42"})";

// `body` is `text` parsed with exceptions off, so a non-JSON reply is a discarded value rather
// than a throw.
struct Reply {
  int status = 0;
  std::string text;
  json body;
};

// JSON-encodes `text` with its quotes and escapes, for splicing into hand-written request bodies.
std::string quoted(const std::string& text) { return json(text).dump(); }

// Checks the length before comparing with crypto::MAGIC, so a file shorter than the magic counts
// as not sealed instead of being read past its end.
bool starts_with_magic(const std::string& content) {
  return content.size() >= crypto::MAGIC.size() &&
         std::equal(crypto::MAGIC.begin(), crypto::MAGIC.end(),
                    reinterpret_cast<const std::uint8_t*>(content.data()));
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell makes the data directory before the application starts.
    fs::create_directories(data);
    start();
  }
  // Leaves no initialised application behind for the next test.
  void TearDown() override { webapp::application::reset(); }

  // One start of the program: a new application, whose lock is closed.
  void start() {
    // Resetting first lets a test call start() again to play a program restart on the same data
    // directory.
    webapp::application::reset();
    webapp::registry::Registry registry;
    const auto getenv = env();
    // The component gets the same fake environment and kFastKdf, so every key derivation in these
    // tests uses the fixture's KDF settings.
    registry.add_component("okul", [getenv](webapp::registry::ComponentContext& context) {
      backend::okul::setup(context, {.getenv = getenv, .kdf = kFastKdf});
    });
    // The application reads its settings from the fake environment and loads from the backend
    // directory. Migrating before build_handler gives the handler a database with its tables in
    // place.
    auto& app = webapp::application::initialise(
        {.registry = &registry,
         .settings = {.getenv = getenv, .load_path = std::vector<fs::path>{backend_test::backend_dir()}}});
    app.migrate();
    handler = app.build_handler();
  }

  // Lookup in a fixed map: the settings module, the data and backup directories and the version.
  // Any other name is absent.
  std::function<std::optional<std::string>(const std::string&)> env() const {
    const std::map<std::string, std::string> values{{"WEBAPP_SETTINGS_MODULE", "config.settings"},
                                                    {"TS_DATA_DIR", data.string()},
                                                    {"TS_BACKUP_DIR", backups.string()},
                                                    {"TS_APP_VERSION", "1.2.3"}};
    // The map is captured by value, so the returned function stays valid after env() returns and
    // can be copied into the component.
    return [values](const std::string& name) -> std::optional<std::string> {
      const auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") const {
    // Calls the framework's handler directly, with no socket and no session token in between.
    const auto response = handler(webapp::http::make_request(method, path, {.body = body}));
    Reply reply{response.status, response.body, json::parse(response.body, nullptr, false)};
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json") << method << " " << path;
    return reply;
  }

  // Set-up with the test password; returns the recovery key as shown.
  std::string set_up() {
    const Reply reply = call("POST", backend::api::SETUP_PATH, kSetUp);
    EXPECT_EQ(reply.status, 201) << reply.text;
    return reply.body.value("kurtarma_anahtari", "");
  }

  Reply unlock_with(const char* member, const std::string& secret) {
    return call("POST", backend::api::UNLOCK_PATH, "{" + quoted(member) + ": " + quoted(secret) + "}");
  }

  json status() const { return call("GET", backend::api::STATUS_PATH).body; }

  TempDir temp;
  fs::path data = temp / "data";
  fs::path backups = temp / "backups";
  webapp::http::Handler handler;
};

TEST_F(Api, AFreshProgramIsNeitherSetUpNorLocked) {
  const Reply reply = call("GET", backend::api::STATUS_PATH);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.text,
      R"({"kurulum_tamam": false, "kilitli": false, "okul_adi": null, "surum": "1.2.3", "tema": "acik"})");
  // Without a password nothing is locked.
  EXPECT_EQ(call("GET", backend::api::BACKUPS_PATH).status, 200);
}

TEST_F(Api, SetUpWritesBothWrapsAndTheHashAndLeavesTheLockOpen) {
  const std::string shown = set_up();
  EXPECT_TRUE(backend::recovery_key::parse(shown).has_value()) << shown;
  // 34 is seven groups of four separated by six dashes, as in the sample key
  // "2345-6789-ABCD-EFGH-JKLM-NPQR-STUV" used below.
  EXPECT_EQ(shown.size(), 34u);

  const json now = status();
  EXPECT_EQ(now["kurulum_tamam"], true);
  EXPECT_EQ(now["kilitli"], false);
  EXPECT_EQ(now["okul_adi"], "Atatürk Lisesi");

  const std::string state = read_file(data / "guvenlik.json");
  EXPECT_TRUE(crypto::parse_security_state(backend_test::bytes_of(state)).has_value()) << state;
  // The password text never appears in the security file.
  EXPECT_EQ(state.find(kPassword), std::string::npos);
  const auto fingerprint = desktop::backup::database_key_fingerprint(data / "db.sqlite3");
  ASSERT_TRUE(fingerprint.has_value());
  // The database holds an Argon2id hash whose prefix records version 19 with m=8, t=1, p=1.
  EXPECT_TRUE(fingerprint->starts_with("$argon2id$v=19$m=8,t=1,p=1$")) << *fingerprint;
  // The backup key is there, so the next daily backup is sealed.
  EXPECT_TRUE(crypto::can_encrypt(data));

  EXPECT_EQ(call("POST", backend::api::SETUP_PATH, kSetUp).status, 409);
  // A repeated set-up is refused with 409 and the `kurulum_tamam` code.
  EXPECT_EQ(call("POST", backend::api::SETUP_PATH, kSetUp).body["code"], "kurulum_tamam");
}

TEST_F(Api, TheLockClosesOpensWithEitherSecretAndKeepsTheApiShutMeanwhile) {
  const std::string shown = set_up();
  const Reply closed = call("POST", backend::api::LOCK_PATH);
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.text, R"({"kilitli": true})");
  EXPECT_EQ(status()["kilitli"], true);

  struct Shut {
    const char* method;
    const char* path;
    const char* body;
  };
  // Every route behind the lock, including kLock itself: closing a closed lock is also 423.
  const Shut shut[] = {
      {"GET", backend::api::BACKUPS_PATH, ""},
      {"POST", backend::api::BACKUPS_PATH, ""},
      {"GET", backend::api::SETTINGS_PATH, ""},
      {"PUT", backend::api::SETTINGS_PATH, R"({"tema": "koyu"})"},
      {"POST", backend::api::PASSWORD_PATH,
       R"({"mevcut": "Kırmızı elma 42", "yeni_parola": "baska parola"})"},
      {"POST", backend::api::LOCK_PATH, ""},
  };
  for (const auto& s : shut) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path);
    const Reply reply = call(s.method, s.path, s.body);
    EXPECT_EQ(reply.status, 423);
    EXPECT_EQ(reply.body["code"], "kilitli");
    // A locked answer names no fields.
    EXPECT_EQ(reply.body["fields"], json::object());
  }
  EXPECT_TRUE(names_in(backups, "elle-").empty());

  // The password differs from kPassword in the case of the first letter and in two letters, and is
  // refused.
  const Reply wrong = unlock_with("parola", "kirmizi elma 42");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body["code"], "yanlis_sir");
  EXPECT_EQ(wrong.body["message"], "Parola ya da kurtarma anahtarı yanlış.");
  // A well-formed recovery key that is not this program's key is refused with 401.
  EXPECT_EQ(unlock_with("kurtarma_anahtari", "2345-6789-ABCD-EFGH-JKLM-NPQR-STUV").status, 401);
  EXPECT_EQ(status()["kilitli"], true);

  const Reply opened = unlock_with("parola", kPassword);
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.text, R"({"kilitli": false, "uyari": null})");
  EXPECT_EQ(call("GET", backend::api::BACKUPS_PATH).status, 200);

  // The recovery key as someone types it from paper.
  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  std::string typed;
  // Retypes the key as from paper: dashes become spaces and letters lower case, and the unlock
  // still accepts it.
  for (const char c : shown) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  EXPECT_EQ(unlock_with("kurtarma_anahtari", typed).status, 200);
  EXPECT_EQ(status()["kilitli"], false);
}

TEST_F(Api, EveryStartBeginsLockedAndAWrongFirstSecretFallsBackToTheSecond) {
  const std::string shown = set_up();
  // A new application on the same data directory begins with the lock closed.
  start();
  EXPECT_EQ(status()["kilitli"], true);
  EXPECT_EQ(call("GET", backend::api::SETTINGS_PATH).status, 423);
  // Both members are sent. The wrong password fails, and the recovery key then opens the lock.
  const Reply both = call("POST", backend::api::UNLOCK_PATH,
                          R"({"parola": "yanlis parola", "kurtarma_anahtari": )" + quoted(shown) + "}");
  EXPECT_EQ(both.status, 200) << both.text;
}

TEST_F(Api, ChangingThePasswordTakesATransitionBackupAndKeepsTheRecoveryKey) {
  const std::string shown = set_up();
  // The security file before any change, for comparing with the archive and with the transition
  // backup's header.
  const std::string old_state = read_file(data / "guvenlik.json");

  const Reply refused = call("POST", backend::api::PASSWORD_PATH,
                             R"({"mevcut": "tahmin edilen", "yeni_parola": "Mavi deniz 2025"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(names_in(backups, "gecis-").empty());

  const Reply changed = call("POST", backend::api::PASSWORD_PATH,
                             R"({"mevcut": "Kırmızı elma 42", "yeni_parola": "Mavi deniz 2025"})");
  EXPECT_EQ(changed.status, 200) << changed.text;
  EXPECT_EQ(changed.text, R"({"uyari": null})");

  // The previous state is kept, and the transition backup carries it as its recovery header.
  const auto archives = names_in(data, "guvenlik-arsiv-");
  ASSERT_EQ(archives.size(), 1u);
  // The archive is a byte-for-byte copy of the earlier security file.
  EXPECT_EQ(read_file(data / archives[0]), old_state);
  const auto transitions = names_in(backups, "gecis-");
  ASSERT_EQ(transitions.size(), 1u);
  const std::string transition = read_file(backups / transitions[0]);
  ASSERT_TRUE(starts_with_magic(transition));
  EXPECT_EQ(crypto::embedded_recovery_metadata(backend_test::bytes_of(transition)),
            backend_test::bytes_of(old_state));
  // It opens with the password of before the change.
  TempDir elsewhere;
  // Restores the transition backup into another folder with the old password. A throw here fails
  // the test.
  backend::backup_restore::restore_database(backups / transitions[0], elsewhere / "db.sqlite3", kPassword,
                                            std::nullopt,
                                            {.migration_sources = backend_test::migration_sources()});

  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  EXPECT_EQ(unlock_with("parola", kPassword).status, 401);
  EXPECT_EQ(unlock_with("parola", "Mavi deniz 2025").status, 200);
  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  EXPECT_EQ(unlock_with("kurtarma_anahtari", shown).status, 200);

  // The recovery key stands in for the current password too.
  const Reply by_key = call("POST", backend::api::PASSWORD_PATH,
                            R"({"mevcut": )" + quoted(shown) + R"(, "yeni_parola": "Yeşil çam 1923"})");
  EXPECT_EQ(by_key.status, 200) << by_key.text;
  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  EXPECT_EQ(unlock_with("parola", "Yeşil çam 1923").status, 200);
  // Each successful change wrote its own transition backup.
  EXPECT_EQ(names_in(backups, "gecis-").size(), 2u);
}

TEST_F(Api, BadBodiesAreAnswered400WithTheFieldsNamed) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    json fields;
  };
  // Bodies that are not JSON objects get an empty `fields` object. Bodies that are objects get one
  // message per faulty member.
  const Case cases[] = {
      {"set-up, not JSON", "POST", backend::api::SETUP_PATH, "okul_adi=x", json::object()},
      {"set-up, an array", "POST", backend::api::SETUP_PATH, R"(["Atatürk Lisesi", "parola12"])",
       json::object()},
      {"set-up, empty", "POST", backend::api::SETUP_PATH, "", json::object()},
      {"set-up, nothing given",
       "POST",
       backend::api::SETUP_PATH,
       "{}",
       {{"okul_adi", "Bu alan gerekli."}, {"parola", "Bu alan gerekli."}}},
      {"set-up, wrong kinds",
       "POST",
       backend::api::SETUP_PATH,
       R"({"okul_adi": 7, "parola": null})",
       {{"okul_adi", "Bu alan bir metin olmalı."}, {"parola", "Bu alan bir metin olmalı."}}},
      {"set-up, blank name and seven characters",
       "POST",
       backend::api::SETUP_PATH,
       R"({"okul_adi": "  ", "parola": "şifre12"})",
       {{"okul_adi", "Okul adı boş olamaz."}, {"parola", "Parola en az 8 karakter olmalı."}}},
      {"unlock without a secret",
       "POST",
       backend::api::UNLOCK_PATH,
       R"({"parola": ""})",
       {{"parola", "Parola ya da kurtarma anahtarı gerekli."}}},
      {"unlock, a number",
       "POST",
       backend::api::UNLOCK_PATH,
       R"({"parola": 12345678})",
       {{"parola", "Bu alan bir metin olmalı."}}},
      {"unlock, a malformed recovery key",
       "POST",
       backend::api::UNLOCK_PATH,
       R"({"kurtarma_anahtari": "0000-1111"})",
       {{"kurtarma_anahtari", "Kurtarma anahtarı geçersiz; kâğıttaki 28 harf ve rakamı eksiksiz yazın."}}},
      {"password change, short and missing",
       "POST",
       backend::api::PASSWORD_PATH,
       R"({"yeni_parola": "kısa"})",
       {{"mevcut", "Bu alan gerekli."}, {"yeni_parola", "Parola en az 8 karakter olmalı."}}},
      {"settings, unknown theme",
       "PUT",
       backend::api::SETTINGS_PATH,
       R"({"tema": "mor"})",
       {{"tema", "Tema 'acik', 'koyu' ya da 'sistem' olmalı."}}},
      {"settings, null name",
       "PUT",
       backend::api::SETTINGS_PATH,
       R"({"okul_adi": null})",
       {{"okul_adi", "Bu alan bir metin olmalı."}}},
      {"settings, a string body", "PUT", backend::api::SETTINGS_PATH, R"("koyu")", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 400) << reply.text;
    EXPECT_EQ(reply.body["code"], "gecersiz_istek");
    EXPECT_EQ(reply.body["fields"], c.fields);
  }
  // None of the refused requests set anything up or stored a setting.
  EXPECT_EQ(status()["kurulum_tamam"], false);
  EXPECT_EQ(call("GET", backend::api::SETTINGS_PATH).text, R"({"okul_adi": null, "tema": "acik"})");
}

// "şifre123" is eight characters but nine bytes, since ş takes two bytes in UTF-8. The
// seven-character "şifre12" earlier has eight bytes, so a byte count would wrongly let it through.
TEST_F(Api, AnEightCharacterPasswordIsCountedInCharactersNotBytes) {
  EXPECT_EQ(call("POST", backend::api::SETUP_PATH, R"({"okul_adi": "Okul", "parola": "şifre123"})").status,
            201);
}

TEST_F(Api, TheSecretsAreNeededOnlyOnceTheProgramIsSetUp) {
  // Before set-up an unlock answers with the `kurulum_yok` code.
  EXPECT_EQ(unlock_with("parola", kPassword).body["code"], "kurulum_yok");
  const Reply change =
      call("POST", backend::api::PASSWORD_PATH, R"({"mevcut": "x", "yeni_parola": "Mavi deniz 2025"})");
  EXPECT_EQ(change.status, 409);
  EXPECT_EQ(change.body["code"], "kurulum_yok");
}

TEST_F(Api, BackupsAreListedNewestFirstAndTakenNowByTheDailyRule) {
  // Before set-up the backup folder may not exist yet, and it lists as "[]".
  EXPECT_EQ(call("GET", backend::api::BACKUPS_PATH).text, "[]");

  // With no password set, a manual backup is written unsealed.
  const Reply plain = call("POST", backend::api::BACKUPS_PATH);
  ASSERT_EQ(plain.status, 201) << plain.text;
  const std::string plain_name = plain.body["ad"];
  EXPECT_TRUE(plain_name.starts_with("elle-") && plain_name.ends_with(".tsbak")) << plain_name;
  EXPECT_FALSE(starts_with_magic(read_file(backups / plain_name)));

  set_up();
  const Reply sealed = call("POST", backend::api::BACKUPS_PATH);
  ASSERT_EQ(sealed.status, 201) << sealed.text;
  const std::string sealed_name = sealed.body["ad"];
  EXPECT_NE(sealed_name, plain_name);
  // The plain one of before the password was not sealed by the upkeep: only daily and pre-migration
  // backups are.
  EXPECT_TRUE(starts_with_magic(read_file(backups / sealed_name)));
  EXPECT_EQ(crypto::embedded_recovery_metadata(backend_test::bytes_of(read_file(backups / sealed_name))),
            backend_test::bytes_of(read_file(data / "guvenlik.json")));

  // Three distractors: a daily file, a file that is not a backup, and a directory with the backup
  // extension. Only regular .tsbak files are listed, three in all.
  write_file(backups / "gunluk-2025-03-01.tsbak", "eski");
  write_file(backups / "notlar.txt", "yedek değil");
  fs::create_directories(backups / "klasor.tsbak");
  // Backdating by 48, 2 and 1 hours fixes the order regardless of when the files were written.
  const auto base = fs::file_time_type::clock::now();
  fs::last_write_time(backups / "gunluk-2025-03-01.tsbak", base - std::chrono::hours(48));
  fs::last_write_time(backups / plain_name, base - std::chrono::hours(2));
  fs::last_write_time(backups / sealed_name, base - std::chrono::hours(1));

  const Reply listed = call("GET", backend::api::BACKUPS_PATH);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), 3u) << listed.text;
  EXPECT_EQ(listed.body[0]["ad"], sealed_name);
  EXPECT_EQ(listed.body[0]["sifreli"], true);
  EXPECT_EQ(listed.body[1]["ad"], plain_name);
  EXPECT_EQ(listed.body[1]["sifreli"], false);
  EXPECT_EQ(listed.body[1]["boyut"], fs::file_size(backups / plain_name));
  // Comparing dumps checks that the entry has exactly these four members and no other. `tarih` is
  // copied from the reply, since its value depends on the local clock.
  EXPECT_EQ(listed.body[2].dump(), json({{"ad", "gunluk-2025-03-01.tsbak"},
                                         {"boyut", 4},
                                         {"sifreli", false},
                                         {"tarih", listed.body[2]["tarih"]}})
                                       .dump());
  const std::string date = listed.body[2]["tarih"];
  // A 19-character date with 'T' at index 10 fits a form such as 2025-03-01T12:00:00.
  EXPECT_EQ(date.size(), 19u);
  EXPECT_EQ(date[10], 'T');

  // Rotation far in the future deletes the daily backup and leaves the ones taken by hand.
  desktop::backup::rotate_backups(
      backups, {.today = std::chrono::year_month_day{std::chrono::year(2099), std::chrono::January,
                                                     std::chrono::day(1)}});
  EXPECT_FALSE(fs::exists(backups / "gunluk-2025-03-01.tsbak"));
  EXPECT_TRUE(fs::exists(backups / plain_name));
  EXPECT_TRUE(fs::exists(backups / sealed_name));
}

TEST_F(Api, ABackupWhoseNameIsNotUtf8IsListedWithTheBadBytesReplaced) {
  // A name copied from a Latin-1 USB stick: the listing must not fail for the whole folder.
  write_file(backups / "g\xFCnl\xFCk.tsbak", "eski");
  write_file(backups / "iyi.tsbak", "yeni");
  const auto base = fs::file_time_type::clock::now();
  fs::last_write_time(backups / "g\xFCnl\xFCk.tsbak", base - std::chrono::hours(2));
  fs::last_write_time(backups / "iyi.tsbak", base - std::chrono::hours(1));
  const Reply listed = call("GET", backend::api::BACKUPS_PATH);
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_EQ(listed.body.size(), 2u) << listed.text;
  EXPECT_EQ(listed.body[0]["ad"], "iyi.tsbak");
  EXPECT_EQ(listed.body[1]["ad"], "g\uFFFDnl\uFFFDk.tsbak");
}

TEST_F(Api, ATakenBackupThatCannotBeSealedIsRefusedNotWrittenPlain) {
  set_up();
  // With this file gone after set-up, the manual backup fails with 503 and nothing is written
  // under the manual prefix.
  fs::remove(data / "yedekleme.json");
  const Reply reply = call("POST", backend::api::BACKUPS_PATH);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body["code"], "yedek_alinamadi");
  EXPECT_TRUE(names_in(backups, "elle-").empty());
}

TEST_F(Api, SettingsHoldTheThemeAndTheSchoolName) {
  // The name is trimmed of surrounding spaces before it is stored and echoed back.
  const Reply changed = call("PUT", backend::api::SETTINGS_PATH,
                             R"({"tema": "sistem", "okul_adi": "  Cumhuriyet Ortaokulu "})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.text, R"({"okul_adi": "Cumhuriyet Ortaokulu", "tema": "sistem"})");
  // A PUT carrying only `tema` leaves the stored name as it is.
  EXPECT_EQ(call("PUT", backend::api::SETTINGS_PATH, R"({"tema": "koyu"})").body["okul_adi"],
            "Cumhuriyet Ortaokulu");
  EXPECT_EQ(call("GET", backend::api::SETTINGS_PATH).text,
            R"({"okul_adi": "Cumhuriyet Ortaokulu", "tema": "koyu"})");
  // The status reports the stored theme.
  EXPECT_EQ(status()["tema"], "koyu");
}

TEST_F(Api, OpeningTheLockMendsTheBackupKeyAndSealsPlainBackups) {
  // A plain backup under the earlier .sqlite3 naming, present before set-up.
  write_file(backups / "gunluk-2025-03-01.sqlite3", "eski düz yedek");
  set_up();
  const crypto::PublicKey own = crypto::load_public_key(data);
  // Set-up sealed the plain backup of the earlier naming.
  EXPECT_TRUE(starts_with_magic(read_file(backups / "gunluk-2025-03-01.tsbak")));

  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  // Replaces the public key file with a different 32-byte key while the lock is closed.
  crypto::ensure_public_config(data, crypto::Bytes(32, 0x07), {.replace = true});
  write_file(backups / "gunluk-2025-03-02.tsbak", "düz");
  const Reply opened = unlock_with("parola", kPassword);
  EXPECT_EQ(opened.status, 200);
  // The unlock reports that the key file was replaced, puts the program's own key back, and seals
  // the plain daily backup written meanwhile.
  EXPECT_EQ(opened.body["uyari"], backend::security::KEY_FILE_REPLACED_WARNING);
  EXPECT_EQ(crypto::load_public_key(data), own);
  EXPECT_TRUE(starts_with_magic(read_file(backups / "gunluk-2025-03-02.tsbak")));

  // A damaged key file is written anew without a word to the user.
  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  write_file(data / "yedekleme.json", "bozuk");
  // A file that no longer parses is rewritten with the program's key, and the answer carries no
  // warning.
  EXPECT_EQ(unlock_with("parola", kPassword).text, R"({"kilitli": false, "uyari": null})");
  EXPECT_EQ(crypto::load_public_key(data), own);
}

TEST_F(Api, AnUnusableSecurityFileKeepsTheLockShutAndPointsToTheBackups) {
  set_up();
  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  // Salts too short for Argon2id in both wraps: as unusable as a broken file, not a failure of the server.
  auto short_salts = json::parse(read_file(data / "guvenlik.json"));
  short_salts["parola"]["salt"] = "c2FsdA==";
  short_salts["kurtarma"]["salt"] = "c2FsdA==";
  // An empty object, a file that is not JSON, and the short-salt file each keep the lock shut with
  // the same 409.
  for (const std::string& content : {std::string("{}"), std::string("bozuk"), short_salts.dump()}) {
    SCOPED_TRACE(content);
    write_file(data / "guvenlik.json", content);
    // Found so at the next start, when only the database's hash says that a password was set.
    start();
    const Reply reply = unlock_with("parola", kPassword);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body["code"], "guvenlik_dosyasi_yok");
    EXPECT_NE(reply.body["message"].get<std::string>().find("yedeği geri yükleyin"), std::string::npos);
    // The password hash still says a password is set: no second set-up over the lost one.
    EXPECT_EQ(status()["kilitli"], true);
    // The password hash in the database still marks the program as set up, so a second set-up over
    // it is refused.
    EXPECT_EQ(call("POST", backend::api::SETUP_PATH, kSetUp).status, 409);
  }
}

TEST_F(Api, APasswordOnceSeenStaysSetWhileTheProgramRuns) {
  EXPECT_EQ(status()["kurulum_tamam"], false);
  set_up();
  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  // Both traces of the password gone underneath the running program: the lock stays shut all the same.
  fs::remove(data / "guvenlik.json");
  // Clears the stored hash directly in the database while the program runs.
  desktop::sqlite_db::Connection(data / "db.sqlite3")
      .execute("UPDATE okul_schoolconfig SET app_password_hash = ''");
  // The running application still treats the program as set up and locked.
  EXPECT_EQ(status()["kilitli"], true);
  EXPECT_EQ(call("GET", backend::api::SETTINGS_PATH).status, 423);
  EXPECT_EQ(call("POST", backend::api::SETUP_PATH, kSetUp).status, 409);
  // The next start reads them again.
  start();
  // After a restart with both traces gone, the program reads as not set up.
  EXPECT_EQ(status()["kurulum_tamam"], false);
}

TEST_F(Api, SetUpsAtOnceWhileTheStatusIsReadGiveOnePassword) {
  // Three rounds. Each later round wipes the data directory and restarts, so every round begins
  // fresh.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      fs::remove_all(data);
      fs::create_directories(data);
      start();
    }
    constexpr int kThreads = 8;
    std::latch ready(kThreads);
    std::vector<Reply> set_ups(kThreads);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.arrive_and_wait();
        // Even threads (four) each try set-up once. Odd threads read the status and settings 30
        // times each while those set-ups run.
        if (t % 2 == 0) {
          set_ups[t] = call("POST", backend::api::SETUP_PATH, kSetUp);
          return;
        }
        for (int i = 0; i < 30; ++i) {
          if (call("GET", backend::api::STATUS_PATH).status != 200) ++unexpected;
          const int settings = call("GET", backend::api::SETTINGS_PATH).status;
          // Either answer from the settings is accepted, but the status must always be 200.
          if (settings != 200 && settings != 423) ++unexpected;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> shown;
    for (int t = 0; t < kThreads; t += 2) {
      if (set_ups[t].status == 201) {
        shown.push_back(set_ups[t].body["kurtarma_anahtari"]);
      } else {
        EXPECT_EQ(set_ups[t].status, 409) << set_ups[t].text;
      }
    }
    // Exactly one set-up returns 201 with a key; every other one gets 409.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(status()["kurulum_tamam"], true);
    ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
    // The single key that was handed out opens the lock.
    EXPECT_EQ(unlock_with("kurtarma_anahtari", shown.front()).status, 200);
  }
}

TEST_F(Api, AUnlockWithThePasswordRestoresAMissingHash) {
  set_up();
  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  // As after putting back a plain backup of before the password.
  desktop::sqlite_db::Connection(data / "db.sqlite3")
      .execute("UPDATE okul_schoolconfig SET app_password_hash = ''");
  EXPECT_EQ(status()["kilitli"], true);
  ASSERT_EQ(unlock_with("parola", kPassword).status, 200);
  // The unlock with the password wrote a fresh Argon2id hash back into the database.
  EXPECT_TRUE(desktop::backup::database_key_fingerprint(data / "db.sqlite3")->starts_with("$argon2id$"));
}

TEST_F(Api, LockOpenedFromSeveralRequestsAtOnceSealsEachPlainBackupOnce) {
  set_up();
  ASSERT_EQ(call("POST", backend::api::LOCK_PATH).status, 200);
  // Plain backups put back by hand, waiting for the lock to be opened to be sealed.
  constexpr int kBackups = 8;
  fs::create_directories(backups);
  const fs::path image = temp / "kopya.sqlite3";
  // VACUUM INTO writes an unsealed copy of the live database, which is then copied under eight
  // daily names.
  desktop::sqlite_db::Connection(data / "db.sqlite3").execute("VACUUM INTO '" + image.string() + "'");
  for (int i = 0; i < kBackups; ++i) {
    // {:02} pads the day to two digits: i = 0 gives gunluk-2025-03-01.tsbak and i = 7 gives
    // gunluk-2025-03-08.tsbak.
    fs::copy_file(image, backups / fmt::format("gunluk-2025-03-{:02}.tsbak", i + 1));
  }
  constexpr int kThreads = 6;
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  std::vector<Reply> replies(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      replies[t] = unlock_with("parola", kPassword);
    });
  }
  for (auto& thread : threads) thread.join();
  // All six concurrent unlocks succeed with the same text and no warning.
  for (const Reply& reply : replies) EXPECT_EQ(reply.text, R"({"kilitli": false, "uyari": null})");
  for (int i = 0; i < kBackups; ++i) {
    const std::string name = fmt::format("gunluk-2025-03-{:02}.tsbak", i + 1);
    SCOPED_TRACE(name);
    EXPECT_TRUE(starts_with_magic(read_file(backups / name)));
    TempDir elsewhere;
    // Each sealed file is restored into its own folder with the password.
    EXPECT_NO_THROW(backend::backup_restore::restore_database(
        backups / name, elsewhere / "db.sqlite3", kPassword, std::nullopt,
        {.migration_sources = backend_test::migration_sources()}));
  }
  // Exactly eight entries remain, so no temporary file from sealing was left behind.
  EXPECT_TRUE(names_in(backups, "").size() == kBackups) << "no temporary file left";
}

TEST_F(Api, SixThreadsShareTheLock) {
  set_up();
  constexpr int kThreads = 6;
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> unexpected{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int i = 0; i < 10; ++i) {
        int got = 0;
        // t % 3 splits the six threads in pairs: threads 0 and 3 unlock, 1 and 4 lock, and 2 and 5
        // read the settings. A 423 from locking or reading while closed counts as expected.
        if (t % 3 == 0) {
          got = unlock_with("parola", kPassword).status;
        } else if (t % 3 == 1) {
          got = call("POST", backend::api::LOCK_PATH).status;
          if (got == 423) got = 200;
        } else {
          got = call("GET", backend::api::SETTINGS_PATH).status;
          if (got == 423) got = 200;
        }
        if (got != 200) ++unexpected;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected, 0);
  // Whatever state the threads left, one final unlock opens the lock.
  ASSERT_EQ(unlock_with("parola", kPassword).status, 200);
  EXPECT_EQ(status()["kilitli"], false);
}

}  // namespace
