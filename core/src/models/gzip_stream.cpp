/*
 * Decompresses a gzip file from an ArchiveFile as it is read, pulling compressed bytes 64 KiB at a
 * time from the file offset kept in pos_. read feeds zlib's inflate, and when a member ends,
 * member_follows looks at the next two bytes to decide whether another gzip member carries on the
 * stream. read_exact, skip and finish are all built on read, and finish drains the stream so that
 * the last trailer is checked.
 */
#include "gzip_stream.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace murla::models {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;

}  // namespace

GzipStream::GzipStream(ArchiveFile& file) : file_(file), in_(CHUNK) {
  // MAX_WBITS + 16 makes zlib expect a gzip header and trailer. A failed init is stored in
  // inflating_, so read reports it later instead of the constructor throwing.
  inflating_ = inflateInit2(&z_, MAX_WBITS + 16) == Z_OK;
}

GzipStream::~GzipStream() {
  if (inflating_) inflateEnd(&z_);
}

std::expected<bool, Error> GzipStream::member_follows() {
  unsigned char magic[2];
  std::size_t have = 0;
  // Bytes that zlib left unused after the member ended come first, and the file is read only for
  // whatever is still missing.
  while (have < 2 && z_.avail_in > 0) {
    magic[have++] = *z_.next_in;
    ++z_.next_in;
    --z_.avail_in;
  }
  if (have < 2) {
    auto got = file_.read_some(pos_, magic + have, 2 - have);
    if (!got) return std::unexpected(got.error());
    have += *got;
    pos_ += *got;
  }
  if (have < 2 || magic[0] != 0x1f || magic[1] != 0x8b) return false;
  // The two bytes go back in front of what is left.
  std::vector<unsigned char> rest(magic, magic + 2);
  // rest is built as a copy first because next_in points into in_, and copying straight to
  // in_.begin() could overwrite the bytes that are still unread.
  rest.insert(rest.end(), z_.next_in, z_.next_in + z_.avail_in);
  std::copy(rest.begin(), rest.end(), in_.begin());
  z_.next_in = in_.data();
  z_.avail_in = static_cast<uInt>(rest.size());
  return inflateReset(&z_) == Z_OK;
}

std::expected<std::size_t, Error> GzipStream::read(char* out, std::size_t n) {
  if (!inflating_) return std::unexpected(Error("out of memory"));
  z_.next_out = reinterpret_cast<Bytef*>(out);
  z_.avail_out = static_cast<uInt>(n);
  // Keeps going until at least one byte is output. For example, with n = 4096, avail_out stays at
  // 4096 while inflate is only consuming header bytes.
  while (z_.avail_out == n && !ended_) {
    if (z_.avail_in == 0) {
      auto got = file_.read_some(pos_, in_.data(), in_.size());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(damaged("compressed data cut short"));
      pos_ += *got;
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(*got);
    }
    const int r = inflate(&z_, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      auto next = member_follows();
      if (!next) return std::unexpected(next.error());
      // ended_ is set only when no member follows, so every later read returns 0.
      ended_ = !*next;
    } else if (r != Z_OK) {
      return std::unexpected(
          damaged(fmt::format("corrupt compressed data{}{}", z_.msg ? ": " : "", z_.msg ? z_.msg : "")));
    }
  }
  return n - z_.avail_out;
}

std::expected<bool, Error> GzipStream::read_exact(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = read(out + done, n - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      if (done == 0) return false;
      return std::unexpected(damaged("tar archive ends early"));
    }
    done += *got;
  }
  return true;
}

std::expected<void, Error> GzipStream::skip(std::uint64_t n) {
  char scratch[4096];
  while (n > 0) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
    auto got = read_exact(scratch, step);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(damaged("tar archive ends early"));
    n -= step;
  }
  return {};
}

std::expected<void, Error> GzipStream::finish() {
  char scratch[4096];
  for (;;) {
    auto got = read(scratch, sizeof scratch);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
  }
}

}  // namespace murla::models
