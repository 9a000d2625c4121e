// PNG reading and writing on zlib, which the Windows build links anyway: every colour type and
// bit depth of the format, both interlace methods, read into straight RGBA.
#include <zlib.h>

#include <array>
#include <cstring>
#include <string>

#include "png_codec.hpp"

namespace murla::shell::detail {
namespace {

constexpr std::array<std::uint8_t, 8> SIGNATURE{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Reads four bytes as a big-endian number. For example, the bytes 00 00 00 0D give 13.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Appends v as four bytes, most significant first, which is the reverse of be32.
void put_be32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

Error bad(std::string_view why) { return Error(fmt::format("cannot decode PNG: {}", why)); }

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 0;
  int color = 0;
  bool interlaced = false;

  // An unknown colour type gives 0 channels, but valid_depth rejects such types before any pixel
  // is read.
  int channels() const {
    switch (color) {
      case 0: return 1;
      case 2: return 3;
      case 3: return 1;
      case 4: return 2;
      case 6: return 4;
      default: return 0;
    }
  }
  // Bytes of one pixel for the filters (at least one).
  std::size_t filter_step() const { return std::max<std::size_t>(1, static_cast<std::size_t>(channels() * depth) / 8); }
  // The row's bits are rounded up to whole bytes. For example, width 5 at grey depth 1 needs (5 +
  // 7) / 8 = 1 byte, and width 3 of 16-bit RGBA needs 192 bits, which is 24 bytes.
  std::size_t row_bytes(std::uint32_t w) const { return (std::size_t{w} * channels() * depth + 7) / 8; }
};

// Only the depth and colour type pairs the PNG format allows pass this check. Any other colour
// type fails.
bool valid_depth(int color, int depth) {
  switch (color) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// Returns whichever of left (a), above (b) and upper-left (c) lies nearest to a + b - c, with ties
// going to a and then to b. For example, a=10, b=20, c=5 gives p=25 and distances 15, 5 and 20, so
// the result is b.
std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the row filters of one (sub)image in place; false for an unknown filter.
bool unfilter(std::uint8_t* data, std::size_t rows, std::size_t row_bytes, std::size_t step) {
  // The first row has no row above it, so filters 2 to 4 read this all-zero row in its place.
  std::vector<std::uint8_t> zero(row_bytes, 0);
  const std::uint8_t* prior = zero.data();
  for (std::size_t y = 0; y < rows; ++y) {
    // Each row starts with its filter-type byte, which is why the stride is row_bytes + 1.
    std::uint8_t* row = data + y * (row_bytes + 1);
    const std::uint8_t filter = row[0];
    std::uint8_t* cur = row + 1;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      // Within the first step bytes of a row there is no pixel to the left, so a and c read as 0.
      // The step is one pixel's bytes, or 1 at depths below 8.
      const std::uint8_t a = i >= step ? cur[i - step] : 0;
      const std::uint8_t b = prior[i];
      const std::uint8_t c = i >= step ? prior[i - step] : 0;
      switch (filter) {
        case 0: break;
        case 1: cur[i] = static_cast<std::uint8_t>(cur[i] + a); break;
        case 2: cur[i] = static_cast<std::uint8_t>(cur[i] + b); break;
        // The sum is taken in int so that it cannot wrap before it is halved.
        case 3: cur[i] = static_cast<std::uint8_t>(cur[i] + ((int{a} + int{b}) >> 1)); break;
        case 4: cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(a, b, c)); break;
        default: return false;
      }
    }
    // The next row's "above" bytes must be this row after unfiltering, and cur now holds exactly
    // that.
    prior = cur;
  }
  return true;
}

// Sample `index` of a row at the header's depth, as 16 bits (8-bit samples scaled up).
std::uint16_t sample(const std::uint8_t* row, std::size_t index, int depth) {
  switch (depth) {
    case 16: return static_cast<std::uint16_t>((row[index * 2] << 8) | row[index * 2 + 1]);
    case 8: return row[index];
    default: {
      // Samples narrower than a byte are packed with the most significant bits first. For example,
      // depth 2 at index 5 starts at bit 10, which is byte 1 with a shift of 8-2-2=4, masked with
      // 3.
      const std::size_t bit = index * static_cast<std::size_t>(depth);
      const int shift = 8 - depth - static_cast<int>(bit % 8);
      return static_cast<std::uint16_t>((row[bit / 8] >> shift) & ((1 << depth) - 1));
    }
  }
}

struct Colours {
  std::vector<std::uint8_t> palette;       // RGB triples
  std::vector<std::uint8_t> transparency;  // tRNS as read
};

// One row of the header's format into RGBA at the given pixels of `out`.
void put_row(const Header& h, const Colours& colours, const std::uint8_t* row, std::uint32_t count,
             std::uint8_t* out_row, std::size_t x0, std::size_t dx, bool& bad_index) {
  // max is 2^depth - 1, and to8 stretches 0..max onto 0..255. For example, at depth 4 the sample
  // 15 gives 255 and the sample 8 gives 136. At depth 8 values stay as they are, and at depth 16
  // the high byte is kept.
  const int max = (1 << h.depth) - 1;
  auto to8 = [&](std::uint16_t v) -> std::uint8_t {
    if (h.depth == 16) return static_cast<std::uint8_t>(v >> 8);
    return static_cast<std::uint8_t>(v * 255 / max);
  };
  // key(n) is the n-th big-endian 16-bit value of tRNS. It is compared with the raw sample before
  // any scaling.
  auto key = [&](int n) -> std::uint16_t {
    return static_cast<std::uint16_t>((colours.transparency[n * 2] << 8) | colours.transparency[n * 2 + 1]);
  };
  for (std::uint32_t x = 0; x < count; ++x) {
    // Pixel x of a pass lands in column x0 + x * dx. A plain image has x0 = 0 and dx = 1.
    std::uint8_t* px = out_row + (x0 + x * dx) * 4;
    switch (h.color) {
      case 0: {
        const std::uint16_t g = sample(row, x, h.depth);
        px[0] = px[1] = px[2] = to8(g);
        // A grey colour key needs 2 bytes of tRNS, and an RGB key below needs 6. A shorter tRNS
        // leaves every pixel opaque.
        px[3] = colours.transparency.size() >= 2 && g == key(0) ? 0 : 255;
        break;
      }
      case 2: {
        const std::uint16_t r = sample(row, x * 3, h.depth), g = sample(row, x * 3 + 1, h.depth),
                            b = sample(row, x * 3 + 2, h.depth);
        px[0] = to8(r);
        px[1] = to8(g);
        px[2] = to8(b);
        px[3] = colours.transparency.size() >= 6 && r == key(0) && g == key(1) && b == key(2) ? 0 : 255;
        break;
      }
      case 3: {
        const std::size_t i = sample(row, x, h.depth);
        // An index outside the palette marks the image as bad and leaves the pixel transparent
        // black. Decoding goes on, and the error is returned only after all passes.
        if (i * 3 + 2 >= colours.palette.size()) {
          bad_index = true;
          std::memset(px, 0, 4);
          break;
        }
        px[0] = colours.palette[i * 3];
        px[1] = colours.palette[i * 3 + 1];
        px[2] = colours.palette[i * 3 + 2];
        // Palette entries past the end of tRNS are opaque.
        px[3] = i < colours.transparency.size() ? colours.transparency[i] : 255;
        break;
      }
      case 4:
        px[0] = px[1] = px[2] = to8(sample(row, x * 2, h.depth));
        px[3] = to8(sample(row, x * 2 + 1, h.depth));
        break;
      case 6:
        for (int c = 0; c < 4; ++c) px[c] = to8(sample(row, x * 4 + c, h.depth));
        break;
    }
  }
}

// The output is sized to exactly the expected bytes, and one Z_FINISH call must reach the end of
// the stream. Data that is short, damaged or longer than expected fails, because a stream that
// overflows the buffer does not reach Z_STREAM_END.
Result<std::vector<std::uint8_t>> inflate_all(const std::string& packed, std::size_t expected) {
  std::vector<std::uint8_t> out(expected);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(bad("zlib cannot start"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != expected) return std::unexpected(bad("the image data is damaged or short"));
  return out;
}

}  // namespace

Result<Image> decode_png(std::span<const std::uint8_t> png) {
  if (png.size() < SIGNATURE.size() || !std::equal(SIGNATURE.begin(), SIGNATURE.end(), png.begin())) {
    return std::unexpected(bad("not a PNG file"));
  }
  Header h;
  Colours colours;
  std::string idat;
  bool seen_header = false, seen_end = false;
  std::size_t at = SIGNATURE.size();
  while (!seen_end) {
    // Every chunk needs 12 bytes of framing: the length, the type and the CRC. The checks subtract
    // from png.size() rather than adding to at, which relies on at never passing the end.
    if (png.size() - at < 12) return std::unexpected(bad("the file is cut short"));
    const std::uint32_t length = be32(&png[at]);
    if (length > png.size() - at - 12) return std::unexpected(bad("the file is cut short"));
    const std::uint8_t* type = &png[at + 4];
    const std::uint8_t* data = &png[at + 8];
    const std::uint32_t crc = be32(data + length);
    // The CRC covers the type and the data, but not the length field.
    if (crc != static_cast<std::uint32_t>(crc32(0, type, length + 4))) return std::unexpected(bad("a chunk's checksum is wrong"));
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (!seen_header && name != "IHDR") return std::unexpected(bad("the header does not come first"));
    if (name == "IHDR") {
      if (length != 13 || seen_header) return std::unexpected(bad("bad header"));
      seen_header = true;
      h.width = be32(data);
      h.height = be32(data + 4);
      h.depth = data[8];
      h.color = data[9];
      // The compression and filter methods must be 0, and the interlace method must be 0 or 1.
      if (data[10] != 0 || data[11] != 0 || data[12] > 1) return std::unexpected(bad("unknown compression, filter or interlace"));
      h.interlaced = data[12] == 1;
      if (h.width == 0 || h.height == 0 || h.width > 16384 || h.height > 16384) return std::unexpected(bad("unsupported size"));
      if (!valid_depth(h.color, h.depth)) return std::unexpected(bad("unknown colour type or bit depth"));
    } else if (name == "PLTE") {
      // The palette may hold at most 256 RGB entries. A later PLTE replaces an earlier one.
      if (length % 3 != 0 || length > 768) return std::unexpected(bad("bad palette"));
      colours.palette.assign(data, data + length);
    } else if (name == "tRNS") {
      // tRNS is kept as raw bytes, because its meaning depends on the colour type. put_row reads
      // it per colour type.
      colours.transparency.assign(data, data + length);
    } else if (name == "IDAT") {
      // All IDAT chunks are joined into a single zlib stream.
      idat.append(reinterpret_cast<const char*>(data), length);
    } else if (name == "IEND") {
      seen_end = true;
    } else if ((type[0] & 0x20) == 0) {
      return std::unexpected(bad(fmt::format("unknown critical chunk {}", name)));
    }
    at += 12 + length;
  }
  // Only palette images need a palette, and the other colour types ignore it.
  if (h.color == 3 && colours.palette.empty()) return std::unexpected(bad("a palette image without a palette"));

  // The passes of Adam7 (or the one pass of a plain image): start and step in x and y.
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  static constexpr std::array<Pass, 7> ADAM7{{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::vector<Pass> passes;
  if (h.interlaced) {
    passes.assign(ADAM7.begin(), ADAM7.end());
  } else {
    passes.push_back({0, 0, 1, 1});
  }
  std::size_t expected = 0;
  for (const auto& p : passes) {
    // The pass width counts the columns x0, x0+dx, and so on that lie below the image width. For
    // example, width 10 with x0=4 and dx=8 gives (10-4+7)/8 = 1 column.
    const std::uint32_t w = h.width > p.x0 ? (h.width - p.x0 + p.dx - 1) / p.dx : 0;
    const std::uint32_t rows = h.height > p.y0 ? (h.height - p.y0 + p.dy - 1) / p.dy : 0;
    // An empty pass adds no bytes at all, not even filter bytes, and the decoding loop below skips
    // it the same way.
    if (w > 0 && rows > 0) expected += rows * (h.row_bytes(w) + 1);
  }
  auto raw = inflate_all(idat, expected);
  if (!raw) return std::unexpected(raw.error());

  Image image;
  image.width = h.width;
  image.height = h.height;
  image.rgba.assign(std::size_t{h.width} * h.height * 4, 0);
  bool bad_index = false;
  std::size_t offset = 0;
  for (const auto& p : passes) {
    const std::uint32_t w = h.width > p.x0 ? (h.width - p.x0 + p.dx - 1) / p.dx : 0;
    const std::uint32_t rows = h.height > p.y0 ? (h.height - p.y0 + p.dy - 1) / p.dy : 0;
    if (w == 0 || rows == 0) continue;
    const std::size_t row_bytes = h.row_bytes(w);
    // The passes lie back to back in the inflated data, so offset moves forward by each pass's
    // rows times its stride.
    std::uint8_t* pass_data = raw->data() + offset;
    if (!unfilter(pass_data, rows, row_bytes, h.filter_step())) return std::unexpected(bad("unknown row filter"));
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::size_t y = p.y0 + std::size_t{r} * p.dy;
      put_row(h, colours, pass_data + r * (row_bytes + 1) + 1, w, image.rgba.data() + y * h.width * 4, p.x0, p.dx,
              bad_index);
    }
    offset += rows * (row_bytes + 1);
  }
  if (bad_index) return std::unexpected(bad("a pixel names a colour the palette does not have"));
  return image;
}

// The output is always 8-bit RGBA, not interlaced, with filter type 0 on every row, so the pixels
// go out as they are.
Result<std::string> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected(Error("cannot encode PNG: the image's size does not match its pixels"));
  }
  std::string rows;
  rows.reserve(image.rgba.size() + image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Each row is preceded by filter byte 0, which means no filtering.
    rows += '\0';
    rows.append(reinterpret_cast<const char*>(image.rgba.data()) + std::size_t{y} * image.width * 4, image.width * 4);
  }
  // compressBound gives the worst-case compressed size. compress2 then sets packed_size to the
  // real size, and the buffer is trimmed to it.
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), 9) != Z_OK) {
    return std::unexpected(Error("cannot encode PNG: zlib failed"));
  }
  packed.resize(packed_size);

  std::string out(SIGNATURE.begin(), SIGNATURE.end());
  // A chunk is written as its length, its type, its data, and then a CRC computed from start,
  // which covers the type and the data.
  auto chunk = [&](std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out += type;
    out += data;
    put_be32(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start))));
  };
  std::string header;
  put_be32(header, image.width);
  put_be32(header, image.height);
  header += '\x08';  // bit depth
  header += '\x06';  // RGBA
  // The compression method, filter method and interlace method are all 0.
  header += std::string(3, '\0');
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", "");
  return out;
}

}  // namespace murla::shell::detail
