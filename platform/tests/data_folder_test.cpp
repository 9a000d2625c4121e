/*
 * Checks where the platform puts its per-user data and its socket. On Windows the user data folder
 * must be an existing absolute folder under AppData\Roaming, and data_folder joins the app
 * identifier onto it. Elsewhere each case sets XDG_DATA_HOME, HOME or XDG_RUNTIME_DIR through a
 * scoped Env and compares the resolved folders.
 */
#include "murla/platform/data_folder.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace murla::platform {
namespace {

#ifdef _WIN32

TEST(DataFolder, IsTheRoamingAppDataFolderJoinedWithTheIdentifier) {
  auto base = user_data_folder();
  ASSERT_TRUE(base.has_value()) << fmt::format("{}", base.error());
  const std::string text = base->string();
  EXPECT_TRUE(base->is_absolute()) << text;
  EXPECT_TRUE(std::filesystem::is_directory(*base)) << text;
  EXPECT_NE(text.find("\\AppData\\Roaming"), std::string::npos) << text;
  auto folder = data_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, *base / "no.vorn.murla");
}

#else

// Sets a variable, or unsets it for nullptr, for its own lifetime, and on destruction puts back
// the earlier value or its absence. name_ is only a pointer, so the name must outlive the object.
class Env {
public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~Env() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataFolder, FollowsXdgDataHomeElseTheHomeFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: "unknown path"
  };
  // An empty or relative XDG_DATA_HOME is ignored like an unset one and falls back to
  // HOME/.local/share. With HOME also unset, both calls fail.
  const Case cases[] = {
      {"/tmp/xdg-data", "/home/kari", "/tmp/xdg-data"},
      {nullptr, "/home/kari", "/home/kari/.local/share"},
      {"", "/home/kari", "/home/kari/.local/share"},
      {"relative/data", "/home/kari", "/home/kari/.local/share"},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("XDG_DATA_HOME={} HOME={}", c.xdg ? c.xdg : "(unset)",
                             c.home ? c.home : "(unset)"));
    // Declared in this order, so HOME is restored before XDG_DATA_HOME at the end of each
    // iteration.
    Env xdg("XDG_DATA_HOME", c.xdg);
    Env home("HOME", c.home);
    auto base = user_data_folder();
    auto folder = data_folder();
    if (c.expected == nullptr) {
      ASSERT_FALSE(base.has_value());
      EXPECT_EQ(fmt::format("{}", base.error()), "unknown path");
      EXPECT_FALSE(folder.has_value());
      continue;
    }
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(*base, std::filesystem::path(c.expected));
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, std::filesystem::path(c.expected) / "no.vorn.murla");
  }
}

TEST(SocketFolder, IsTheUsersOwnRuntimeFolderElseTheDataFolder) {
  namespace fs = std::filesystem;
  const fs::path data = "/home/kari/.local/share/no.vorn.murla";
  const fs::path mine = fs::temp_directory_path() / fmt::format("murla-runtime-{}", ::getpid());
  fs::create_directories(mine / "theirs");
  // XDG_RUNTIME_DIR is used only when it names an existing absolute folder. An unset, empty,
  // relative or missing one gives the data folder itself, with nothing joined onto it.
  struct Case {
    std::optional<std::string> runtime;
    fs::path expected;
  } cases[] = {
      {mine.string(), mine / "no.vorn.murla"},
      {std::nullopt, data},
      {"", data},
      {"relative/run", data},
      {(mine / "missing").string(), data},
  };
  for (const auto& c : cases) {
    Env runtime("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    EXPECT_EQ(socket_folder(data), c.expected) << c.runtime.value_or("(unset)");
  }
  // Another user's, as a session's variable can be after su or sudo.
  if (::geteuid() == 0) {
    // Only root can give the folder to another owner, so this case runs only then.
    ASSERT_EQ(::chown((mine / "theirs").c_str(), 65534, 65534), 0);
    Env runtime("XDG_RUNTIME_DIR", (mine / "theirs").c_str());
    EXPECT_EQ(socket_folder(data), data);
  }
  fs::remove_all(mine);
}

#endif

}  // namespace
}  // namespace murla::platform
