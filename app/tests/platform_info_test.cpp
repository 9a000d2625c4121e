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
  const std::string expected =
      R"({"os":")" + os + R"(","gpu_backend":")" MURLA_GPU_BACKEND R"(","version":"0.3.2","hotkeys":[)"
      R"({"id":"right_control","label":"Høyre Ctrl"},{"id":"right_alt","label":"Høyre Alt"}],)"
      R"("languages":[{"id":"no","label":"Norsk bokmål"},{"id":"nn","label":"Norsk nynorsk"},)"
      R"({"id":"en","label":"Engelsk"}],"models":[{"id":"large","label":"Large (1,1 GB, best)"},)"
      R"({"id":"medium","label":"Medium (540 MB)"},{"id":"small","label":"Small (175 MB, raskest)"}],)"
      R"("formatters":[{"id":"rules","label":"Regler: tegnsetting og fyllord"},)"
      R"({"id":"local","label":"Lokal språkmodell (Qwen3 4B, 2,5 GB nedlasting)"}],)"
      R"("hotkey_hint":"Tasten svelges mens Murla kjører, så høyre Ctrl kan ikke brukes til andre snarveier samtidig."})";
  EXPECT_EQ(platform_info_json(), expected);
  EXPECT_EQ(permissions_info_json(), R"({"accessibility":null})");
}

}  // namespace
}  // namespace murla::app
