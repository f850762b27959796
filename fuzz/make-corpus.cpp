// Writes the seed corpora of the fuzz targets: make-corpus <directory> fills <directory>/<target>/.
// Containers, key files and stamps come from the program's own writers, so that the targets start
// from inputs that pass every check.
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "backend/src/security_state.hpp"
#include "desktop/backup_crypto.hpp"
#include "desktop/version.hpp"
#include "fuzz_support.hpp"
#include "hosted_support.hpp"

namespace bc = desktop::backup_crypto;
namespace fs = std::filesystem;
using fuzz_support::DATA_KEY;

namespace {

// Owns one target's seed directory under the root. Constructing it deletes and recreates that
// directory, so seeds from an earlier run never mix with the new ones.
class Corpus {
 public:
  Corpus(fs::path root, const std::string& target) : dir_(std::move(root) / target) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void add(const std::string& name, std::string_view content) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Checked after the write, so a failure to open or to write stops the whole run through main's
    // catch, with the file's path in the message.
    if (!out) throw std::runtime_error("yazılamadı: " + (dir_ / name).string());
  }
  void add(const std::string& name, const bc::Bytes& content) {
    // Passes the same bytes on as characters, so container output goes in unchanged.
    add(name, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  }

 private:
  fs::path dir_;
};

// Reads a written file back byte for byte, so the seed is exactly what the program's writer
// produced.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bc::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Fills a key with first, first + 1 and so on, wrapping modulo 256: counting_key(0xa0) begins
// 0xa0, 0xa1, 0xa2. A different first byte gives each seed its own fixed ephemeral key.
bc::KeyBytes counting_key(std::uint8_t first) {
  bc::KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Serves both as the header sealed into containers and as a security-state seed, so the two
// targets start from the same text.
const std::string kUsableState = R"({"kdf": {"ad": "scrypt", "n": 16384}, "parola": {"salt": "c2FsdA==", )"
                                 R"("sarmal": "eA=="}, "kurtarma": {"salt": "dHV6", "sarmal": "eQ=="}})";
// The length-taking constructor keeps the NUL that ends the 16-byte signature; built from the
// literal alone, the string would stop before it.
const std::string kSqliteStart = std::string("SQLite format 3\0", 16) + "\x10\x00\x01\x01\x00\x40\x20\x20";

void containers(const fs::path& root, const std::string& target) {
  Corpus corpus(root, target);
  const bc::PublicKey own(bc::public_key_bytes(DATA_KEY));
  const bc::Bytes other_key = bytes("baska-bir-veri-anahtari");
  // other_key is a plain text string used as a different data key, which gives a second public key
  // to seal for.
  const bc::PublicKey other(bc::public_key_bytes(other_key));
  const bc::Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Seals with an explicit ephemeral private key and nonce instead of fresh ones, so the seeds
  // come from fixed inputs; only the plaintext, header, recipient and key byte vary between calls.
  const auto seal = [&](const std::string& plaintext, const std::string& header, const bc::PublicKey& to,
                        std::uint8_t ephemeral) {
    return bc::detail::encrypt_bytes_with(bytes(plaintext), to, bytes(header),
                                          bc::PrivateKey(counting_key(ephemeral)), nonce);
  };

  // The seed that the damaged variants below are cut from.
  const bc::Bytes sealed = seal(kSqliteStart + "ogrenci", kUsableState, own, 0xa0);
  corpus.add("sealed-with-state", sealed);
  corpus.add("sealed-empty-header", seal(kSqliteStart, "", own, 0x10));
  corpus.add("sealed-empty-plaintext", seal("", "", own, 0x20));
  corpus.add("sealed-one-byte-header", seal("x", "{", own, 0x30));
  corpus.add("sealed-for-another-key", seal(kSqliteStart, kUsableState, other, 0x40));

  // Each variant copies sealed and alters only the spot its name gives, so everything else stays
  // as the writer produced it; truncated grows by one zero byte after its first add.
  bc::Bytes truncated(sealed.begin(), sealed.begin() + 54);
  corpus.add("only-fixed-header", truncated);
  truncated.push_back(0);
  corpus.add("fixed-header-and-one-byte", truncated);
  bc::Bytes long_header = sealed;
  long_header[50] = 0x7f;
  corpus.add("header-length-past-end", long_header);
  bc::Bytes old_magic = sealed;
  old_magic[5] = 0x01;
  corpus.add("other-format-version", old_magic);
  bc::Bytes small_order = sealed;
  std::fill(small_order.begin() + 6, small_order.begin() + 38, 0);
  corpus.add("small-order-ephemeral-key", small_order);
  // Starts like a database but has no container around it.
  corpus.add("plain-sqlite", kSqliteStart + std::string(40, '\0'));
}

void key_files(const fs::path& root, const fs::path& scratch) {
  Corpus corpus(root, "load_public_key");
  // replace is set so the writer overwrites whatever key file the scratch directory already holds;
  // both seeds are read back from the same path.
  bc::ensure_public_config(scratch, DATA_KEY, {.replace = true});
  // Read before the second write replaces the file, so written keeps the own-key text for the
  // variants below.
  const std::string written = read_all(bc::config_path(scratch));
  corpus.add("own-key", written);
  bc::ensure_public_config(scratch, bytes("baska-bir-veri-anahtari"), {.replace = true});
  corpus.add("another-key", read_all(bc::config_path(scratch)));
  // Reparsed and dumped with two-space indentation: the same members with different whitespace.
  corpus.add("pretty-printed", nlohmann::json::parse(written).dump(2) + "\n");
  // Prefixes the UTF-8 byte-order mark to otherwise unchanged text.
  corpus.add("with-bom", "\xEF\xBB\xBF" + written);
  corpus.add("key-31-bytes", R"({"acik_anahtar": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="})");
  corpus.add("key-url-safe", R"({"acik_anahtar": "-_8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  corpus.add("key-trailing-bits", R"({"acik_anahtar": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9="})");
  corpus.add("key-a-number", R"({"surum": 1, "acik_anahtar": 5})");
  corpus.add("key-missing", R"({"surum": 1, "algoritma": "X25519+AES-256-GCM"})");
  corpus.add("top-level-array", R"([{"acik_anahtar": ""}])");
  corpus.add("empty", "");
}

void security_states(const fs::path& root) {
  Corpus corpus(root, "parse_security_state");
  corpus.add("both-wraps", kUsableState);
  corpus.add("only-kurtarma", R"({"kurtarma": {"salt": "a", "sarmal": "b"}})");
  corpus.add("broken-parola", R"({"parola": {"salt": ""}, "kurtarma": {"salt": "a", "sarmal": "b"}})");
  corpus.add("kdf-array", R"({"kdf": [], "parola": {"salt": "a", "sarmal": "b"}})");
  corpus.add("sarmal-number", R"({"parola": {"salt": "a", "sarmal": 5e300}})");
  corpus.add("escapes", R"({"parola": {"salt": "\u00e7\ud83d\ude00", "sarmal": "\"\\\/\b\f\n\r\t"}})");
  corpus.add("with-bom", "\xEF\xBB\xBF" + kUsableState);
  corpus.add("top-level-array", "[" + kUsableState + "]");
  corpus.add(
      "nested",
      R"({"kdf": {"a": [[{"b": [null, true, false, -1.5e-3]}]]}, "parola": {"salt": "a", "sarmal": "b"}})");
}

