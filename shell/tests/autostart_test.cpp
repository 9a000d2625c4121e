/*
 * Tests the Linux autostart entry. Each test points XDG_CONFIG_HOME at a fresh temporary folder,
 * so that enable, is_enabled and disable work on a desktop entry there named after the context's
 * identifier. TearDown puts the variable back as it was and removes the folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "murla/core/fs.hpp"
#include "murla/shell/shell.hpp"

namespace murla::shell {
namespace {

class Autostart : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id in the name keeps test runs that happen at the same time apart.
    dir_ = std::filesystem::temp_directory_path() / ("murla-autostart-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Keeping unset apart from set lets TearDown restore exactly: an unset variable is unset
    // again, not set to something.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    context_.product_name = "Murla";
    context_.identifier = "no.vorn.murla";
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
  Context context_;
};

TEST_F(Autostart, EntryInTheUsersAutostartFolder) {
  const auto entry = dir_ / "autostart" / "no.vorn.murla.desktop";
  EXPECT_EQ(autostart::is_enabled(context_), false);
  ASSERT_TRUE(autostart::enable(context_));
  EXPECT_EQ(autostart::is_enabled(context_), true);
  auto text = read_file(entry);
  ASSERT_TRUE(text);
  // The Exec line must quote the running program's own path, read here from /proc/self/exe.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text->find("Exec=\"" + self + "\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Name=Murla\n"), std::string::npos);
  ASSERT_TRUE(autostart::enable(context_));  // again: the same entry
  ASSERT_TRUE(autostart::disable(context_));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart::is_enabled(context_), false);
  // Disabling when no entry exists still succeeds.
  EXPECT_TRUE(autostart::disable(context_));  // nothing to remove is fine
}

TEST_F(Autostart, ARelativeConfigFolderIsIgnored) {
  // The base directory specification ignores relative paths: HOME's .config is used.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  const char* home = std::getenv("HOME");
  // HOME is put back only if it was set; the .config folder made inside dir_ goes with it in
  // TearDown.
  setenv("HOME", dir_.c_str(), 1);
  ASSERT_TRUE(autostart::enable(context_));
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".config/autostart/no.vorn.murla.desktop"));
  ASSERT_TRUE(autostart::disable(context_));
  if (home) setenv("HOME", home, 1);
}

}  // namespace
}  // namespace murla::shell
