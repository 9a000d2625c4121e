#pragma once
// Downloads into the models folder with an exact-size check, and the install of the llama.cpp
// release into a folder of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "murla/core/error.hpp"
#include "murla/core/http.hpp"
#include "murla/core/models/catalogue.hpp"

namespace murla::models {

// Why a download or install failed. Its display text is the user's message.
class DownloadError {
public:
  struct Network {
    std::string message;  // the HTTP client's or the read error's own text
  };
  struct Status {
    std::uint16_t code = 0;
    std::string file_name;
  };
  struct Truncated {
    std::string file_name;
  };
  struct Io {
    Error error;
  };
  using Variant = std::variant<Network, Status, Truncated, Io>;

  // Implicit from each variant: `return DownloadError::Truncated{name};`.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  DownloadError(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

  // "Nettverksfeil: ...", "Serveren svarte 404 for ...", ...
  std::string message() const;
  // The variant name with its payload: Status(404, "ggml-silero-v5.1.2.bin").
  std::string debug() const;
  // As an error chain: the display text, over the I/O error for `Io`.
  Error to_error() const;

private:
  Variant v_;
};

// True when `folder` holds `file_name` (links followed) with exactly `size` bytes.
bool is_installed(const ModelInfo& info, const std::filesystem::path& folder);

std::filesystem::path model_path(const ModelInfo& info, const std::filesystem::path& folder);

// Where a download to `target` is written until it is complete: its last extension replaced by
// "part" ("ggml-silero-v5.1.2.bin" -> "ggml-silero-v5.1.2.part").
std::filesystem::path part_path(const std::filesystem::path& target);

// Called with the bytes of this file received so far.
using ByteProgress = std::function<void(std::uint64_t received)>;
// Called with a fraction and a label.
using FractionProgress = std::function<void(float fraction, std::string_view label)>;

// Fetches `info.url` into `target` through its "part" file, which gets the final name only at
// exactly `info.size` bytes (and, when `sha256` is given, that digest). `transport` carries the
// per-step limit and, in tests, an extra certificate authority; redirects are always followed,
// to HTTPS addresses only.
std::expected<void, DownloadError> download_model(const ModelInfo& info, const std::filesystem::path& target,
                                                  const ByteProgress& progress,
                                                  std::optional<std::string_view> sha256 = std::nullopt,
                                                  const http::StreamOptions& transport = {});

// Makes sure the release is unpacked in "<data folder>/llama/<tag>" (the data folder being the
// models folder's parent) and returns the server's path. The archive is checked for its size and
// digest before anything is unpacked.
std::expected<std::filesystem::path, Error> install_llama_release(const std::filesystem::path& models_dir,
                                                                  const FractionProgress& progress,
                                                                  const LlamaRelease& release = LLAMA_RELEASE,
                                                                  const http::StreamOptions& transport = {});

}  // namespace murla::models

// "{}" the display text, "{:#}" the chain, "{:?}" the debug form.
template <>
struct fmt::formatter<murla::models::DownloadError> {
  char mode = 0;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == '#' || *it == '?')) mode = *it++;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for DownloadError");
    return it;
  }
  template <class Ctx>
  auto format(const murla::models::DownloadError& e, Ctx& ctx) const {
    if (mode == '?') return fmt::format_to(ctx.out(), "{}", e.debug());
    if (mode == '#') return fmt::format_to(ctx.out(), "{}", e.to_error().chain());
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
