// The values a build gives the program: its version, and where and with which key it looks for
// updates. Compiled on its own for each program (CMake: murla_build_values for the development
// program, murla_release_values for a release's), so the two differ in this object only.

#include "config/app_config.hpp"

#if !defined(MURLA_APP_VERSION) || !defined(MURLA_UPDATER_ENDPOINT) || !defined(MURLA_UPDATER_PUBKEY)
#error "the build values are missing"
#endif

namespace murla::app {

namespace {
constexpr bool valid_version() {
  SemVer v;
  return parse_semver(MURLA_APP_VERSION, v);
}
static_assert(valid_version(), "the version must be a semantic version");
}  // namespace

extern const std::string_view VERSION = MURLA_APP_VERSION;
extern const std::string_view UPDATER_ENDPOINT = MURLA_UPDATER_ENDPOINT;
extern const std::string_view UPDATER_PUBKEY = MURLA_UPDATER_PUBKEY;

// The same values on one line, which scripts/package.sh reads back from the built program.
[[gnu::used]] extern const char BUILD_VALUES[] =
    "murla-build-values version=" MURLA_APP_VERSION " endpoint=" MURLA_UPDATER_ENDPOINT " pubkey=" MURLA_UPDATER_PUBKEY
    " end";

}  // namespace murla::app
