/*
 * Builds the school API's JSON handlers and registers them on the router. Each handler reads its
 * body through Fields, which gathers complaints about members and throws InvalidRequest when
 * checked. answering turns that into a 400 and a security Refused into a 401 or 409, and lets any
 * other exception through. guarded also answers 423 while the security object reports itself
 * locked, before the handler runs. Settings are read from the lowest-id row of okul_schoolconfig
 * and written to the row with id 1, while secrets and backups are handed to the security object
 * and backup_files.
 */
#include "backend/src/api.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "backend/src/backup_files.hpp"
#include "backend/src/recovery_key.hpp"
#include "webapp/database.hpp"
#include "webapp/json_writer.hpp"

namespace backend::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using security::Refusal;
using security::Refused;
using security_state::Slot;
using webapp::http::Request;
using webapp::http::Response;
using webapp::router::Params;
using webapp::router::RouteHandler;

constexpr const char* INVALID_CODE = "gecersiz_istek";
constexpr const char* LOCKED_CODE = "kilitli";
constexpr const char* BACKUP_SKIPPED_CODE = "yedek_alinamadi";
// The only themes change_settings accepts, compared exactly, so case and surrounding blanks make a
// value invalid.
constexpr std::string_view THEMES[] = {"acik", "koyu", "sistem"};
// What trimmed strips from both ends; other whitespace, such as a non-breaking space, stays.
constexpr std::string_view BLANKS = " \t\r\n";

// A 400 answer: the message, and what is wrong with each field named.
class InvalidRequest : public std::exception {
 public:
  InvalidRequest(const char* message, ordered_json fields) : message_(message), fields_(std::move(fields)) {}
  const char* what() const noexcept override { return message_; }
  const ordered_json& fields() const noexcept { return fields_; }

 private:
  // Held as a pointer, not copied; every throw in this file passes one of the header's string
  // constants.
  const char* message_;
  ordered_json fields_;
};

Response reply(int status, const ordered_json& body) {
  return webapp::http::json_response(status, webapp::json_writer::write(body, {.ascii_only = false}));
}

Response error(int status, std::string_view code, std::string_view message,
               ordered_json fields = ordered_json::object()) {
  ordered_json body;
  body["code"] = code;
  body["message"] = message;
  body["fields"] = std::move(fields);
  return reply(status, body);
}

