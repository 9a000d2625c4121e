#pragma once
// The release manifest ("latest.json"):
//   {"version": "0.4.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig>"}}}
// "notes" and "pub_date" may be left out.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "murla/update/error.hpp"
#include "murla/update/version.hpp"

namespace murla::update {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version_text;
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry, std::less<>> platforms;
};

// A wrong shape is a Json error; a version that does not parse a Version error.
Result<Manifest> parse_manifest(std::string_view text);

// "2025-01-31T12:00:00Z", "2025-01-31T12:00:00.5+01:00".
bool is_rfc3339(std::string_view text);

// The platform key of this build: "linux-x86_64", "windows-x86_64", ...
Result<std::string> current_target();

// The name scripts/package.sh gives a release's package for a platform:
// "Murla_0.4.0_linux-x86_64.tar.gz", "Murla_0.4.0_x64-setup.exe".
std::string package_file_name(std::string_view version, std::string_view target);

// The trusted comment scripts/package.sh signs a package with: "Murla 0.4.0 <package file name>".
// It binds the signature to one release and platform.
std::string release_comment(std::string_view version, std::string_view target);

struct Url {
  std::string scheme;  // lower case
  std::string host;
  int port = 0;        // 0: the scheme's own
};
// An absolute address "scheme://host[:port][/path][?query][#fragment]"; nothing when it does not
// parse.
std::optional<Url> parse_url(std::string_view text);

}  // namespace murla::update
