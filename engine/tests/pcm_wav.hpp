/*
 * Walks the RIFF chunks after the 12-byte header and converts only the first data chunk. A file
 * without one, or one that cannot be read, gives an empty vector.
 */
#pragma once
// Reads the samples of a 16-bit PCM WAV file (the whisper fixtures) as floats in [-1, 1).

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace murla::test_support {

inline std::vector<float> read_pcm16_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  // Loops while a whole 8-byte chunk header fits.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // A size past the file's end is clamped, and an odd trailing byte is dropped.
      const std::size_t end = std::min<std::size_t>(bytes.size(), at + 8 + size);
      for (std::size_t i = at + 8; i + 2 <= end; i += 2) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + i, 2);
        // -32768 maps to exactly -1, and 32767 to just under 1.
        out.push_back(static_cast<float>(s) / 32768.0f);
      }
      break;
    }
    // Chunks are padded to even length; a size of 5 advances by 14.
    at += 8 + size + (size & 1);
  }
  return out;
}

}  // namespace murla::test_support
