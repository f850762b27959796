/*
 * Tests the backup container and the files around it. A container is sealed to an X25519 public
 * key derived from the data key; as the offsets here pin it, it holds a 6-byte magic, a 32-byte
 * ephemeral public key, a 12-byte nonce, a 4-byte big-endian length L, L bytes of recovery header,
 * then ciphertext and a 16-byte tag. decrypt_bytes, decrypt_file (reading in pieces) and
 * embedded_recovery_metadata must give the same message for the same defect. Later groups cover
 * writing through a temporary file, the yedekleme.json public-key file and choosing which security
 * state becomes the recovery header.
 */
#include "desktop/backup_crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/base64.hpp"
#include "support/test_support.hpp"

using namespace desktop::backup_crypto;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The exact texts expected from BackupCryptoError::what(); the tests compare the whole string, so
// any change in wording shows up.
constexpr const char* kNotABackup = "Dosya geçerli bir Tirvan Durov yedeği değil.";
constexpr const char* kHeaderDamaged = "Yedek başlığı bozuk veya eksik.";
constexpr const char* kWrongKeyOrDamaged = "Yedek anahtarı yanlış veya dosyanın bütünlüğü bozulmuş.";
constexpr const char* kHeaderTooLarge = "Yedek kurtarma başlığı beklenenden büyük.";
constexpr const char* kKeyFileMissing =
    "Şifreli yedekleme anahtarı yok veya bozuk; önce uygulama parolasını kurup açın.";
constexpr const char* kKeyMismatch = "Yedekleme anahtarı bu veri anahtarıyla eşleşmiyor.";

