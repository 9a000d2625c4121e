#pragma once
// JSON texts that stress the readers: deep nesting and very many keys.

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace murla::test {

// A value nested `depth` levels deep: arrays, or objects under the key "a".
inline std::string nested(std::size_t depth, bool objects = false) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\": " : "[";
  out += "0";
  for (std::size_t i = 0; i < depth; ++i) out += objects ? '}' : ']';
  return out;
}

// `count` distinct keys "k0", "k1", ... with the value 0, each after a comma; with `repeat`, the
// first key comes again at the end.
inline std::string many_keys(std::size_t count, bool repeat = false) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format(", \"k{}\": 0", i);
  if (repeat) out += ", \"k0\": 0";
  return out;
}

}  // namespace murla::test
