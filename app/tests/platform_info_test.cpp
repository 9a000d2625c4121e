/*
 * Checks that platform_info_json returns one exact byte string, built from the OS name chosen at
 * compile time and the MURLA_GPU_BACKEND macro, that repeated calls agree, and that
 * permissions_info_json reports accessibility as null.
 */
#include <gtest/gtest.h>

#include "commands/commands.hpp"

namespace murla::app {
namespace {

TEST(PlatformInfo, ExactBytes) {
#if defined(_WIN32)
  const std::string os = "Windows";
#else
  const std::string os = "Linux";
#endif
  // The literals on either side of MURLA_GPU_BACKEND join at compile time, so the macro must
  // expand to a string literal; the raw strings keep quotes and non-ASCII labels byte for byte.
  const std::string expected =
      R"J({"os":")J" + os + R"J(","gpu_backend":")J" MURLA_GPU_BACKEND R"J(","version":"0.3.2","hotkeys":[)J"
      R"J({"id":"right_control","label":"Høyre Ctrl"},{"id":"right_alt","label":"Høyre Alt"}],)J"
      R"J("languages":[{"id":"no","label":"Norsk bokmål"},{"id":"nn","label":"Norsk nynorsk"},)J"
      R"J({"id":"en","label":"Engelsk"}],"models":[{"id":"large","label":"Large (1,1 GB, best)"},)J"
      R"J({"id":"medium","label":"Medium (540 MB)"},{"id":"small","label":"Small (175 MB, raskest)"}],)J"
      R"J("formatters":[{"id":"rules","label":"Regler: tegnsetting og fyllord"},)J"
      R"J({"id":"local","label":"Lokal språkmodell (Qwen3 4B, 2,5 GB nedlasting)"}],)J"
      R"J("hotkey_hint":"Tasten svelges mens Murla kjører, så høyre Ctrl kan ikke brukes til andre snarveier samtidig."})J";
  EXPECT_EQ(platform_info_json(), expected);
  EXPECT_EQ(platform_info_json(), platform_info_json());
  EXPECT_EQ(permissions_info_json(), R"({"accessibility":null})");
}

}  // namespace
}  // namespace murla::app
