/*
 * Computes SHA-256 with Windows CNG. The constructor opens the SHA-256 provider, asks how large a
 * hash object must be, and allocates that buffer in State. The hash handle works in that buffer
 * until State destroys the hash and closes the provider.
 */
#include "models/sha256.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <new>
#include <vector>

namespace murla::models {

struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  auto& s = *state_;
  DWORD object_size = 0;
  ULONG got = 0;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&s.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptGetProperty(s.alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                                        sizeof(object_size), &got, 0)))
    throw std::bad_alloc();
  // The hash handle keeps its state inside this buffer, so the buffer must stay alive and in place
  // for as long as hash exists.
  s.object.resize(object_size);
  if (!BCRYPT_SUCCESS(BCryptCreateHash(s.alg, &s.hash, s.object.data(), object_size, nullptr, 0, 0)))
    throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> data) {
  // BCryptHashData takes a ULONG length: feed large spans in pieces.
  while (!data.empty()) {
    // 0x40000000 bytes fits in a ULONG, so a span of 3 GiB goes in as three pieces of 1 GiB.
    const std::size_t n = data.size() < 0x40000000u ? data.size() : 0x40000000u;
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(n), 0);
    data = data.subspan(n);
  }
}

std::string Sha256::hex_digest() {
  UCHAR md[32];
  BCryptFinishHash(state_->hash, md, sizeof(md), 0);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (UCHAR b : md) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace murla::models
