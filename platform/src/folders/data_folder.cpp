#include "murla/platform/data_folder.hpp"

namespace murla::platform {

Result<std::filesystem::path> data_folder() {
  auto base = user_data_folder();
  if (!base) return std::unexpected(std::move(base).error());
  return *base / APP_IDENTIFIER;
}

}  // namespace murla::platform
