#pragma once
// Inner products of the sinc filter, one set per instruction width. Lengths are multiples of 16.

#include <cstddef>

#include "murla/core/audio/sinc_resampler.hpp"

namespace murla::audio::detail {

struct DotProducts {
  // x · k over n values.
  float (*dot)(const float* x, const float* k, std::size_t n);
  // xa · ka and xb · kb over n values each, in one pass.
  void (*dot2)(const float* xa, const float* ka, const float* xb, const float* kb, std::size_t n,
               float* ra, float* rb);
};

// The plain scalar pair, built without automatic vectorisation (dot_product_scalar.cpp).
float scalar_dot(const float* x, const float* k, std::size_t n);
void scalar_dot2(const float* xa, const float* ka, const float* xb, const float* kb, std::size_t n, float* ra,
                 float* rb);

// The functions of `kernel`; the caller makes sure the processor can run them.
DotProducts dot_products(DotKernel kernel);

}  // namespace murla::audio::detail
