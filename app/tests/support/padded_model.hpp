#pragma once
// The weightless test model at a catalogue size. whisper.cpp reads tensors until the end of the
// file, so zeros after the model are not ignored ("unknown tensor"); instead the padding becomes
// one more vocabulary entry of that many NUL bytes, which the loader reads and keeps as a word.
// The file is written sparse.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace murla::app::test {

// The test model's bytes with one vocabulary entry added whose length makes the whole `size`
// bytes long; the entry's bytes themselves are not included (they are all zero).
inline std::string padded_model_head(const std::filesystem::path& fixture, std::uint64_t size) {
  std::ifstream in(fixture, std::ios::binary);
  std::string model{std::istreambuf_iterator<char>(in), {}};
  auto i32 = [&](std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, model.data() + at, 4);
    return v;
  };
  // magic, 11 header numbers, then the mel filters (two counts and their floats).
  std::size_t at = 4 + 11 * 4;
  const std::int32_t n_mel = i32(at), n_fft = i32(at + 4);
  at += 8 + static_cast<std::size_t>(n_mel) * static_cast<std::size_t>(n_fft) * 4;
  const std::size_t vocab_count_at = at;
  const std::int32_t n_vocab = i32(at);
  at += 4;
  for (std::int32_t t = 0; t < n_vocab; ++t) at += 4 + static_cast<std::uint32_t>(i32(at));
  if (at != model.size()) throw std::runtime_error("the test model has more than a vocabulary after its header");
  const std::uint64_t extra = size - model.size() - 4;
  if (size < model.size() + 4 || extra > UINT32_MAX) throw std::runtime_error("cannot pad the test model to that size");
  const std::int32_t more = n_vocab + 1;
  std::memcpy(model.data() + vocab_count_at, &more, 4);
  const auto len = static_cast<std::uint32_t>(extra);
  model.append(reinterpret_cast<const char*>(&len), 4);
  return model;
}

inline void write_padded_model(const std::filesystem::path& fixture, const std::filesystem::path& target,
                               std::uint64_t size) {
  const std::string head = padded_model_head(fixture, size);
  std::filesystem::create_directories(target.parent_path());
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  std::filesystem::resize_file(target, size);
}

}  // namespace murla::app::test
