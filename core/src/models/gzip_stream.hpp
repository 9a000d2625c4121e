#pragma once
// The tar stream of a gzip file, decompressed as it is read, for both unpackers. zlib checks each
// member's trailer (the CRC-32 and length of its data) only when it gets there, and the tar
// archive inside ends before it: `finish` reads on to the end, so a cut or damaged end is refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include <zlib.h>

#include "murla/core/error.hpp"
#include "zip_directory.hpp"

namespace murla::models {

class GzipStream {
public:
  explicit GzipStream(ArchiveFile& file);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Up to `n` bytes; 0 once the last member has ended with a good trailer. Members that follow
  // one another are read as one stream, as gzip does; bytes after the last one are not looked at.
  std::expected<std::size_t, Error> read(char* out, std::size_t n);
  // Exactly `n` bytes; false when the stream ends before the first, an error when it ends later.
  std::expected<bool, Error> read_exact(char* out, std::size_t n);
  std::expected<void, Error> skip(std::uint64_t n);
  // Reads the rest of the stream, whatever it holds, to its checked end.
  std::expected<void, Error> finish();

private:
  // Whether another member starts where the last one ended.
  std::expected<bool, Error> member_follows();

  ArchiveFile& file_;
  std::vector<unsigned char> in_;
  z_stream z_{};
  bool inflating_ = false, ended_ = false;
  std::uint64_t pos_ = 0;
};

}  // namespace murla::models
