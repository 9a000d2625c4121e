/*
 * Reads minisign public-key and signature files into fixed-size byte arrays, on top of a strict
 * Base64 codec that accepts only one encoding for each byte string. Both parsers split the text
 * with lines_of and check each line's prefix. They then Base64-decode the key or signature line
 * and split the result into a two-byte algorithm tag, an eight-byte key id and the key or
 * signature bytes. from_setting and from_manifest take the whole file text as Base64, decode it
 * and pass it to from_file_text. key_id_text gives a key id the hexadecimal form used in error
 * messages.
 */
#include "murla/update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "murla/core/json.hpp"

namespace murla::update {

namespace {

// A character's index in this table is its six-bit value, so sextet and base64_encode share the
// one table.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// kUntrusted is matched as a prefix with no trailing space, while kTrusted includes the space, and
// its length is cut off to leave only the comment itself.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Returns the six-bit value of a Base64 character, or -1 for anything outside the alphabet,
// including '='.
int sextet(char c) {
  const auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// The file's lines without their line ends ("\n" or "\r\n"); a last line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For "a\r\nb\n" this gives "a" and "b"; an empty line in the middle stays as an empty entry,
  // and empty text gives no lines at all.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only one trailing '\r' is removed, so a line ending in "\r\r\n" keeps one '\r'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Copies exactly N bytes from the start of the view, so the view must hold at least N bytes; every
// caller here checks the decoded length before slicing.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

// The length must be a multiple of four, and '=' may appear only as the third or fourth character
// of the final group. Empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // For "AB=C" the '=' raises pad, and the 'C' that follows is refused here.
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = sextet(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Packs the four six-bit values into 24 bits, with the first character in the top bits.
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits below the last byte must be zero, so each text has one decoding.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    // For "QR==" the values 16 and 17 give n = 0x411000, whose low 16 bits 0x1000 are not zero, so
    // the text is refused; "QQ==" gives 0x400000 and decodes to the single byte 0x40.
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // One pad means the group encodes two bytes, two pads one byte.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Emits four characters for every three input bytes and pads the last group with '='. The single
// byte 0x41 gives n = 0x410000 and the text "QQ==", which base64_decode maps back.
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// Reads the id as a little-endian 64-bit number, so the last byte is the highest, and prints it in
// upper-case hex without leading zeros; an id whose first byte is 0x01 and whose other bytes are
// zero prints as "1".
std::string key_id_text(const KeyId& id) {
  std::uint64_t n = 0;
  for (auto it = id.rbegin(); it != id.rend(); ++it) n = (n << 8) | *it;
  return fmt::format("{:X}", n);
}

Result<PublicKey> PublicKey::from_file_text(std::string_view text) {
  const auto lines = lines_of(text);
  // A key file has exactly two lines: an untrusted comment and the Base64 key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail(ErrorKind::Signature, "the public key is not a minisign public-key file");
  auto raw = base64_decode(lines[1]);
  if (!raw) return fail(ErrorKind::Base64, "the public key's key line is not Base64");
  // 42 bytes: the algorithm tag, the eight-byte key id and the 32-byte Ed25519 public key, in that
  // order.
  if (raw->size() != 2 + 8 + 32) return fail(ErrorKind::Signature, "the public key has the wrong length");
  if (raw->substr(0, 2) != "Ed")
    return fail(ErrorKind::Signature, "the public key is not an Ed25519 minisign key");
  PublicKey k;
  copy_to(k.id, std::string_view(*raw).substr(2, 8));
  copy_to(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

Result<PublicKey> PublicKey::from_setting(std::string_view base64_of_file) {
  auto text = base64_decode(base64_of_file);
  if (!text) return fail(ErrorKind::Base64, "the public key is not Base64");
  return from_file_text(*text);
}

Result<Signature> Signature::from_file_text(std::string_view text) {
  const auto lines = lines_of(text);
  // A signature file has exactly four lines: untrusted comment, signature line, trusted comment
  // and the Base64 global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(ErrorKind::Signature, "the signature is not a minisign signature file");
  auto raw = base64_decode(lines[1]);
  if (!raw) return fail(ErrorKind::Base64, "the signature line is not Base64");
  if (raw->size() != 2 + 8 + 64) return fail(ErrorKind::Signature, "the signature has the wrong length");
  Signature s;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // "ED" marks a signature over the BLAKE2b hash of the file and "Ed" one over the file's bytes;
  // verify and verify_file choose their path from prehashed.
  if (algorithm == "ED") {
    s.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail(ErrorKind::Signature, "the signature uses an unsupported algorithm");
  }
  copy_to(s.id, std::string_view(*raw).substr(2, 8));
  copy_to(s.signature, std::string_view(*raw).substr(10, 64));
  // Everything after "trusted comment: " is kept verbatim, and the global signature must cover
  // exactly these bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return fail(ErrorKind::Base64, "the global signature is not Base64");
  if (global->size() != 64) return fail(ErrorKind::Signature, "the global signature has the wrong length");
  copy_to(s.global_signature, *global);
  return s;
}

// The manifest carries the whole signature file as Base64, and the decoded text must be valid
// UTF-8 before its lines are read.
Result<Signature> Signature::from_manifest(std::string_view base64_of_file) {
  auto text = base64_decode(base64_of_file);
  if (!text) return fail(ErrorKind::Base64, "the release signature is not Base64");
  // minisign writes UTF-8 text; anything else is no signature file.
  if (!json::is_valid_utf8(*text)) return fail(ErrorKind::SignatureText, "the release signature is not UTF-8 text");
  return from_file_text(*text);
}

}  // namespace murla::update
