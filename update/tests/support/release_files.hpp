#pragma once
// Test support: minisign keys and signatures, and the manifest that names a signed package.
// On Linux Debian's minisign tool makes the keys and signatures. Under Wine the tests cannot run
// host programs: there the keys are ones the tool made on the host before the run (the folder
// MURLA_MINISIGN_KEYS), and signatures are made here with libsodium in minisign's format;
// windows/minisign_tool_test.cpp holds that signer to the tool's own signatures of one file.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "murla/core/fs.hpp"
#include "murla/update/manifest.hpp"
#include "murla/update/minisign.hpp"
#include "murla/update/tree_marker.hpp"

#ifdef _WIN32
#include <sodium.h>
#endif

namespace murla::update::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes) throw std::runtime_error("cannot read " + p.string());
  return *bytes;
}

inline constexpr const char* kTrustedComment = "timestamp:1700000000\tfile:package";

#ifdef _WIN32

// The folder of the keys the host made; empty when the tests run without them.
inline fs::path minisign_keys_dir() {
  const char* dir = std::getenv("MURLA_MINISIGN_KEYS");
  return dir ? fs::path(dir) : fs::path();
}

inline bool minisign_keys_available() { return !minisign_keys_dir().empty(); }

#else

inline bool minisign_keys_available() { return true; }

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

#endif

// A minisign key pair without a password.
struct Keypair {
  fs::path public_file;
  fs::path secret_file;

#ifdef _WIN32
  // The host's key pair `name` ("release" or "other").
  static Keypair make(const fs::path&, const std::string& name) {
    const fs::path dir = minisign_keys_dir();
    if (dir.empty()) throw std::runtime_error("no MURLA_MINISIGN_KEYS: scripts/test.d/wine.sh makes the keys");
    return Keypair{dir / (name + ".pub"), dir / (name + ".key")};
  }

  // Signs `file` as `minisign -S [-l] -t COMMENT` does and returns the signature file's text.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& trusted_comment = kTrustedComment) const {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    // The secret-key file: algorithm, key derivation (none: no password), checksum algorithm, salt,
    // two limits, then the key id and the 64-byte Ed25519 secret key.
    const std::string text = slurp(secret_file);
    const auto start = text.find('\n') + 1;
    auto raw = base64_decode(text.substr(start, text.find('\n', start) - start));
    if (!raw || raw->size() != 158 || raw->substr(0, 4) != std::string("Ed\0\0", 4))
      throw std::runtime_error(secret_file.string() + " is not a minisign secret key without a password");
    const std::string key_id = raw->substr(54, 8);
    const auto* secret = reinterpret_cast<const unsigned char*>(raw->data() + 62);

    const std::string data = slurp(file);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    unsigned char signature[crypto_sign_BYTES];
    if (legacy) {
      crypto_sign_detached(signature, nullptr, bytes, data.size(), secret);
    } else {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
      crypto_sign_detached(signature, nullptr, hash, sizeof hash, secret);
    }
    const std::string sig(reinterpret_cast<const char*>(signature), sizeof signature);
    const std::string global_message = sig + trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret);
    return "untrusted comment: signature from minisign secret key\n" +
           base64_encode(std::string(legacy ? "Ed" : "ED") + key_id + sig) + "\ntrusted comment: " + trusted_comment +
           "\n" + base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }
#else
  static Keypair make(const fs::path& dir, const std::string& name) {
    Keypair k{dir / (name + ".pub"), dir / (name + ".key")};
    run(std::string(MURLA_MINISIGN) + " -G -f -W -p " + shell_quote(k.public_file.string()) + " -s " +
        shell_quote(k.secret_file.string()));
    return k;
  }

  // Signs `file` and returns the signature file's text.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& trusted_comment = kTrustedComment) const {
    const fs::path sig = file.string() + ".minisig";
    run(std::string(MURLA_MINISIGN) + " -S" + (legacy ? " -l" : "") + " -s " + shell_quote(secret_file.string()) +
        " -t " + shell_quote(trusted_comment) + " -x " + shell_quote(sig.string()) + " -m " +
        shell_quote(file.string()));
    return slurp(sig);
  }
#endif

  // The build setting's form: the Base64 of the whole public-key file.
  std::string setting() const { return base64_encode(slurp(public_file)); }
};

// Marks `dir` as the installed tree of `version`: its marker lists every file in it.
inline void mark_tree(const fs::path& dir, const std::string& version) {
  TreeMarker marker{version, {}};
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).generic_string();
    if (e.is_regular_file() && rel != TREE_MARKER) marker.files.push_back(rel);
  }
  std::sort(marker.files.begin(), marker.files.end());
  if (!write_file_atomically(dir / std::string(TREE_MARKER), marker.text()))
    throw std::runtime_error("cannot mark " + dir.string());
}

// A manifest with one platform entry.
inline std::string manifest_json(const std::string& version, const std::string& target, const std::string& url,
                                 const std::string& signature_base64) {
  return "{\"version\":\"" + version + "\",\"notes\":\"Nytt\",\"pub_date\":\"2025-01-31T12:00:00Z\",\"platforms\":{\"" +
         target + "\":{\"url\":\"" + url + "\",\"signature\":\"" + signature_base64 + "\"}}}";
}

}  // namespace murla::update::test
