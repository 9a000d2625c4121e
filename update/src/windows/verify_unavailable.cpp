// The Windows build has no libsodium yet: every signature check fails, so nothing unverified is
// ever installed.

#include "murla/update/minisign.hpp"

namespace murla::update {

Result<void> verify(const PublicKey&, const Signature&, std::string_view) {
  return fail(ErrorKind::Signature, "signature checks are not available in this build");
}

}  // namespace murla::update
