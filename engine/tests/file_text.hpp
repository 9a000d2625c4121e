#pragma once
// Whole-file reads for the tests' checks on what a child process wrote.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace murla::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace murla::test
