#pragma once
// SHA-256 over data fed in pieces.

#include <memory>
#include <span>
#include <string>

namespace murla::models {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const char> data);
  // The digest in lower-case hex; ends the computation.
  std::string hex_digest();

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace murla::models
