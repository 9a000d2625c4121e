// Built with automatic vectorisation off (core/CMakeLists.txt), so this stays the scalar
// reference the vector kernels are checked and measured against.
#include "audio/dot_product.hpp"

namespace murla::audio::detail {

// Four running sums, so the loop is not bound by one chain of additions.
float scalar_dot(const float* x, const float* k, std::size_t n) {
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  for (std::size_t i = 0; i < n; i += 4) {
    s0 += x[i] * k[i];
    s1 += x[i + 1] * k[i + 1];
    s2 += x[i + 2] * k[i + 2];
    s3 += x[i + 3] * k[i + 3];
  }
  return (s0 + s1) + (s2 + s3);
}

void scalar_dot2(const float* xa, const float* ka, const float* xb, const float* kb, std::size_t n, float* ra,
                 float* rb) {
  *ra = scalar_dot(xa, ka, n);
  *rb = scalar_dot(xb, kb, n);
}

}  // namespace murla::audio::detail
