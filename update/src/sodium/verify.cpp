// Signature checks on libsodium's Ed25519 and BLAKE2b.

#include <sodium.h>


#include "murla/update/minisign.hpp"

namespace murla::update {

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  static const int ready = sodium_init();
  if (ready < 0) return fail(ErrorKind::Signature, "the signature library could not start");
  if (key.id != signature.id)
    return fail(ErrorKind::Signature,
                fmt::format("the package was signed with another key (key id {}, expected {})",
                            key_id_text(signature.id), key_id_text(key.id)));

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int bad = 0;
  if (signature.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (bad != 0) return fail(ErrorKind::Signature, "the package's signature does not match");

  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0)
    return fail(ErrorKind::Signature, "the signature's trusted comment does not match");
  return {};
}

}  // namespace murla::update
