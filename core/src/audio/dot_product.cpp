/*
 * Provides the inner products used by the sinc filter in scalar, SSE and AVX2+FMA forms, and
 * chooses among them at run time. available_dot_kernels lists what the running processor supports,
 * from narrowest to widest, and best_dot_kernel takes the widest. detail::dot_products hands back
 * the function pair for a chosen kernel. The vector kernels exist only on x86-64 builds; elsewhere
 * every request gets the scalar pair.
 */
#include "audio/dot_product.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#define MURLA_X86_64 1
#include <immintrin.h>
#endif

namespace murla::audio {

namespace {

#ifdef MURLA_X86_64

// Adds the four lanes of v: swapping neighbours turns {1,2,3,4} into {3,3,7,7}, the high half
// brings 7 down beside 3, and the scalar add leaves 10 in lane 0.
inline float hsum128(__m128 v) {
  __m128 shuf = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
  __m128 sums = _mm_add_ps(v, shuf);
  shuf = _mm_movehl_ps(shuf, sums);
  return _mm_cvtss_f32(_mm_add_ss(sums, shuf));
}

// Each pass consumes 16 values of each array into four independent accumulators, so consecutive
// multiply-adds do not wait on one another; the accumulators are combined only once at the end.
float dot_sse(const float* x, const float* k, std::size_t n) {
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(k + i)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x + i + 4), _mm_loadu_ps(k + i + 4)));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(x + i + 8), _mm_loadu_ps(k + i + 8)));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(x + i + 12), _mm_loadu_ps(k + i + 12)));
  }
  return hsum128(_mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
}

// Runs both products in one loop of 8 values per pass, with two accumulators for each product, so
// they share the loop overhead; the two sums never mix.
void dot2_sse(const float* xa, const float* ka, const float* xb, const float* kb, std::size_t n,
              float* ra, float* rb) {
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), b0 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
  for (std::size_t i = 0; i < n; i += 8) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(xa + i), _mm_loadu_ps(ka + i)));
    b0 = _mm_add_ps(b0, _mm_mul_ps(_mm_loadu_ps(xb + i), _mm_loadu_ps(kb + i)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(xa + i + 4), _mm_loadu_ps(ka + i + 4)));
    b1 = _mm_add_ps(b1, _mm_mul_ps(_mm_loadu_ps(xb + i + 4), _mm_loadu_ps(kb + i + 4)));
  }
  *ra = hsum128(_mm_add_ps(a0, a1));
  *rb = hsum128(_mm_add_ps(b0, b1));
}

// Compiled for AVX2 and FMA only here, so the rest of the build stays portable.
__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) {
  // Folds the upper 128-bit half onto the lower, then sums the remaining four lanes as hsum128
  // does.
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  __m128 shuf = _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1));
  __m128 sums = _mm_add_ps(s, shuf);
  shuf = _mm_movehl_ps(shuf, sums);
  return _mm_cvtss_f32(_mm_add_ss(sums, shuf));
}

// Follows the scheme of dot_sse with 8-lane fused multiply-adds, consuming 32 values per pass.
__attribute__((target("avx2,fma"))) float dot_avx2(const float* x, const float* k, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(k + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(k + i + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(k + i + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(k + i + 24), a3);
  }
  return hsum256(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
}

// Pairs two products as dot2_sse does, at 16 values per pass.
__attribute__((target("avx2,fma"))) void dot2_avx2(const float* xa, const float* ka, const float* xb,
                                                   const float* kb, std::size_t n, float* ra, float* rb) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(xa + i), _mm256_loadu_ps(ka + i), a0);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(xb + i), _mm256_loadu_ps(kb + i), b0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(xa + i + 8), _mm256_loadu_ps(ka + i + 8), a1);
    b1 = _mm256_fmadd_ps(_mm256_loadu_ps(xb + i + 8), _mm256_loadu_ps(kb + i + 8), b1);
  }
  *ra = hsum256(_mm256_add_ps(a0, a1));
  *rb = hsum256(_mm256_add_ps(b0, b1));
}

#endif  // MURLA_X86_64

}  // namespace

const char* dot_kernel_name(DotKernel kernel) {
  switch (kernel) {
    case DotKernel::Scalar: return "scalar";
    case DotKernel::Sse: return "sse";
    case DotKernel::Avx2Fma: return "avx2+fma";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Listed from narrowest to widest, so best_dot_kernel can take the last one; Scalar is always
// present, so the list is never empty.
std::vector<DotKernel> available_dot_kernels() {
  std::vector<DotKernel> kernels{DotKernel::Scalar};
#ifdef MURLA_X86_64
  kernels.push_back(DotKernel::Sse);  // part of every x86-64 processor
  // AVX2 and FMA are checked separately because dot_avx2 and dot2_avx2 need both.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) kernels.push_back(DotKernel::Avx2Fma);
#endif
  return kernels;
}

DotKernel best_dot_kernel() { return available_dot_kernels().back(); }

namespace detail {

// Returns whatever is asked for without checking the processor; on builds without x86-64 every
// kernel lands in the scalar default.
DotProducts dot_products(DotKernel kernel) {
  switch (kernel) {
#ifdef MURLA_X86_64
    case DotKernel::Avx2Fma: return {dot_avx2, dot2_avx2};
    case DotKernel::Sse: return {dot_sse, dot2_sse};
#endif
    default: return {scalar_dot, scalar_dot2};
  }
}

}  // namespace detail

}  // namespace murla::audio