// The hosted application's own file, written for the fixed data key with Argon2id at its cheapest, and
// the same with one member changed at a time.
void hosted_security_states(const fs::path& root) {
  namespace state = backend::security_state;
  Corpus corpus(root, "read_security_state");
  const backend::secret::Key data_key(DATA_KEY);
  const std::string written = state::serialise(state::create(
      data_key, "fuzz parolası", "ABCDEFGHJKLMNPQRSTUVWXYZ2345", {.time_cost = 1, .memory_kib = 8, .parallelism = 1}));
  corpus.add("written", written);
  // ordered_json keeps the members in the order serialise wrote them, so each changed seed keeps
  // the written member order.
  const auto document = nlohmann::ordered_json::parse(written);
  const std::pair<const char*, std::function<void(nlohmann::ordered_json&)>> changes[] = {
      {"only-kurtarma", [](auto& d) { d.erase("parola"); }},
      {"short-salt", [](auto& d) { d["parola"]["salt"] = "c2FsdA=="; }},
      {"sarmal-cut", [](auto& d) { d["kurtarma"]["sarmal"] = "c2FybWFs"; }},
      {"kdf-heavy", [](auto& d) { d["kdf"]["bellek_kib"] = 1048576; }},
      {"kdf-lanes", [](auto& d) { d["kdf"]["paralellik"] = 4; }},
      {"kdf-negative", [](auto& d) { d["kdf"]["zaman"] = -1; }},
      {"kdf-float", [](auto& d) { d["kdf"]["surum"] = 19.0; }},
      {"surum-2", [](auto& d) { d["surum"] = 2; }},
      {"algorithm", [](auto& d) { d["kdf"]["algoritma"] = "argon2i"; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy per entry, so each change applies to the untouched document instead of piling
    // onto the previous ones.
    auto changed = document;
    change(changed);
    corpus.add(name, changed.dump());
  }
  corpus.add("pretty-printed", document.dump(2) + "\n");
}

void stamps(const fs::path& root, const fs::path& scratch) {
  Corpus corpus(root, "read_version_stamp");
  const auto stamp = scratch / "surum.json";
  const std::pair<const char*, const char*> written[] = {
      {"1.4.2", "linux"}, {"2.0.0-rc.1", "win32"}, {"  10.0 ", "linux"}, {"sürüm-ç", "darwin"}};
  int index = 0;
  for (const auto& [app_version, platform] : written) {
    desktop::version::write_version_stamp(stamp, app_version, {.platform = platform});
    // The same scratch file is rewritten on each pass and read straight back, so seed written-i
    // holds only the i-th stamp.
    corpus.add("written-" + std::to_string(index++), read_all(stamp));
  }
  corpus.add("number", R"({"app_version": 3.5, "written_at": 0})");
  corpus.add("array", R"({"app_version": [1, 2], "written_at": {"x": null}})");
  corpus.add("empty-like", R"({"app_version": false, "written_at": []})");
  corpus.add("blank", R"({"app_version": " \t", "written_at": "2024-01-01T00:00:00+03:00"})");
  corpus.add("with-bom",
             "\xEF\xBB\xBF"
             R"({"app_version": "1.0"})");
  corpus.add("top-level-string", R"("1.0.0")");
}

void version_pairs(const fs::path& root) {
  Corpus corpus(root, "version_key");
  const std::pair<std::string, std::string> pairs[] = {
      {"1.2.3", "1.2.3-rc.1"},
      {"1.10", "1.9"},
      {"2.0.0-alpha.1", "2.0.0-alpha.beta"},
      {"1.0.0-RC.1", "1.0.0-rc.1"},
      {" 3 ", "3.0.0.0"},
      {"1.2.3.4.5", "1.2.3.4"},
      {"01.2", "1.02"},
      {"99999999999999999999.1", "18446744073709551616.1"},
      {"1.0-1a", "1.0-1.a"},
      {"1..2", "1.0.2"},
      {"v1.2", "1.2"},
      {"1.2-", "1.2"},
      {"1.0-ç.ş", "1.0-Ç.z"},
  };
  int index = 0;
  // Pairs are taken by value because each string is padded: the shorter one gets trailing blanks
  // up to the longer one's width, so {"1.10", "1.9"} becomes "1.10" + "1.9 ", eight bytes that
  // split at four.
  for (auto [a, b] : pairs) {
    // The target splits its input in the middle; blanks around a version do not change its key.
    const std::size_t width = std::max(a.size(), b.size());
    a.resize(width, ' ');
    b.resize(width, ' ');
    corpus.add("pair-" + std::to_string(index++), a + b);
  }
}

void command_lines(const fs::path& root) {
  Corpus corpus(root, "command_line");
  const std::vector<std::vector<std::string>> lines = {
      {"--autotest"},
      {"--data-dir", "/tmp/deneme", "--autotest"},
      {"--d=-x", "--a"},
      {"--geri-yukle", "--evet"},
      {"--geri-yukle", "yedek.tsbak", "--parola", "-5", "--kurtarma-anahtari=ABCD-EFGH"},
      {"--parola", "-0.5", "--parola", "iki kelime"},
      {"-h"},
      {"--help=x"},
      {"--", "--autotest"},
      {"--evet=1"},
      {"-x", "konum"},
      {"--data-dir"},
  };
  int index = 0;
  for (const auto& args : lines) {
    std::string joined;
    // Joins the arguments with a NUL between them and none before the first: {"-x", "konum"}
    // becomes "-x", a NUL, then "konum".
    for (const auto& arg : args) joined += (joined.empty() ? "" : std::string(1, '\0')) + arg;
    corpus.add("args-" + std::to_string(index++), joined);
  }
}

// Requests of one connection: with the token in each of its carriers, without it, with a stale one,
// pipelined, chunked with a trailer, and a HEAD request.
void http_requests(const fs::path& root) {
  Corpus corpus(root, "http_request");
  const std::string token = hosted_support::TOKEN;
  const std::string status = "/api/v1/setup/status/";
  // Builds a request line, a Host field, the given fields (each ending in CRLF) and the blank line
  // that ends the head.
  const auto get = [](const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
  };
  const std::string set_up = R"({"okul_adi": "Deneme Lisesi", "parola": "fuzz parolası"})";
  corpus.add("header", get(status, "X-TS-Token: " + token + "\r\n"));
  corpus.add("query", get("/?t=" + token, ""));
  corpus.add("query-repeated", get(status + "?t=eski&t=" + token + "&x=%41+b", ""));
  corpus.add("cookie", get("/api/v1/ayarlar/", "Cookie: a=b; ts_oturum=" + token + "\r\n"));
  corpus.add("stale-cookie", get("/?t=" + token, "Cookie: ts_oturum=eski\r\n"));
  corpus.add("none", get(status, "Accept: application/json\r\n"));
  corpus.add("wrong-case", get(status, "x-ts-token: " + token.substr(0, 42) + "m\r\n"));
  // Content-Length counts the body's bytes, the multi-byte letters of the password included, since
  // std::string::size counts bytes.
  corpus.add("post", "POST /api/v1/setup/ HTTP/1.1\r\nHost: x\r\nX-TS-Token: " + token +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(set_up.size()) +
                         "\r\n\r\n" + set_up);
  // Chunk sizes are hexadecimal: 5 covers {"tem, and d (thirteen) covers the rest up to and
  // including the two trailing blanks; a chunk extension, the zero chunk and a trailer field
  // follow.
  corpus.add("chunked", "PUT /api/v1/ayarlar/ HTTP/1.1\r\nHost: x\r\nX-TS-Token: " + token +
                            "\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\n{\"tem\r\n" +
                            "d\r\na\": \"koyu\"}  \r\n0\r\nX-Sondaki: 1\r\n\r\n");
  // Four requests on one connection: the third is a HEAD asking to close, and a fourth still
  // follows it.
  corpus.add("pipelined", get(status, "") + get(status, "X-TS-Token: " + token + "\r\n") +
                              "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + get(status, ""));
  corpus.add("http-1.0", "GET /?t=" + token + " HTTP/1.0\r\n\r\n");
  corpus.add("forwarded", get(status, "Forwarded: for=1.2.3.4\r\nX-Forwarded-For: 1.2.3.4\r\n"));
  corpus.add("percent", get("/%2e%2e/api/v1/setup/status/?t=%5" + token.substr(1), ""));
}

// Calls for the API: "<route digit><body>" separated by NUL bytes, from a fresh start.
void api_bodies(const fs::path& root) {
  Corpus corpus(root, "api_bodies");
  const std::string password = hosted_support::PASSWORD;
  // The set-up call that most sequences below begin with; each part's first character is its route
  // digit.
  const std::string set_up = R"(0{"okul_adi": "Deneme Lisesi", "parola": ")" + password + R"("})";
  // The same NUL joining as the command-line seeds.
  const auto calls = [](std::initializer_list<std::string> parts) {
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : std::string(1, '\0')) + part;
    return joined;
  };
  corpus.add("set-up", calls({set_up, "8"}));
  corpus.add("lock-and-unlock", calls({set_up, "2", "1{\"parola\": \"" + password + "\"}", "6"}));
  corpus.add("recovery-key", calls({set_up, "2", R"(1{"parola": "yanlis", "kurtarma_anahtari": "abcd-efgh-jkmn-pqrs-tuvw-xyz2-3456"})"}));
  corpus.add("locked", calls({set_up, "2", "4", "5", "6", "7{}", "3{}"}));
  corpus.add("password", calls({set_up, "3{\"mevcut\": \"" + password + "\", \"yeni_parola\": \"şifre123\"}"}));
  corpus.add("settings", calls({R"(7{"okul_adi": "  Yeni Ad ", "tema": "koyu"})", "6"}));
  corpus.add("backups", calls({"5", "4", set_up, "5", "4"}));
  corpus.add("wrong-kinds", calls({R"(0{"okul_adi": 5, "parola": null})", "1[]", "3\"x\"", R"(7{"tema": "mavi"})"}));
  corpus.add("not-json", calls({"0{", "1", "7{\"okul_adi\": \"\\ud800\"}"}));
}

// Backups for the restore: the protected data directory's own database plain and sealed with its
// security file, sealed for another password or data key, and files that are no database.
void restore_backups(const fs::path& root, const fs::path& scratch) {
  namespace state = backend::security_state;
  Corpus corpus(root, "restore_backup");
  const fs::path data = scratch / "geri-yukleme";
  // Makes a protected data directory in scratch; its database and security file are the raw
  // material of the restore seeds.
  hosted_support::make_protected_data_dir(data);
  const std::string image = read_all(data / "db.sqlite3");
  const std::string header = read_all(data / bc::SECURITY_STATE_FILE_NAME);
  const bc::PublicKey own(bc::public_key_bytes(DATA_KEY));
  const bc::Bytes other_key = bytes("baska-bir-veri-anahtari");
  // A second state with another data key and password but the same recovery key, at
  // hosted_support::CHEAP_KDF.
  const std::string other_state = state::serialise(state::create(
      backend::secret::Key(counting_key(0x50)), "baska parola", hosted_support::RECOVERY_KEY,
      hosted_support::CHEAP_KDF));
  corpus.add("plain", image);
  corpus.add("sealed", bc::encrypt_bytes(bytes(image), own, bytes(header)));
  corpus.add("sealed-other-password", bc::encrypt_bytes(bytes(image), own, bytes(other_state)));
  corpus.add("sealed-other-key",
             bc::encrypt_bytes(bytes(image), bc::PublicKey(bc::public_key_bytes(other_key)), bytes(header)));
  // Sealed for the right key, but with no security header inside.
  corpus.add("sealed-no-header", bc::encrypt_bytes(bytes(image), own));
  corpus.add("sealed-not-a-database", bc::encrypt_bytes(bytes("merhaba"), own, bytes(header)));
  // The database image cut after 4196 bytes.
  corpus.add("plain-cut", image.substr(0, 4096 + 100));
  corpus.add("plain-text", "merhaba");
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the corpus root; otherwise it prints the usage and exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "kullanım: make-corpus <klasör>\n");
    return 2;
  }
  try {
    const fs::path root = argv[1];
    // Scratch space for writers that need a real file; the corpora themselves go only under root.
    const fuzz_support::ScratchDir scratch;
    // Both container targets get the same seeds, each in its own directory.
    containers(root, "decrypt_bytes");
    containers(root, "embedded_recovery_metadata");
    key_files(root, scratch.path());
    security_states(root);
    hosted_security_states(root);
    stamps(root, scratch.path());
    version_pairs(root);
    command_lines(root);
    http_requests(root);
    api_bodies(root);
    restore_backups(root, scratch.path());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make-corpus: %s\n", error.what());
    return 1;
  }
  return 0;
}
