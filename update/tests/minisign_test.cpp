// Signatures made with minisign's keys must verify; another key's, other bytes' or an altered
// trusted comment must not. Under Wine the keys come from the host (support/release_files.hpp).

#include <gtest/gtest.h>

#include "support/release_files.hpp"
#include "temp_dir.hpp"

using namespace murla::update;
using murla::update::test::Keypair;
using murla::update::test::slurp;

namespace {

class Minisign : public ::testing::Test {
protected:
  // The keys come from the minisign tool, so the whole fixture is skipped where it has none.
  void SetUp() override {
    if (!murla::update::test::minisign_keys_available())
      GTEST_SKIP() << "no minisign keys: scripts/test.sh makes them on the host for the Wine run";
    // Two key pairs are made, the release key and another, so that a signature can be checked
    // against the wrong key. The package holds a NUL and high bytes, which is why its std::string
    // is built with an explicit length of 17.
    key = Keypair::make(dir.path(), "release");
    other = Keypair::make(dir.path(), "other");
    package = dir.file("package.tar.gz", std::string("package bytes \0\x01\xff", 17));
  }
  // The key and signature are decoded the way a manifest would carry them: the key from its base64
  // setting, and the signature from the base64 of the whole signature file text. Each decode
  // failure is returned before verify runs.
  Result<void> check(const std::string& signature_text, std::string_view data, const Keypair& against) {
    auto k = PublicKey::from_setting(against.setting());
    if (!k) return std::unexpected(k.error());
    auto s = Signature::from_manifest(base64_encode(signature_text));
    if (!s) return std::unexpected(s.error());
    return verify(*k, *s, data);
  }

  murla::test::TempDir dir;
  Keypair key;
  Keypair other;
  std::filesystem::path package;
};

}  // namespace

TEST_F(Minisign, PublicKeySettingIsTheBase64OfTheKeyFile) {
  const std::string setting = key.setting();
  // The file's length varies: minisign writes the key id without leading zeros.
  EXPECT_EQ(base64_decode(setting), std::optional<std::string>(slurp(key.public_file)));
  auto k = PublicKey::from_setting(setting);
  ASSERT_TRUE(k) << k.error().message;
  // minisign names the key id at the end of the file's comment.
  const std::string text = slurp(key.public_file);
  // The key file's first line ends with the id exactly as key_id_text prints it.
  EXPECT_EQ(text.substr(0, text.find('\n')), "untrusted comment: minisign public key " + key_id_text(k->id));
  // key_id_text reads the eight bytes from last to first as one hex number. The last byte, 0x0a,
  // therefore leads, and its leading zero is dropped, which leaves 15 digits.
  murla::update::KeyId small{0x58, 0xe5, 0x2a, 0x38, 0x03, 0xdf, 0xc6, 0x0a};
  EXPECT_EQ(key_id_text(small), "AC6DF03382AE558");
}

TEST_F(Minisign, PrehashedAndLegacySignaturesVerify) {
  const std::string bytes = slurp(package);
  // A legacy signature covers the bytes themselves, and any other covers a hash of them.
  // from_file_text records which in prehashed.
  for (bool legacy : {false, true}) {
    const std::string sig = key.sign(package, legacy);
    auto s = Signature::from_file_text(sig);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->prehashed, !legacy);
    auto ok = check(sig, bytes, key);
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error().message;
  }
}

TEST_F(Minisign, AnotherKeyOtherBytesOrAnAlteredCommentFail) {
  const std::string bytes = slurp(package);
  for (bool legacy : {false, true}) {
    const std::string sig = key.sign(package, legacy);

    auto wrong_key = check(sig, bytes, other);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().kind, ErrorKind::Signature);
    // A wrong key must be reported as another key, not just as a bad signature.
    EXPECT_NE(wrong_key.error().message.find("another key"), std::string::npos) << wrong_key.error().message;

    auto wrong_bytes = check(sig, bytes + "x", key);
    ASSERT_FALSE(wrong_bytes);
    EXPECT_EQ(wrong_bytes.error().kind, ErrorKind::Signature);

    std::string altered = sig;
    // "file:package" is 12 characters and "file:another" is the same length, so only the trusted
    // comment's text changes. The failure must name that comment.
    altered.replace(altered.find("file:package"), 12, "file:another");
    auto wrong_comment = check(altered, bytes, key);
    ASSERT_FALSE(wrong_comment);
    EXPECT_EQ(wrong_comment.error().kind, ErrorKind::Signature);
    EXPECT_NE(wrong_comment.error().message.find("trusted comment"), std::string::npos);
  }
  // The other key's own signature is good for the other key only.
  const std::string by_other = other.sign(package);
  EXPECT_TRUE(check(by_other, bytes, other));
  EXPECT_FALSE(check(by_other, bytes, key));
}

TEST_F(Minisign, UndecodableInputsHaveTheirOwnKinds) {
  const std::string sig = key.sign(package);
  // These lambdas call error() without checking the result first, so each input must fail.
  auto kind_of_setting = [](std::string_view setting) { return PublicKey::from_setting(setting).error().kind; };
  EXPECT_EQ(kind_of_setting("not base64!"), ErrorKind::Base64);
  // Valid base64 that is not a key file is a Signature error, not a Base64 one.
  EXPECT_EQ(kind_of_setting(base64_encode("one line only")), ErrorKind::Signature);

  auto kind_of_signature = [](std::string_view manifest_text) {
    return Signature::from_manifest(manifest_text).error().kind;
  };
  EXPECT_EQ(kind_of_signature("%%%%"), ErrorKind::Base64);
  // Bytes that decode but are not text get their own kind, SignatureText.
  EXPECT_EQ(kind_of_signature(base64_encode("\xff\xfe not text")), ErrorKind::SignatureText);
  // A comment line with no signature line after it is a Signature error.
  EXPECT_EQ(kind_of_signature(base64_encode("untrusted comment: x\n")), ErrorKind::Signature);

  // A signature line naming another algorithm.
  auto lines = sig;
  // The signature file's second line is the base64 signature. Its first decoded byte is
  // overwritten and the line re-encoded, so only the algorithm field differs.
  const auto start = lines.find('\n') + 1;
  auto raw = *base64_decode(lines.substr(start, lines.find('\n', start) - start));
  raw[0] = 'X';
  lines.replace(start, lines.find('\n', start) - start, base64_encode(raw));
  auto unknown = Signature::from_file_text(lines);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Signature);
  EXPECT_NE(unknown.error().message.find("algorithm"), std::string::npos);
}

TEST(Base64, StrictStandardForm) {
  // The lengths 0 to 6 cover every padding case, and the last string adds a NUL and a 0xff byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // Refused: missing padding, a trailing newline, padding mid-text, data after padding, a
  // non-canonical final character, the URL-safe alphabet, and padding alone.
  for (const char* bad : {"Zm9", "Zm9v\n", "Zm=v", "Zg==Zg==", "Zh==", "Zm9-", "===="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}
