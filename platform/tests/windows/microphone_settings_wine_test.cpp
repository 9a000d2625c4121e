// The microphone settings page is opened without a command interpreter found by its bare name.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include "murla/platform/data_folder.hpp"

namespace fs = std::filesystem;

TEST(MicrophoneSettings, ACmdPlantedInTheCurrentFolderNeverRuns) {
  const fs::path folder = fs::temp_directory_path() / fmt::format("murla planted {}", GetCurrentProcessId());
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(MURLA_PLANTED_CMD, folder / "cmd.exe");
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  murla::platform::open_microphone_settings();
  // A started program would have left its mark by now.
  for (int i = 0; i < 40 && !fs::exists(folder / "planted-cmd-ran.txt"); ++i) Sleep(50);
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(folder / "planted-cmd-ran.txt"));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
