// Drives the updater's Windows install for the installer test, and stands in for the installed
// program.
//
//   update_install_tool INSTALLER PUBLIC_KEY   installs INSTALLER as a downloaded update would be
//                                              (passive mode); the tool then ends with 0
//   update_install_tool                        as the installed program: writes "started.txt"
//                                              beside itself and ends

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "murla/update/updater.hpp"

using namespace murla::update;

int main(int argc, char** argv) {
  if (argc == 1) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::filesystem::path marker = std::filesystem::path(std::wstring(self, n)).parent_path() / "started.txt";
    std::ofstream(marker) << "started\n";
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_install_tool [INSTALLER PUBLIC_KEY]\n");
    return 64;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }

  Settings settings;
  settings.endpoints = {"https://127.0.0.1/latest.json"};
  settings.public_key = argv[2];
  settings.windows_install_mode = InstallMode::Passive;
  auto updater = Updater::build(settings, "0.3.2");
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().message.c_str());
    return 1;
  }
  PendingUpdate update;
  update.version = "0.4.0";
  update.url = "https://127.0.0.1/Murla_0.4.0_x64-setup.exe";
  auto r = updater->install(update, bytes.str());
  // Only a failure returns.
  std::fprintf(stderr, "%s\n", r ? "install returned" : r.error().message.c_str());
  return 1;
}
