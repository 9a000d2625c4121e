// A program that updates itself: it checks the manifest it is given, installs a newer release
// over its own folder and restarts into it. Built at two versions for the install test. Given a
// step, it kills itself there without a word, as a power cut or a kill -9 would stop it.
//
//   update_probe <manifest address> <extra certificate authority> <public key setting> [step]

#include <csignal>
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
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s MANIFEST_URL CA_FILE PUBLIC_KEY [STEP]\n", argv[0]);
    return 64;
  }
  std::printf("probe %s: started\n", PROBE_VERSION);
  Settings settings;
  settings.endpoints = {argv[1]};
  settings.public_key = argv[3];
  Options options;
  options.transport.extra_ca_file = argv[2];
  // As the program does at each start.
  for (const auto& folder : remove_leftovers(options).restored)
    std::printf("probe %s: put back %s\n", PROBE_VERSION, folder.c_str());
  if (argc == 5) {
    options.on_step = [stop = std::string(argv[4])](std::string_view step) {
      if (step != stop) return;
      std::fflush(nullptr);
      std::raise(SIGKILL);
    };
  }
  auto updater = Updater::build(settings, PROBE_VERSION, options);
  if (!updater) return failed(updater.error());
  if (auto in_place = updater->installable(); !in_place) return failed(in_place.error());
  auto found = updater->check();
  if (!found) return failed(found.error());
  if (!*found) {
    std::printf("probe %s: up to date\n", PROBE_VERSION);
    return 0;
  }
  auto package = updater->download(**found, {});
  if (!package) return failed(package.error());
  auto staged = updater->stage(**found, std::move(*package));
  if (!staged) return failed(staged.error());
  if (auto r = updater->install(std::move(*staged)); !r) return failed(r.error());
  std::printf("probe %s: installed %s\n", PROBE_VERSION, (*found)->version.c_str());
  auto r = updater->restart();
  return failed(r.error());
}
