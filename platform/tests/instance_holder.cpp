// Holds the claim on a data folder for the single-instance tests, in a process of its own:
//
//   instance_holder <data folder> <shown|refused> <work folder>
//
// Writes "holding" into the work folder once it holds the claim and "asked" at each show
// request, which it answers as told; ends with status 0 once "release" appears there.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "murla/platform/single_instance.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const fs::path folder = argv[1];
  const bool shows = std::string(argv[2]) == "shown";
  const fs::path work = argv[3];
  auto claim = murla::platform::claim_instance(folder, "", [&](const std::string&) {
    std::ofstream(work / "asked") << "asked\n";
    return shows;
  });
  if (claim.kind != murla::platform::InstanceClaim::Kind::First || !claim.detail.empty()) return 3;
  std::ofstream(work / "holding") << "holding\n";
  while (!fs::exists(work / "release")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