// Maps each Refusal to its status and code; a wrong secret is the only one that gets 401.
Response refused(const Refused& refusal) {
  switch (refusal.refusal()) {
    case Refusal::already_set_up:
      return error(409, "kurulum_tamam", refusal.what());
    case Refusal::not_set_up:
      return error(409, "kurulum_yok", refusal.what());
    case Refusal::wrong_secret:
      return error(401, "yanlis_sir", refusal.what());
    case Refusal::state_lost:
      return error(409, "guvenlik_dosyasi_yok", refusal.what());
  }
  // Reached only with a value outside the four cases, since the switch has no default; it gets a
  // generic 409.
  return error(409, "reddedildi", refusal.what());
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Collects what is wrong with a body's members; the first complaint about a member stands.
class Fields {
 public:
  explicit Fields(const Request& request) {
    // Parsed without exceptions, so malformed JSON becomes a discarded value; it and a non-object
    // body such as an array get the same 400 with no fields named.
    body_ = json::parse(request.body, nullptr, false);
    if (body_.is_discarded() || !body_.is_object())
      throw InvalidRequest(BODY_NOT_OBJECT_MESSAGE, ordered_json::object());
  }

  // Absent when the member is missing, or (noted) not a text.
  std::optional<std::string> text(const char* name) {
    const auto member = body_.find(name);
    if (member == body_.end()) return std::nullopt;
    // A present member of another type, null included, is noted as not text; because add keeps the
    // first note, required_text's later "required" does not replace it.
    if (!member->is_string()) {
      add(name, FIELD_NOT_TEXT_MESSAGE);
      return std::nullopt;
    }
    return member->get<std::string>();
  }

  std::string required_text(const char* name) {
    std::optional<std::string> value = text(name);
    if (!value) add(name, FIELD_REQUIRED_MESSAGE);
    // Gives "" so the caller can go on checking other members; the value means nothing until
    // check() has passed.
    return value.value_or("");
  }

  void add(const char* name, const char* message) {
    // The first note wins: a missing "parola" is noted as required, and the too-short note that
    // check_new_password then adds for its "" is dropped.
    if (!errors_.contains(name)) errors_[name] = message;
  }

  void check() const {
    // Throws every collected note at once, so one 400 names all the bad members.
    if (!errors_.empty()) throw InvalidRequest(INVALID_FIELDS_MESSAGE, errors_);
  }

 private:
  json body_;
  ordered_json errors_ = ordered_json::object();
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string::npos) return "";
  // For "  Ali \n", first is 2 and the last non-blank is 4, giving a length of 3 and "Ali".
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Characters, not bytes: "şifre123" is eight. The JSON reader has already refused bad UTF-8.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // Counts each byte that is not a continuation byte (10xxxxxx), so a multi-byte sequence counts
  // once: "ş" is two bytes and one character.
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

void check_new_password(Fields& fields, const char* name, const std::string& password) {
  // Only a lower bound is checked; there is no upper limit.
  if (characters(password) < MIN_PASSWORD_CHARACTERS) fields.add(name, PASSWORD_TOO_SHORT_MESSAGE);
}

// Answers a refusal or a bad request as such; anything else is the router's 500.
RouteHandler answering(std::function<Response(const Request&)> handler) {
  // Route params are ignored; no handler here reads them.
  return [handler = std::move(handler)](const Request& request, const Params&) {
    try {
      return handler(request);
    } catch (const InvalidRequest& invalid) {
      return error(400, INVALID_CODE, invalid.what(), invalid.fields());
    } catch (const Refused& refusal) {
      return refused(refusal);
    }
  };
}

RouteHandler guarded(std::shared_ptr<security::Security> security,
                     std::function<Response(const Request&)> handler) {
  return [security, inner = answering(std::move(handler))](const Request& request, const Params& params) {
    // Checked before the body is parsed, so a locked application answers 423 even to a malformed
    // body.
    if (security->is_locked()) return error(423, LOCKED_CODE, LOCKED_MESSAGE);
    return inner(request, params);
  };
}

struct SchoolSettings {
  std::optional<std::string> name;
  std::string theme;
};

SchoolSettings read_settings() {
  webapp::database::Statement query(webapp::database::connection(),
                                    "SELECT okul_adi, tema FROM okul_schoolconfig ORDER BY id LIMIT 1");
  SchoolSettings settings;
  // With no row, okul_adi stays absent (null in the reply) and the theme is "".
  if (query.step()) {
    if (!query.is_null(0)) settings.name = query.text(0);
    settings.theme = query.text(1);
  }
  return settings;
}

Response settings_reply(const SchoolSettings& settings) {
  ordered_json body;
  body["okul_adi"] = text_or_null(settings.name);
  body["tema"] = settings.theme;
  return reply(200, body);
}

Response status(const Context& context) {
  const SchoolSettings settings = read_settings();
  const bool set_up = context.security->is_set_up();
  ordered_json body;
  body["kurulum_tamam"] = set_up;
  // Before set-up there is nothing to lock, so the status says false whatever is_open reports.
  body["kilitli"] = set_up && !context.security->is_open();
  body["okul_adi"] = text_or_null(settings.name);
  body["surum"] = text_or_null(context.version);
  body["tema"] = settings.theme;
  return reply(200, body);
}

Response set_up(const Context& context, const Request& request) {
  Fields fields(request);
  // The name is trimmed before it is checked, so "   " is refused as empty; the password is not
  // trimmed, and its blanks count toward the eight characters.
  const std::string name = trimmed(fields.required_text("okul_adi"));
  const std::string password = fields.required_text("parola");
  if (name.empty()) fields.add("okul_adi", SCHOOL_NAME_EMPTY_MESSAGE);
  check_new_password(fields, "parola", password);
  fields.check();
  ordered_json body;
  // The only reply in this file that carries the recovery key.
  body["kurtarma_anahtari"] = context.security->set_up(name, password);
  return reply(201, body);
}

Response unlocked(const std::optional<std::string>& warning) {
  ordered_json body;
  body["kilitli"] = false;
  body["uyari"] = text_or_null(warning);
  return reply(200, body);
}

Response unlock(const Context& context, const Request& request) {
  Fields fields(request);
  std::optional<std::string> password = fields.text("parola");
  std::optional<std::string> typed_key = fields.text("kurtarma_anahtari");
  fields.check();
  // An empty password or a blank-only key counts as not given, so a client may send both members
  // and fill just one.
  if (password && password->empty()) password.reset();
  if (typed_key && trimmed(*typed_key).empty()) typed_key.reset();
  if (!password && !typed_key) {
    // Noted under "parola" alone, though either secret would do.
    fields.add("parola", SECRET_REQUIRED_MESSAGE);
    fields.check();
  }
  // The password is tried first; only a wrong-secret refusal with a key also given falls through
  // to the key, and every other refusal is rethrown.
  if (password) {
    try {
      return unlocked(context.security->unlock(Slot::password, *password));
    } catch (const Refused& refusal) {
      // Either secret may open the lock when both are given.
      if (refusal.refusal() != Refusal::wrong_secret || !typed_key) throw;
    }
  }
  // Reached only with typed_key set: either no password was given, or it was wrong and a key was
  // given.
  const std::optional<std::string> canonical = recovery_key::parse(*typed_key);
  if (!canonical) {
    fields.add("kurtarma_anahtari", RECOVERY_KEY_MALFORMED_MESSAGE);
    // check() throws here, so canonical is never read empty below.
    fields.check();
  }
  return unlocked(context.security->unlock(Slot::recovery_key, *canonical));
}

Response lock(const Context& context) {
  context.security->lock();
  ordered_json body;
  // Reports what the security object says after locking rather than assuming true.
  body["kilitli"] = context.security->is_locked();
  return reply(200, body);
}

Response change_password(const Context& context, const Request& request) {
  Fields fields(request);
  const std::string current = fields.required_text("mevcut");
  const std::string password = fields.required_text("yeni_parola");
  check_new_password(fields, "yeni_parola", password);
  fields.check();
  ordered_json body;
  // The optional warning from change_password becomes "uyari", null when there is none.
  body["uyari"] = text_or_null(context.security->change_password(current, password));
  return reply(200, body);
}

Response list_backups(const Context& context) {
  ordered_json list = ordered_json::array();
  for (const auto& entry : backup_files::list(context.paths().backup_dir)) {
    ordered_json item;
    item["ad"] = entry.name;
    item["tarih"] = file_stamp::display_stamp(entry.modified);
    // The file size in bytes, as backup_files read it.
    item["boyut"] = entry.size;
    item["sifreli"] = entry.sealed;
    list.push_back(std::move(item));
  }
  return reply(200, list);
}

Response take_backup(const Context& context) {
  const security::Paths paths = context.paths();
  const auto taken = backup_files::take_manual(paths.db_path, paths.backup_dir, file_stamp::now(context.now));
  // take_manual gives nothing when the backup had to be sealed and could not be.
  if (!taken) return error(503, BACKUP_SKIPPED_CODE, BACKUP_SKIPPED_MESSAGE);
  const std::u8string name = taken->filename().u8string();
  ordered_json body;
  // The filename's UTF-8 bytes are copied unchanged into a std::string for the JSON writer.
  body["ad"] = std::string(name.begin(), name.end());
  return reply(201, body);
}

Response change_settings(const Request& request) {
  Fields fields(request);
  std::optional<std::string> name = fields.text("okul_adi");
  const std::optional<std::string> theme = fields.text("tema");
  // Only members that are present change; the name is stored trimmed.
  if (name) {
    name = trimmed(*name);
    if (name->empty()) fields.add("okul_adi", SCHOOL_NAME_EMPTY_MESSAGE);
  }
  if (theme && std::find(std::begin(THEMES), std::end(THEMES), *theme) == std::end(THEMES)) {
    fields.add("tema", THEME_INVALID_MESSAGE);
  }
  // Both members are checked before anything is written, so a bad theme leaves the name unchanged
  // too.
  fields.check();
  auto& connection = webapp::database::connection();
  if (name) {
    // Only the row with id 1 is written; if there is no such row, nothing changes and the reply
    // shows what read_settings finds.
    webapp::database::Statement update(connection, "UPDATE okul_schoolconfig SET okul_adi = ?1 WHERE id = 1");
    update.bind(1, *name).step();
  }
  if (theme) {
    webapp::database::Statement update(connection, "UPDATE okul_schoolconfig SET tema = ?1 WHERE id = 1");
    update.bind(1, *theme).step();
  }
  // The reply reads back what is stored instead of echoing the request.
  return settings_reply(read_settings());
}

}  // namespace

// Each lambda copies the context, so the shared security pointer and the paths function live as
// long as the router keeps the handler.
void add_routes(webapp::router::Router& router, const Context& context) {
  const auto& security = context.security;
  router.add("GET", STATUS_PATH, answering([context](const Request&) { return status(context); }));
  router.add("POST", SETUP_PATH,
             answering([context](const Request& request) { return set_up(context, request); }));
  router.add("POST", UNLOCK_PATH,
             answering([context](const Request& request) { return unlock(context, request); }));
  router.add("POST", LOCK_PATH, guarded(security, [context](const Request&) { return lock(context); }));
  router.add("POST", PASSWORD_PATH, guarded(security, [context](const Request& request) {
               return change_password(context, request);
             }));
  router.add("GET", BACKUPS_PATH,
             guarded(security, [context](const Request&) { return list_backups(context); }));
  router.add("POST", BACKUPS_PATH,
             guarded(security, [context](const Request&) { return take_backup(context); }));
  router.add("GET", SETTINGS_PATH,
             guarded(security, [](const Request&) { return settings_reply(read_settings()); }));
  router.add("PUT", SETTINGS_PATH,
             guarded(security, [](const Request& request) { return change_settings(request); }));
}

}  // namespace backend::api