// Reads pairs of hex digits into bytes; an odd trailing digit is ignored, and a digit that is not
// hex makes std::stoi throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex_of(ByteView bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Used only with 64 hex digits, which give the 32 key bytes.
KeyBytes key_of(std::string_view text) {
  const Bytes raw = hex(text);
  KeyBytes key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

// A container, its length field (bytes 50..53, big-endian) set to `length`.
Bytes with_length(Bytes container, std::uint32_t length) {
  // Byte i takes the shift 24 - 8i, high byte first: 0x00010203 becomes 00 01 02 03 at offsets
  // 50..53.
  for (int i = 0; i < 4; ++i) container[50 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return container;
}

// A container that the readers refuse, and the message they give.
struct RefusedContainer {
  const char* name;
  Bytes container;
  const char* message;
};

// Bytes first, first + 1, ... wrapping at 256: counting(32) is 00..1f and counting(32, 0xA0) is
// a0..bf.
Bytes counting(std::size_t size, std::uint8_t first = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Runs `action` and expects a BackupCryptoError with exactly `message`.
void expect_crypto_error(const std::function<void()>& action, const char* message) {
  try {
    action();
    // Reached only if the action returned; an exception of another type escapes and fails the
    // test.
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const BackupCryptoError& error) {
    EXPECT_STREQ(error.what(), message);
  }
}

// Runs `action` and expects OpenSSL's own error, not the user-facing kind.
void expect_openssl_error(const std::function<void()>& action) {
  try {
    action();
    ADD_FAILURE() << "no error";
  } catch (const BackupCryptoError& error) {
    ADD_FAILURE() << "BackupCryptoError: " << error.what();
  } catch (const OpenSslError& error) {
    // The message must name the failing derive call, so the test checks it came from the key
    // exchange.
    EXPECT_NE(std::string(error.what()).find("EVP_PKEY_derive"), std::string::npos) << error.what();
  }
}

// Two 32-byte data keys that differ in every byte.
const Bytes kDataKey = counting(32);
const Bytes kOtherDataKey = counting(32, 1);

// Sealing goes to the public key derived from a data key; opening takes the data key itself.
PublicKey recipient(ByteView data_key = kDataKey) { return PublicKey(public_key_bytes(data_key)); }

// The known-answer container: data key 00..1f, ephemeral private key a0..bf, nonce 10..1b.
constexpr std::string_view kKnownHeader = R"({"parola": {"salt": "c2FsdA==", "sarmal": "eA=="}})";
// The first 16 bytes of an SQLite file, NUL included, so the length is given to std::string; 23
// bytes with the suffix.
const std::string kKnownPlaintext = std::string("SQLite format 3\0", 16) + "ogrenci";
constexpr std::string_view kKnownPublicKey =
    "494ad5c36f34447cac0206beb2087ca0cb1101b83c67d262aa0150b5d5430037";
// The ciphertext is as long as the 23-byte plaintext; the tag follows it.
constexpr std::string_view kKnownContainer =
    "545342414b02"                                                      // magic
    "605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c"  // ephemeral public key
    "101112131415161718191a1b"                                          // nonce
    "00000032"                                                          // L = 50
    "7b227061726f6c61223a207b2273616c74223a20226332467364413d3d222c20"  // recovery header
    "227361726d616c223a202265413d3d227d7d"
    "e3ef50f10dc1652d0ed8c1b7a73b57597e8eb6a8d2d71b"  // ciphertext
    "d9d371a12aac7ff01b0fa67ae18beccc";               // tag

}  // namespace

// --- Known answers: the primitives and the container itself ---

TEST(KnownAnswer, X25519MatchesRfc7748Section61) {
  // Both parties must derive the same shared secret from their own private key and the other's
  // public key.
  const PrivateKey alice(key_of("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const PrivateKey bob(key_of("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(hex_of(alice.public_key().raw()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(bob.public_key().raw()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex_of(detail::exchange(alice, bob.public_key())), shared);
  EXPECT_EQ(hex_of(detail::exchange(bob, alice.public_key())), shared);
}

TEST(KnownAnswer, HkdfMatchesRfc5869TestCase3WithoutSaltOrInfo) {
  // Twenty-two bytes of 0x0b as key material, empty info and 42 output bytes.
  EXPECT_EQ(hex_of(detail::hkdf_sha256(Bytes(22, 0x0b), "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(KnownAnswer, BackupPublicKeyOfAFixedDataKeyNeverChanges) {
  // The key derived from a fixed data key is pinned, so a change in derivation breaks the test
  // rather than earlier backups.
  EXPECT_EQ(hex_of(public_key_bytes(kDataKey)), kKnownPublicKey);
  // private_key_from_data_key must give the private half of the same pair.
  EXPECT_EQ(private_key_from_data_key(kDataKey).public_key().raw(), public_key_bytes(kDataKey));
}

TEST(KnownAnswer, ContainerIsByteForByteTheStoredOneAndOpens) {
  // encrypt_bytes_with takes the ephemeral key and nonce as arguments, which makes the output
  // fixed and comparable to the stored hex.
  const Bytes container = detail::encrypt_bytes_with(
      bytes_of(kKnownPlaintext), recipient(), bytes_of(kKnownHeader),
      PrivateKey(key_of(hex_of(counting(32, 0xA0)))),
      Nonce{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b});
  EXPECT_EQ(hex_of(container), kKnownContainer);

  // The stored bytes must also open, which covers reading a container made elsewhere.
  const Bytes stored = hex(kKnownContainer);
  EXPECT_EQ(text_of(decrypt_bytes(stored, kDataKey)), kKnownPlaintext);
  EXPECT_EQ(text_of(embedded_recovery_metadata(stored)), kKnownHeader);
}

// --- Sealing and opening ---

TEST(Sealing, SamePlaintextTwiceGivesDifferentContainersThatBothOpen) {
  const Bytes plaintext = bytes_of("öğrenci listesi");
  const Bytes first = encrypt_bytes(plaintext, recipient(), bytes_of("{}"));
  const Bytes second = encrypt_bytes(plaintext, recipient(), bytes_of("{}"));
  // Bytes 6..37 are the ephemeral key and 38..49 the nonce: each seal must pick both afresh.
  EXPECT_NE(Bytes(first.begin() + 6, first.begin() + 38), Bytes(second.begin() + 6, second.begin() + 38));
  EXPECT_NE(Bytes(first.begin() + 38, first.begin() + 50), Bytes(second.begin() + 38, second.begin() + 50));
  EXPECT_EQ(decrypt_bytes(first, kDataKey), plaintext);
  EXPECT_EQ(decrypt_bytes(second, kDataKey), plaintext);
}

TEST(Sealing, LayoutLengthsForEmptyPartsAndHeaderLengthBigEndian) {
  const Bytes bare = encrypt_bytes({}, recipient());
  // 54 fixed bytes, no header, no ciphertext, 16 tag bytes: 70.
  ASSERT_EQ(bare.size(), 54u + 16u);
  EXPECT_EQ(Bytes(bare.begin(), bare.begin() + 6), Bytes(MAGIC.begin(), MAGIC.end()));
  // An absent header is written as length zero.
  EXPECT_EQ(Bytes(bare.begin() + 50, bare.begin() + 54), Bytes(4, 0));
  EXPECT_TRUE(embedded_recovery_metadata(bare).empty());
  EXPECT_TRUE(decrypt_bytes(bare, kDataKey).empty());

  // 0x010203 bytes of 'h', 66051 in all, so every byte of the length field except the top one is
  // non-zero.
  const Bytes header(0x010203, 'h');
  const Bytes with_header = encrypt_bytes(bytes_of("x"), recipient(), header);
  ASSERT_EQ(with_header.size(), 54u + header.size() + 1u + 16u);
  EXPECT_EQ(Bytes(with_header.begin() + 50, with_header.begin() + 54), (Bytes{0x00, 0x01, 0x02, 0x03}));
  EXPECT_EQ(embedded_recovery_metadata(with_header), header);
  EXPECT_EQ(decrypt_bytes(with_header, kDataKey), bytes_of("x"));
}

TEST(Sealing, RecoveryHeaderOfOneMillionBytesSealsAndOneMoreIsRefused) {
  // One million header bytes are accepted; one more is refused with kHeaderTooLarge before
  // anything is returned.
  const Bytes limit(1000000, '{');
  const Bytes container = encrypt_bytes(bytes_of("db"), recipient(), limit);
  EXPECT_EQ(embedded_recovery_metadata(container), limit);
  EXPECT_EQ(decrypt_bytes(container, kDataKey), bytes_of("db"));

  expect_crypto_error([] { encrypt_bytes(bytes_of("db"), recipient(), Bytes(1000001, '{')); },
                      kHeaderTooLarge);
}

TEST(Sealing, DataKeysOfAnyLengthSealAndOpen) {
  // Data keys from empty to 1000 bytes, each sealed to its own derived key and opened with itself.
  for (const std::size_t size : {0u, 1u, 16u, 32u, 64u, 1000u}) {
    SCOPED_TRACE(size);
    const Bytes data_key = counting(size, 7);
    const Bytes container = encrypt_bytes(bytes_of("veri"), recipient(data_key));
    EXPECT_EQ(decrypt_bytes(container, data_key), bytes_of("veri"));
  }
  // Even the empty key and a one-byte key must derive different public keys.
  EXPECT_NE(public_key_bytes(counting(0)), public_key_bytes(counting(1)));
  EXPECT_NE(public_key_bytes(kDataKey), public_key_bytes(kOtherDataKey));
}

TEST(Sealing, LargePlaintextRoundTrips) {
  // Five MiB; the i >> 12 term shifts the byte pattern every 4096 bytes, so repeated blocks
  // differ.
  Bytes plaintext(5 << 20);
  for (std::size_t i = 0; i < plaintext.size(); ++i)
    plaintext[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  EXPECT_EQ(decrypt_bytes(encrypt_bytes(plaintext, recipient()), kDataKey), plaintext);
}

TEST(Opening, WrongDataKeyGetsTheDamagedFileMessageWithTheCauseKept) {
  const Bytes container = encrypt_bytes(bytes_of("veri"), recipient());
  try {
    // A key that derives a different private key fails authentication and must get the
    // damaged-file message.
    decrypt_bytes(container, kOtherDataKey);
    FAIL() << "opened with the wrong key";
  } catch (const BackupCryptoError& error) {
    EXPECT_STREQ(error.what(), kWrongKeyOrDamaged);
    // The error keeps its cause and is both std::invalid_argument and a TracedError.
    EXPECT_TRUE(error.cause());
    EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&error), nullptr);
    EXPECT_NE(dynamic_cast<const desktop::errors::TracedError*>(&error), nullptr);
  }
}

TEST(Opening, StructuralDefectsGetTheirMessagesFromBothReaders) {
  // A real SQLite header padded to a 4096-byte page.
  Bytes sqlite = bytes_of(std::string("SQLite format 3\0", 16));
  sqlite.resize(4096, 0);
  Bytes magic_only(MAGIC.begin(), MAGIC.end());
  // The magic padded with zeros to 54 bytes, a fixed header with length zero and no tag: still
  // refused as not a backup, like 53 bytes.
  magic_only.resize(54, 0);
  Bytes older_version = encrypt_bytes(bytes_of("x"), recipient());
  // Offset 5 is the version byte; the expected containers carry a different value there.
  older_version[5] = 0x01;
  Bytes lower_case = encrypt_bytes(bytes_of("x"), recipient());
  lower_case[0] = 't';

  // Header "abc", plaintext "x": 54 + 3 + 1 + 16 = 74 bytes; the length field is rewritten below.
  const Bytes sealed = encrypt_bytes(bytes_of("x"), recipient(), bytes_of("abc"));
  // Header "abc" takes L = 3; the cases below set L to 20 and 21, which leave no bytes or a
  // missing byte after the header.
  ASSERT_EQ(sealed.size(), 74u);
  // With L = 20 the header ends exactly at byte 74 and nothing remains: that is header damage,
  // while a remainder of one byte or more goes on to authentication.
  const RefusedContainer cases[] = {
      {"empty", {}, kNotABackup},
      {"53 bytes", Bytes(magic_only.begin(), magic_only.end() - 1), kNotABackup},
      {"exactly 54 bytes with the magic", magic_only, kNotABackup},
      {"plain SQLite database", sqlite, kNotABackup},
      {"version byte 1", older_version, kNotABackup},
      {"lower-case magic", lower_case, kNotABackup},
      {"length reaches the end exactly", with_length(sealed, 20), kHeaderDamaged},
      {"length past the end", with_length(sealed, 21), kHeaderDamaged},
      {"largest length", with_length(sealed, 0xFFFFFFFF), kHeaderDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading the header alone and opening must refuse in the same words.
    expect_crypto_error([&] { embedded_recovery_metadata(c.container); }, c.message);
    expect_crypto_error([&] { decrypt_bytes(c.container, kDataKey); }, c.message);
  }
}

TEST(Opening, RemainderShorterThanATagPassesTheHeaderTestAndFailsAuthentication) {
  const Bytes sealed = encrypt_bytes(bytes_of("x"), recipient(), bytes_of("abc"));
  for (const std::uint32_t remainder : {1u, 2u, 15u, 16u}) {
    SCOPED_TRACE(remainder);
    // With the 74-byte container the lengths are 19, 18, 5 and 4, leaving 1, 2, 15 and 16 bytes
    // after the header.
    const std::uint32_t length = static_cast<std::uint32_t>(sealed.size()) - 54 - remainder;
    const Bytes container = with_length(sealed, length);
    // The header reader only checks that L fits, so it hands out the longer header.
    EXPECT_EQ(embedded_recovery_metadata(container).size(), length);
    // Opening takes the shortened remainder as ciphertext and tag and fails authentication, with
    // no separate message for too short.
    expect_crypto_error([&] { decrypt_bytes(container, kDataKey); }, kWrongKeyOrDamaged);
  }
}

TEST(Opening, TamperingWithEachRegionIsDetected) {
  // Header of 10 bytes at 54..63, ciphertext of 20 bytes at 64..83, tag at 84..99.
  const Bytes header = bytes_of("0123456789");
  const Bytes sealed = encrypt_bytes(bytes_of("abcdefghijklmnopqrst"), recipient(), header);
  // 54 + 10 header + 20 ciphertext + 16 tag = 100.
  ASSERT_EQ(sealed.size(), 100u);

  struct Case {
    const char* region;
    std::size_t offset;
    const char* message;
  };
  // Flipping the low bit of the high length byte makes L = 0x0100000A, past the end; flipping it
  // in the low byte makes L = 11, which still fits and fails authentication.
  const Case flips[] = {
      {"magic, first byte", 0, kNotABackup},
      {"magic, version byte", 5, kNotABackup},
      {"ephemeral key, first byte", 6, kWrongKeyOrDamaged},
      {"ephemeral key, last byte", 37, kWrongKeyOrDamaged},
      {"nonce, first byte", 38, kWrongKeyOrDamaged},
      {"nonce, last byte", 49, kWrongKeyOrDamaged},
      {"length, high byte", 50, kHeaderDamaged},
      {"length, low byte", 53, kWrongKeyOrDamaged},
      {"recovery header", 54, kWrongKeyOrDamaged},
      {"recovery header, last byte", 63, kWrongKeyOrDamaged},
      {"ciphertext", 64, kWrongKeyOrDamaged},
      {"ciphertext, last byte", 83, kWrongKeyOrDamaged},
      {"tag", 84, kWrongKeyOrDamaged},
      {"tag, last byte", 99, kWrongKeyOrDamaged},
  };
  for (const auto& c : flips) {
    SCOPED_TRACE(c.region);
    Bytes container = sealed;
    container[c.offset] ^= 0x01;
    expect_crypto_error([&] { decrypt_bytes(container, kDataKey); }, c.message);
  }

  Bytes changed_header = sealed;
  // The header is readable without the key: embedded_recovery_metadata returns the changed text as
  // it stands.
  changed_header[58] = 'X';
  EXPECT_EQ(text_of(embedded_recovery_metadata(changed_header)), "0123X56789");

  // One byte short and one byte over both move the tag and fail authentication.
  Bytes truncated(sealed.begin(), sealed.end() - 1);
  expect_crypto_error([&] { decrypt_bytes(truncated, kDataKey); }, kWrongKeyOrDamaged);
  Bytes extended = sealed;
  extended.push_back(0);
  expect_crypto_error([&] { decrypt_bytes(extended, kDataKey); }, kWrongKeyOrDamaged);
}

TEST(Opening, SmallOrderKeysFailWithOpenSslsOwnErrorWhenSealingAndOpening) {
  // u = 0 and u = 1 are points of small order: the shared secret would be all zeros.
  KeyBytes one{};
  one[0] = 1;
  for (const KeyBytes& small : {KeyBytes{}, one}) {
    SCOPED_TRACE(hex_of(small));
    // Sealing to such a key must fail in the key exchange.
    expect_openssl_error([&] { encrypt_bytes(bytes_of("x"), PublicKey(small)); });
    Bytes container = encrypt_bytes(bytes_of("x"), recipient());
    // The same keys put in place of the ephemeral key at offsets 6..37 of a good container.
    std::copy(small.begin(), small.end(), container.begin() + 6);
    // Opening must fail with OpenSSL's own error, not the damaged-file message.
    expect_openssl_error([&] { decrypt_bytes(container, kDataKey); });
  }
}

// --- Writing a sealed file ---

class SealedFile : public ::testing::Test {
 protected:
  // Each test gets a new directory, and the yedekler directory does not exist yet.
  TempDir dir;
  fs::path target = dir / "yedekler" / "gunluk-2024-05-01.tsbak";
  // The temporary file is the target's name with ".tmp" appended.
  fs::path temporary = dir / "yedekler" / "gunluk-2024-05-01.tsbak.tmp";
};

TEST_F(SealedFile, WritesIntoMissingDirectoriesAndReplacesTheOldFile) {
  // Writing creates the missing yedekler directory.
  encrypt_to_path(bytes_of("birinci"), target, recipient(), bytes_of("{}"));
  EXPECT_EQ(decrypt_bytes(bytes_of(read_file(target)), kDataKey), bytes_of("birinci"));
  EXPECT_FALSE(fs::exists(temporary));

  // A temporary file from an earlier, unfinished write; the next write must replace it and leave
  // none.
  write_file(temporary, "yarım kalmış yazım");
  encrypt_to_path(bytes_of("ikinci"), target, recipient());
  const Bytes container = bytes_of(read_file(target));
  EXPECT_EQ(decrypt_bytes(container, kDataKey), bytes_of("ikinci"));
  // Sealed without a header argument, the container has an empty recovery header.
  EXPECT_TRUE(embedded_recovery_metadata(container).empty());
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(SealedFile, RefusedSealingLeavesTheTargetAndNoTemporaryFile) {
  // One byte over the header limit: refused before the target is touched.
  const Bytes too_long(1000001, ' ');
  expect_crypto_error([&] { encrypt_to_path(bytes_of("db"), target, recipient(), too_long); },
                      kHeaderTooLarge);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(temporary));

  write_file(target, "önceki tam yedek");
  write_file(temporary, "artık");
  expect_crypto_error([&] { encrypt_to_path(bytes_of("db"), target, recipient(), too_long); },
                      kHeaderTooLarge);
  // A seal that fails inside OpenSSL likewise leaves the earlier target and removes the stray
  // temporary file.
  expect_openssl_error([&] { encrypt_to_path(bytes_of("db"), target, PublicKey(KeyBytes{})); });
  EXPECT_EQ(read_file(target), "önceki tam yedek");
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(SealedFile, FileSystemFailurePassesThroughAfterTheTemporaryIsRemoved) {
  // A non-empty directory stands at the target's path, so the final step cannot put the file
  // there.
  fs::create_directories(target / "icerik");
  // The filesystem error reaches the caller unchanged, not as a BackupCryptoError.
  EXPECT_THROW(encrypt_to_path(bytes_of("db"), target, recipient()), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(target / "icerik"));
  EXPECT_FALSE(fs::exists(temporary));

  // A regular file as the parent: the directories for the target cannot be made.
  write_file(dir / "dosya", "x");
  EXPECT_THROW(encrypt_to_path(bytes_of("db"), dir / "dosya" / "a.tsbak", recipient()), fs::filesystem_error);
}

TEST_F(SealedFile, ContainerSealedInOneProcessOpensInAnother) {
  // A separate test program; "open" reads the data key as hex on stdin, and "seal" reads the
  // plaintext on stdin.
  const std::string tool = std::string(TS_TEST_PROGRAMS_DIR) + "/backup_crypto_tool";
  const auto with_stdin = [](std::string text) {
    test_support::ProcessOptions options;
    options.stdin_text = std::move(text);
    return options;
  };
  // NUL and 0xff bytes in the plaintext, 18 bytes before the text, so the pipe must carry binary
  // as is.
  const std::string plaintext = std::string("SQLite format 3\0\x01\xff", 18) + "çocukların notları";

  // Sealed here, opened by the child with the data key.
  encrypt_to_path(bytes_of(plaintext), target, recipient(), bytes_of("{}"));
  auto opened = test_support::run_process({tool, "open", target.string()}, with_stdin(hex_of(kDataKey)));
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, plaintext);

  const auto refused =
      test_support::run_process({tool, "open", target.string()}, with_stdin(hex_of(kOtherDataKey)));
  // The child reports the wrong key with exit code 3 and the exact message on stderr.
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err, kWrongKeyOrDamaged);

  // Sealed by the child from the key file and security state written here, opened here.
  const fs::path data = dir / "veri";
  // The child finds the public key in this data directory's key file.
  ensure_public_config(data, kDataKey);
  // A minimal usable state: a kdf object and one complete wrap; the child must embed it as the
  // recovery header byte for byte.
  const std::string state = R"({"kdf": {}, "parola": {"salt": "cw==", "sarmal": "dw=="}})";
  write_file(data / "guvenlik.json", state);
  const fs::path child_target = dir / "cocuk.tsbak";
  const auto sealed =
      test_support::run_process({tool, "seal", data.string(), child_target.string()}, with_stdin(plaintext));
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const Bytes container = bytes_of(read_file(child_target));
  EXPECT_EQ(text_of(decrypt_bytes(container, kDataKey)), plaintext);
  EXPECT_EQ(text_of(embedded_recovery_metadata(container)), state);
}

// --- Sealing into a file and opening one in pieces ---

namespace {

// Everything decrypt_file hands out, in order.
Bytes opened_from_file(const fs::path& container, ByteView data_key = kDataKey) {
  // Concatenates the pieces decrypt_file hands to its callback, in order.
  Bytes out;
  decrypt_file(container, data_key, [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

// The message of the BackupCryptoError that `action` throws, or "" when it throws none.
std::string crypto_message(const std::function<void()>& action) {
  // Only BackupCryptoError is caught; other exceptions reach the test.
  try {
    action();
    return "";
  } catch (const BackupCryptoError& error) {
    return error.what();
  }
}

}  // namespace

TEST_F(SealedFile, StreamedContainersMatchTheInMemoryFormatAtEveryPieceEdge) {
  // The cipher hands out 64 KiB pieces and the file is read in 1 MiB ones; "{}" makes a 56-byte
  // header, so a plaintext of 1 MiB - 64 puts the tag's last 8 bytes into a second read piece.
  const std::size_t kib64 = 65536;
  const std::size_t mib = std::size_t{1} << 20;
  // mib - 72 makes a container of exactly 1 MiB; mib - 64 one of mib + 8, the tag's last 8 bytes
  // in the second read; mib - 56 puts the whole tag in the second read.
  const std::size_t sizes[] = {0,       1,         kib64 - 1, kib64, kib64 + 1, 2 * kib64,
                               mib - 72, mib - 64, mib - 56,  mib,   mib + 1,   3 * mib + 5};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes plaintext = counting(size, 7);
    encrypt_to_path(plaintext, target, recipient(), bytes_of("{}"));
    const Bytes container = bytes_of(read_file(target));
    // 54 fixed bytes, the 2-byte "{}" header, the ciphertext as long as the plaintext and the
    // 16-byte tag.
    ASSERT_EQ(container.size(), 54 + 2 + size + 16);
    EXPECT_EQ(decrypt_bytes(container, kDataKey), plaintext);
    EXPECT_EQ(text_of(embedded_recovery_metadata(target)), "{}");
    EXPECT_EQ(opened_from_file(target), plaintext);

    // And the other way: a container sealed in memory opens from its file.
    write_file(target, text_of(encrypt_bytes(plaintext, recipient(), bytes_of("{}"))));
    EXPECT_EQ(opened_from_file(target), plaintext);
  }
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(SealedFile, TheStoredKnownContainerOpensFromItsFile) {
  write_file(target, text_of(hex(kKnownContainer)));
  EXPECT_EQ(text_of(opened_from_file(target)), kKnownPlaintext);
  EXPECT_EQ(text_of(embedded_recovery_metadata(target)), kKnownHeader);
}

TEST_F(SealedFile, OpeningAFileFindsEveryDefectTheInMemoryReaderFinds) {
  // Three read pieces and a bit: the tag sits at the end of the last one.
  const Bytes plaintext = counting((std::size_t{3} << 20) + 100, 3);
  const Bytes sealed = encrypt_bytes(plaintext, recipient(), bytes_of("abc"));
  const std::size_t header_end = 54 + 3;
  const auto changed = [&](std::size_t offset) {
    Bytes out = sealed;
    out[offset] ^= 0x01;
    return out;
  };
  // Cut at 40 the fixed header is incomplete; cut at 57 nothing follows the header; cut at 55 the
  // 3-byte header runs past the end; cut at 57 + 15 the remainder is shorter than a tag.
  const RefusedContainer cases[] = {
      {"empty", {}, kNotABackup},
      {"magic only", Bytes(MAGIC.begin(), MAGIC.end()), kNotABackup},
      {"cut inside the fixed header", Bytes(sealed.begin(), sealed.begin() + 40), kNotABackup},
      {"cut at the end of the header", Bytes(sealed.begin(), sealed.begin() + header_end), kHeaderDamaged},
      {"cut inside the recovery header", Bytes(sealed.begin(), sealed.begin() + 55), kHeaderDamaged},
      {"remainder shorter than a tag", Bytes(sealed.begin(), sealed.begin() + header_end + 15),
       kWrongKeyOrDamaged},
      {"truncated by one byte", Bytes(sealed.begin(), sealed.end() - 1), kWrongKeyOrDamaged},
      {"cut at a read piece", Bytes(sealed.begin(), sealed.begin() + (std::size_t{1} << 20)), kWrongKeyOrDamaged},
      {"one byte more", [&] { Bytes out = sealed; out.push_back(0); return out; }(), kWrongKeyOrDamaged},
      {"recovery header changed", changed(55), kWrongKeyOrDamaged},
      {"first ciphertext byte changed", changed(header_end), kWrongKeyOrDamaged},
      {"ciphertext changed in the last piece", changed(sealed.size() - 17), kWrongKeyOrDamaged},
      {"tag's last byte changed", changed(sealed.size() - 1), kWrongKeyOrDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, text_of(c.container));
    // The file reader and the in-memory reader must give the same message for each defect.
    EXPECT_EQ(crypto_message([&] { opened_from_file(target); }), c.message);
    EXPECT_EQ(crypto_message([&] { decrypt_bytes(c.container, kDataKey); }), c.message);
  }
  write_file(target, text_of(sealed));
  // A wrong key fails authentication only at the end of the file.
  EXPECT_EQ(crypto_message([&] { opened_from_file(target, kOtherDataKey); }), kWrongKeyOrDamaged);
  // A missing file is a filesystem error, not a damaged backup.
  EXPECT_THROW(opened_from_file(dir / "yok.tsbak"), fs::filesystem_error);
}

// --- The backup key file ---

class KeyFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir / "veri";
  fs::path key_file = dir / "veri" / "yedekleme.json";

  // The exact single line ensure_public_config writes, the key in standard, padded Base64.
  static std::string serialised(ByteView data_key) {
    return R"({"surum": 1, "algoritma": "X25519+AES-256-GCM", "acik_anahtar": ")" +
           desktop::base64::encode(public_key_bytes(data_key)) + R"("})";
  }
};

TEST_F(KeyFile, PathIsYedeklemeJsonInTheDataDirectory) { EXPECT_EQ(config_path(data), key_file); }

TEST_F(KeyFile, FirstCallWritesTheExactLineAndLaterCallsWriteNothing) {
  // The path of the key file comes back whether it was written now or already there.
  EXPECT_EQ(ensure_public_config(data, kDataKey), key_file);
  const std::string written = read_file(key_file);
  EXPECT_EQ(written, serialised(kDataKey));
  // The expected Base64 is pinned so a change in key derivation or encoding shows here.
  EXPECT_EQ(written, std::string(R"({"surum": 1, "algoritma": "X25519+AES-256-GCM", "acik_anahtar": ")") +
                         "SUrVw280RHysAga+sgh8oMsRAbg8Z9JiqgFQtdVDADc=\"}");
  EXPECT_EQ(load_public_key(data).raw(), public_key_bytes(kDataKey));
  EXPECT_TRUE(can_encrypt(data));

  // Other "surum" and "algoritma" values are not examined, and the file is not rewritten.
  const std::string edited = R"({"surum": 7, "algoritma": "baska", "acik_anahtar": ")" +
                             desktop::base64::encode(public_key_bytes(kDataKey)) + "\", \"ek\": [1]}\n";
  // Same key, other values and an extra member: the call must leave the file as it is.
  write_file(key_file, edited);
  EXPECT_EQ(ensure_public_config(data, kDataKey), key_file);
  EXPECT_EQ(read_file(key_file), edited);
  EXPECT_EQ(load_public_key(data).raw(), public_key_bytes(kDataKey));
}

TEST_F(KeyFile, KeyOfAnotherDataKeyIsRefusedUnlessReplaceIsAsked) {
  // A key file made for another data key.
  ensure_public_config(data, kOtherDataKey);
  const std::string before = read_file(key_file);
  // Refused, and the file keeps its bytes.
  expect_crypto_error([&] { ensure_public_config(data, kDataKey); }, kKeyMismatch);
  EXPECT_EQ(read_file(key_file), before);

  // With replace the file is rewritten for the given key and no temporary remains.
  EXPECT_EQ(ensure_public_config(data, kDataKey, {.replace = true}), key_file);
  EXPECT_EQ(read_file(key_file), serialised(kDataKey));
  EXPECT_FALSE(fs::exists(data / "yedekleme.json.tmp"));
}

TEST_F(KeyFile, LeftoverTemporaryIsClearedByTheNextWrite) {
  // A half-written temporary from an earlier run.
  write_file(data / "yedekleme.json.tmp", "{\"yarim");
  ensure_public_config(data, kDataKey);
  EXPECT_EQ(read_file(key_file), serialised(kDataKey));
  EXPECT_FALSE(fs::exists(data / "yedekleme.json.tmp"));
}

TEST_F(KeyFile, EveryDefectGetsTheOneMessageAndADamagedFileIsLeftAlone) {
  const std::string good = desktop::base64::encode(public_key_bytes(kDataKey));
  const auto with_key = [](const std::string& text) { return "{\"acik_anahtar\": \"" + text + "\"}"; };
  struct Case {
    const char* name;
    std::string content;
  };
  // Among the cases, "unpadded" has 43 characters, "31 bytes" and "33 bytes" decode to the wrong
  // length, and the URL-safe text is a 33-byte value.
  const Case cases[] = {
      {"empty file", ""},
      {"not JSON", "yedek anahtarı"},
      {"cut-off JSON", "{\"acik_anahtar\": \"" + good},
      {"byte-order mark", "\xEF\xBB\xBF" + with_key(good)},
      {"not UTF-8", "{\"acik_anahtar\": \"" + good + "\", \"not\": \"g\xFCn\"}"},
      {"top level array", "[" + with_key(good) + "]"},
      {"top level string", "\"" + good + "\""},
      {"member missing", R"({"surum": 1, "algoritma": "X25519+AES-256-GCM"})"},
      {"member is a number", R"({"acik_anahtar": 5})"},
      {"member is null", R"({"acik_anahtar": null})"},
      {"member is an array", "{\"acik_anahtar\": [\"" + good + "\"]}"},
      {"line break inside", with_key(good.substr(0, 20) + "\\n" + good.substr(20))},
      {"trailing space", with_key(good + " ")},
      {"leading space", with_key(" " + good)},
      {"unpadded", with_key(good.substr(0, 43))},
      {"URL-safe alphabet", with_key(desktop::base64::encode_url_unpadded(counting(33)))},
      {"31 bytes", with_key(desktop::base64::encode(counting(31)))},
      {"33 bytes", with_key(desktop::base64::encode(counting(33)))},
      {"empty key", with_key("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(key_file, c.content);
    try {
      load_public_key(data);
      ADD_FAILURE() << "loaded";
    } catch (const BackupCryptoError& error) {
      EXPECT_STREQ(error.what(), kKeyFileMissing);
      // The user-facing message hides the cause, which the error still carries.
      EXPECT_TRUE(error.cause());
    }
    EXPECT_FALSE(can_encrypt(data));
    // Without replace a damaged file blocks the write with the same message and stays as it was.
    expect_crypto_error([&] { ensure_public_config(data, kDataKey); }, kKeyFileMissing);
    EXPECT_EQ(read_file(key_file), c.content);
  }

  // replace rewrites even a damaged file, after which sealing is possible again.
  ensure_public_config(data, kDataKey, {.replace = true});
  EXPECT_TRUE(can_encrypt(data));
}

TEST_F(KeyFile, MissingOrUnreadableFileCannotEncrypt) {
  expect_crypto_error([&] { load_public_key(data); }, kKeyFileMissing);
  EXPECT_FALSE(can_encrypt(data));
  // A directory at the key file's path reads as a missing key file.
  fs::create_directories(key_file);
  expect_crypto_error([&] { load_public_key(data); }, kKeyFileMissing);
  EXPECT_FALSE(can_encrypt(data));
}

TEST_F(KeyFile, PrettyPrintedFileWithTheRightKeyLoadsAndSeals) {
  // Indentation, a spaced colon and a string "surum" are all accepted.
  write_file(key_file, "{\n  \"acik_anahtar\" : \"" + desktop::base64::encode(public_key_bytes(kDataKey)) +
                           "\",\n  \"surum\": \"bir\"\n}\n");
  const Bytes container = encrypt_bytes(bytes_of("db"), load_public_key(data));
  EXPECT_EQ(decrypt_bytes(container, kDataKey), bytes_of("db"));
}

// --- The security state ---

TEST(SecurityState, UsableNeedsAnObjectAnObjectKdfAndOneCompleteWrap) {
  struct Case {
    const char* name;
    const char* json;
    bool usable;
  };
  // Together the cases require a top-level object, "kdf" absent or an object, and at least one of
  // "parola" and "kurtarma" an object with non-empty string salt and sarmal.
  const Case cases[] = {
      {"both wraps",
       R"({"kdf": {"n": 1}, "parola": {"salt": "a", "sarmal": "b"}, "kurtarma": {"salt": "c", "sarmal": "d"}})",
       true},
      {"only parola", R"({"parola": {"salt": "a", "sarmal": "b"}})", true},
      {"only kurtarma", R"({"kurtarma": {"salt": "a", "sarmal": "b"}})", true},
      {"spaces count as content", R"({"parola": {"salt": " ", "sarmal": "  "}})", true},
      {"broken parola, good kurtarma",
       R"({"parola": {"salt": ""}, "kurtarma": {"salt": "a", "sarmal": "b"}})", true},
      {"empty kdf object", R"({"kdf": {}, "parola": {"salt": "a", "sarmal": "b"}})", true},
      {"kdf null", R"({"kdf": null, "parola": {"salt": "a", "sarmal": "b"}})", false},
      {"kdf array", R"({"kdf": [], "parola": {"salt": "a", "sarmal": "b"}})", false},
      {"kdf string", R"({"kdf": "argon2", "parola": {"salt": "a", "sarmal": "b"}})", false},
      {"salt empty", R"({"parola": {"salt": "", "sarmal": "b"}})", false},
      {"sarmal empty", R"({"parola": {"salt": "a", "sarmal": ""}})", false},
      {"sarmal a number", R"({"parola": {"salt": "a", "sarmal": 5}})", false},
      {"salt missing", R"({"kurtarma": {"sarmal": "b"}})", false},
      {"wrap is a string", R"({"parola": "a:b"})", false},
      {"wrap is null", R"({"parola": null, "kurtarma": null})", false},
      {"no wraps", R"({"kdf": {}})", false},
      {"empty object", "{}", false},
      {"top level array", R"([{"parola": {"salt": "a", "sarmal": "b"}}])", false},
      {"top level string", R"("guvenlik")", false},
      {"top level null", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check on parsed JSON and the parse from bytes must agree in every case.
    EXPECT_EQ(is_usable_security_state(nlohmann::json::parse(c.json)), c.usable);
    EXPECT_EQ(parse_security_state(bytes_of(c.json)).has_value(), c.usable);
  }
}

TEST(SecurityState, ParsingRefusesBytesThatAreNotCleanUtf8Json) {
  const std::string good = R"({"parola": {"salt": "a", "sarmal": "b"}})";
  const auto parsed = parse_security_state(bytes_of(good));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["parola"]["sarmal"], "b");

  // Refused: empty text, a byte-order mark, a lone 0xFC byte that is not UTF-8, a cut-off object,
  // trailing text and single-quoted JSON.
  const std::string refused[] = {
      "",
      "\xEF\xBB\xBF" + good,
      R"({"parola": {"salt": "g)"
      "\xFC"
      R"(n", "sarmal": "b"}})",
      good.substr(0, good.size() - 1),
      good + " x",
      "{'parola': {'salt': 'a', 'sarmal': 'b'}}",
  };
  for (const auto& raw : refused) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(parse_security_state(bytes_of(raw)));
  }
}

class SecurityFiles : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path current = dir / "guvenlik.json";
  // Deliberately not in nlohmann's own layout: the bytes must come back as read.
  std::string usable =
      "{ \"parola\":{\"salt\":\"s\",\"sarmal\":\"w\"},\n\t\"kurtarma\":{\"salt\":\"t\",\"sarmal\":\"v\"} }\n";
};

TEST_F(SecurityFiles, UsableHeaderIsTheCurrentFileExactlyAsRead) {
  write_file(current, usable);
  // The header is the file's bytes as read, not re-serialised.
  const auto header = usable_recovery_header(dir.path());
  ASSERT_TRUE(header);
  EXPECT_EQ(text_of(*header), usable);
}

TEST_F(SecurityFiles, UsableHeaderNeverFallsBackToAnArchive) {
  // An archive with usable content is ignored when there is no current file.
  write_file(dir / "guvenlik-arsiv-20240501-101500.json", usable);
  EXPECT_FALSE(usable_recovery_header(dir.path())) << "missing";
  // A broken current file also gives no header, with the archive still there.
  for (const std::string bad :
       {"", "{", "{}", "\xEF\xBB\xBF{\"parola\":{\"salt\":\"s\",\"sarmal\":\"w\"}}"}) {
    SCOPED_TRACE(bad);
    write_file(current, bad);
    EXPECT_FALSE(usable_recovery_header(dir.path()));
  }
  fs::remove(current);
  fs::create_directories(current);
  // A directory under the current file's name is no usable file.
  EXPECT_FALSE(usable_recovery_header(dir.path())) << "a directory of that name";
  EXPECT_FALSE(usable_recovery_header(dir / "yok")) << "no data directory";
}

TEST_F(SecurityFiles, RecoveryMetadataTakesTheCurrentFileEvenWhenMalformed) {
  write_file(dir / "guvenlik-arsiv-20240501-101500.json", usable);
  write_file(current, "{bozuk");
  // recovery_metadata returns the current file's bytes even when they are not valid JSON, passing
  // over the archive.
  EXPECT_EQ(text_of(recovery_metadata(dir.path())), "{bozuk");
}

TEST_F(SecurityFiles, RecoveryMetadataOtherwiseTakesTheArchiveWhoseNameSortsLast) {
  // Nothing to choose: an empty result rather than an error.
  EXPECT_TRUE(recovery_metadata(dir.path()).empty()) << "no candidate";
  EXPECT_TRUE(recovery_metadata(dir / "yok").empty()) << "no data directory";

  // The .json.bak file and guvenlik-arsivler.json do not match the archive pattern; of the two
  // that do, the larger stamp sorts last and wins.
  write_file(dir / "guvenlik-arsiv-20240501-101500.json", "mayis");
  write_file(dir / "guvenlik-arsiv-20240415-090000.json", "nisan");
  write_file(dir / "guvenlik-arsiv-20240601.json.bak", "kopya");
  write_file(dir / "guvenlik-arsivler.json", "baska");
  // With no current file to take, the archives decide.
  fs::create_directories(current);  // not a regular file: no current candidate
  EXPECT_EQ(text_of(recovery_metadata(dir.path(), {.platform = "linux"})), "mayis");
  EXPECT_EQ(text_of(recovery_metadata(dir.path(), {.platform = "win32"})), "mayis");
}

TEST_F(SecurityFiles, ArchiveNamesSortByCodePointOrWithoutCaseOnWindows) {
  // On Linux and macOS 'a' (0x61) sorts after 'B' (0x42); compared without case on Windows, B
  // comes after a.
  write_file(dir / "guvenlik-arsiv-a.json", "kucuk");
  write_file(dir / "guvenlik-arsiv-B.json", "buyuk");
  EXPECT_EQ(text_of(recovery_metadata(dir.path(), {.platform = "linux"})), "kucuk");
  EXPECT_EQ(text_of(recovery_metadata(dir.path(), {.platform = "darwin"})), "kucuk");
  EXPECT_EQ(text_of(recovery_metadata(dir.path(), {.platform = "win32"})), "buyuk");

  // Windows matches the pattern without regard to case as well.
  write_file(dir / "GUVENLIK-ARSIV-Z.JSON", "harf");
  // On Linux the upper-case name does not match the pattern; on Windows it does, and Z sorts last.
  EXPECT_EQ(text_of(recovery_metadata(dir.path(), {.platform = "linux"})), "kucuk");
  EXPECT_EQ(text_of(recovery_metadata(dir.path(), {.platform = "win32"})), "harf");
}

TEST_F(SecurityFiles, RecoveryMetadataPassesAReadFailureOfTheChosenArchive) {
  write_file(dir / "guvenlik-arsiv-1.json", "eski");
  // Larger than a recovery header may be: the reader refuses it.
  write_file(dir / "guvenlik-arsiv-2.json", std::string(MAX_RECOVERY_HEADER_BYTES + 1, ' '));
  EXPECT_THROW(recovery_metadata(dir.path()), fs::filesystem_error);
}
