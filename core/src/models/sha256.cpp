/*
 * Computes SHA-256 through OpenSSL's EVP digest calls, holding the context in a State that frees
 * it when destroyed. update feeds the data in pieces, and hex_digest finishes the digest and
 * formats it.
 */
#include "models/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace murla::models {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // A failed allocation or init throws std::bad_alloc, so a constructed object always holds a
  // ready context.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

}  // namespace murla::models
