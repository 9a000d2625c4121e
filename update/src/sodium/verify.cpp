// Signature checks on libsodium's Ed25519 and BLAKE2b.

#include <sodium.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "murla/core/error.hpp"
#include "murla/core/fs.hpp"
#include "murla/update/minisign.hpp"

namespace murla::update {

namespace {

// Holds the checks every verification starts with. libsodium is initialised once through a
// function-local static, so a failed start is reported on every later call. The signature's key id
// must then equal the key's, and a mismatch is reported with both ids.
Result<void> ready_for(const PublicKey& key, const Signature& signature) {
  static const int ready = sodium_init();
  if (ready < 0) return fail(ErrorKind::Signature, "the signature library could not start");
  if (key.id != signature.id)
    return fail(ErrorKind::Signature,
                fmt::format("the package was signed with another key (key id {}, expected {})",
                            key_id_text(signature.id), key_id_text(key.id)));
  return {};
}

// The global signature covers the signature and its trusted comment.
Result<void> verify_global(const PublicKey& key, const Signature& signature) {
  // The signed message is the 64 signature bytes followed directly by the trusted comment, with no
  // separator.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0)
    return fail(ErrorKind::Signature, "the signature's trusted comment does not match");
  return {};
}

Result<void> verify_message(const PublicKey& key, const Signature& signature, const unsigned char* message,
                            std::size_t length) {
  // A nonzero result from crypto_sign_verify_detached means the Ed25519 signature does not match
  // these bytes.
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0)
    return fail(ErrorKind::Signature, "the package's signature does not match");
  return {};
}

}  // namespace

// Both the package bytes and the global signature must pass; the data is checked first, and the
// first failure is returned.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (auto r = ready_for(key, signature); !r) return r;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (signature.prehashed) {
    // In the "ED" form the signed message is the 64-byte (crypto_generichash_BYTES_MAX) unkeyed
    // BLAKE2b hash of the data, not the data itself.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    if (auto r = verify_message(key, signature, hash, sizeof hash); !r) return r;
  } else if (auto r = verify_message(key, signature, bytes, data.size()); !r) {
    return r;
  }
  return verify_global(key, signature);
}

// Gives the same result as verify on the file's contents, but the prehashed form streams the file
// through BLAKE2b in 64 KiB blocks, so the whole package never has to sit in memory.
Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  if (!signature.prehashed) {
    // The legacy form signs the bytes themselves: they are checked whole.
    auto data = read_file(file);
    if (!data) return fail(ErrorKind::Io, fmt::format("cannot read {}: {}", file.string(), os_error_text(data.error())));
    return verify(key, signature, *data);
  }
  if (auto r = ready_for(key, signature); !r) return r;
  // The deleter closes the file on every return; on Windows the wide path is opened with _wfopen
  // so that non-ASCII names work.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
#ifdef _WIN32
      _wfopen(file.c_str(), L"rb"),
#else
      std::fopen(file.c_str(), "rb"),
#endif
      &std::fclose);
  if (!in) return fail(ErrorKind::Io, fmt::format("cannot read {}", file.string()));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;)
    crypto_generichash_update(&state, buffer.data(), n);
  // fread returning 0 ends the loop both at end of file and on error; ferror tells the two apart,
  // so a failed read is not taken for a short file.
  if (std::ferror(in.get())) return fail(ErrorKind::Io, fmt::format("cannot read {}", file.string()));
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  if (auto r = verify_message(key, signature, hash, sizeof hash); !r) return r;
  return verify_global(key, signature);
}

// Checks only the key id, the global signature and the trusted comment, never package bytes, so it
// can run before the package is fetched; the comment must match byte for byte.
Result<void> verify_comment(const PublicKey& key, const Signature& signature, std::string_view comment) {
  if (auto r = ready_for(key, signature); !r) return r;
  if (auto r = verify_global(key, signature); !r) return r;
  if (signature.trusted_comment != comment)
    return fail(ErrorKind::Signature, fmt::format("the package is signed for another release: \"{}\", expected \"{}\"",
                                                  signature.trusted_comment, comment));
  return {};
}

}  // namespace murla::update
