// Signatures that Debian's minisign tool made on the host before the Wine run verify here, and the
// signer of the other Windows tests writes exactly what the tool wrote: Ed25519 is deterministic,
// so the same key, file and trusted comment give the same signature file.

#include <gtest/gtest.h>

#include "support/release_files.hpp"

using namespace murla::update;
using murla::update::test::Keypair;
using murla::update::test::slurp;

TEST(MinisignTool, ItsSignaturesVerifyAndTheTestSignerWritesTheSame) {
  const auto dir = test::minisign_keys_dir();
  if (dir.empty()) GTEST_SKIP() << "no minisign keys: scripts/test.sh makes them on the host for the Wine run";
  const Keypair release = Keypair::make({}, "release");
  const Keypair other = Keypair::make({}, "other");
  auto key = PublicKey::from_file_text(slurp(release.public_file));
  auto other_key = PublicKey::from_file_text(slurp(other.public_file));
  ASSERT_TRUE(key && other_key);
  const auto file = dir / "signed";
  const std::string data = slurp(file);
  ASSERT_FALSE(data.empty());

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string by_tool = slurp(dir / (legacy ? "signed.legacy.minisig" : "signed.minisig"));
    auto s = Signature::from_file_text(by_tool);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->prehashed, !legacy);
    EXPECT_EQ(s->trusted_comment, "timestamp:1700000000\tfile:signed");

    auto ok = verify(*key, *s, data);
    EXPECT_TRUE(ok) << ok.error().message;
    EXPECT_FALSE(verify(*other_key, *s, data));
    EXPECT_FALSE(verify(*key, *s, data.substr(1)));

    EXPECT_EQ(release.sign(file, legacy, "timestamp:1700000000\tfile:signed"), by_tool);
  }
}
