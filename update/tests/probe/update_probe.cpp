// A program that updates itself: it checks the manifest it is given, installs a newer release
// over its own folder and restarts into it. Built at two versions for the install test.
//
//   update_probe <manifest address> <extra certificate authority> <public key setting>

#include <cstdio>
#include <string>

#include "murla/update/updater.hpp"

using namespace murla::update;

namespace {

int failed(const UpdateError& e) {
  std::printf("probe %s: error %s: %s\n", PROBE_VERSION, std::string(kind_name(e.kind)).c_str(), e.message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MANIFEST_URL CA_FILE PUBLIC_KEY\n", argv[0]);
    return 64;
  }
  std::printf("probe %s: started\n", PROBE_VERSION);
  Settings settings;
  settings.endpoints = {argv[1]};
  settings.public_key = argv[3];
  Options options;
  options.transport.extra_ca_file = argv[2];
  auto updater = Updater::build(settings, PROBE_VERSION, options);
  if (!updater) return failed(updater.error());
  auto found = updater->check();
  if (!found) return failed(found.error());
  if (!*found) {
    std::printf("probe %s: up to date\n", PROBE_VERSION);
    return 0;
  }
  auto package = updater->download(**found, {});
  if (!package) return failed(package.error());
  if (auto r = updater->install(**found, *package); !r) return failed(r.error());
  std::printf("probe %s: installed %s\n", PROBE_VERSION, (*found)->version.c_str());
  auto r = updater->restart();
  return failed(r.error());
}
