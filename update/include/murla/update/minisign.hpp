#pragma once
// minisign keys and signatures. A public-key file is two lines: an untrusted comment and the
// Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature file is four: an
// untrusted comment, the Base64 of the algorithm ("Ed": the file itself is signed; "ED": its
// BLAKE2b-512 hash is), the key id and the 64-byte signature, then "trusted comment: " with its
// text, and the Base64 of the global signature over the signature and that text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "murla/update/error.hpp"

namespace murla::update {

// Strict standard Base64 (padding required); nothing when `text` is not Base64.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};

  // The contents of a public-key file (its second line is the key).
  static Result<PublicKey> from_file_text(std::string_view text);
  // The Base64 of a whole public-key file, the form the build setting holds.
  static Result<PublicKey> from_setting(std::string_view base64_of_file);
};

struct Signature {
  bool prehashed = false;  // "ED"
  KeyId id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  static Result<Signature> from_file_text(std::string_view text);
  // The Base64 of a whole signature file, the form the manifest holds.
  static Result<Signature> from_manifest(std::string_view base64_of_file);
};

// The key id as minisign prints it: the little-endian number in upper-case hex, without leading
// zeros.
std::string key_id_text(const KeyId& id);

// Checks that `signature` was made by `key` over `data`, and that its trusted comment is the one
// the key signed. Every failure is of kind Signature.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);
// The same for the bytes of a file; the prehashed form reads it in pieces.
Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

// Checks that `signature` was made by `key` and that its trusted comment, which the key signed,
// is exactly `comment`. Needs no data: a release's signature can be held to the release before its
// package is fetched.
Result<void> verify_comment(const PublicKey& key, const Signature& signature, std::string_view comment);

}  // namespace murla::update
