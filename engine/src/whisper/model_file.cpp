/*
 * Opens model files with the native path (wide on Windows) and hands them to whisper through a
 * whisper_model_loader. The loader's read, eof and close callbacks reach this object through its
 * context pointer. The file is closed by the library's close callback or by the destructor,
 * whichever comes first, and a null file_ marks it closed. Path conversion between UTF-8 and
 * UTF-16 rejects unpaired surrogates.
 */
#include "whisper/model_file.hpp"

#include <cerrno>
#include <cstring>

#include "murla/core/error.hpp"
#include "murla/core/log.hpp"
#include "murla/core/text/unicode.hpp"

namespace murla::speech {

namespace {

#ifdef _WIN32
// UTF-16 to UTF-8; an unpaired surrogate makes the text invalid.
std::optional<std::string> utf16_to_utf8(const std::wstring& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = static_cast<char16_t>(in[i]);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= in.size()) return std::nullopt;
      const char32_t lo = static_cast<char16_t>(in[i + 1]);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    text::append_utf8(out, c);
  }
  return out;
}

std::wstring utf8_to_utf16(const std::string& in) {
  std::wstring out;
  for (std::size_t pos = 0; pos < in.size();) {
    const auto [c, size] = text::decode_char(in, pos);
    pos += size;
    // For example, 0x1F600 becomes 0xD800 + (0xF600 >> 10) = 0xD83D and 0xDC00 + (0xF600 & 0x3FF)
    // = 0xDE00.
    if (c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}
#endif

std::FILE* open_native(const std::string& path_utf8) {
#ifdef _WIN32
  return _wfopen(utf8_to_utf16(path_utf8).c_str(), L"rb");
#else
  return std::fopen(path_utf8.c_str(), "rb");
#endif
}

}  // namespace

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return utf16_to_utf8(path.native());
#else
  const std::string& bytes = path.native();
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
#endif
}

std::unique_ptr<ModelFile> ModelFile::open(const std::string& path_utf8) {
  std::FILE* file = open_native(path_utf8);
  if (!file) {
    // errno is captured at once, before the logging call can change it.
    const std::error_code ec(errno, std::generic_category());
    log::get("murla_engine::whisper")->error("could not open {}: {}", path_utf8, os_error_text(ec));
    return nullptr;
  }
  return std::unique_ptr<ModelFile>(new ModelFile(file));
}

ModelFile::ModelFile(std::FILE* file) : file_(file) {
  // The loader points at this object, so it must stay in place; copying is deleted and open hands
  // it out only through a unique_ptr.
  loader_.context = this;
  loader_.read = [](void* ctx, void* output, std::size_t size) -> std::size_t {
    auto* self = static_cast<ModelFile*>(ctx);
    // After close, every read returns 0 and fills the whole buffer with zeros.
    const std::size_t got = self->file_ ? std::fread(output, 1, size, self->file_) : 0;
    // The library does not look at the count; a short read must not leave garbage behind.
    if (got < size) std::memset(static_cast<char*>(output) + got, 0, size - got);
    return got;
  };
  loader_.eof = [](void* ctx) -> bool {
    auto* self = static_cast<ModelFile*>(ctx);
    // After close, eof reports true.
    return !self->file_ || std::feof(self->file_) != 0;
  };
  loader_.close = [](void* ctx) {
    auto* self = static_cast<ModelFile*>(ctx);
    if (self->file_) std::fclose(self->file_);
    // Clearing file_ keeps the destructor from closing the file a second time.
    self->file_ = nullptr;
  };
}

ModelFile::~ModelFile() {
  if (file_) std::fclose(file_);
}

}  // namespace murla::speech
