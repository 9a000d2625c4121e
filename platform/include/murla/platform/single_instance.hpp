#pragma once
// One running copy of the program per user and data folder. The first start claims the folder
// for the rest of its life; a later start asks it to bring its main window forward and ends.

#include <filesystem>
#include <functional>
#include <string>

namespace murla::platform {

struct InstanceClaim {
  enum class Kind {
    First,     // this process holds the claim
    Shown,     // another copy holds it and has been asked to show its window
    NoAnswer,  // another copy holds it but did not answer
    Unchecked  // the claim could not be tried (`detail` says why); the program goes on
  };
  Kind kind = Kind::Unchecked;
  std::string detail;
};

// Called on a thread of the claim's own for every later start, with that start's launcher
// startup id (empty when it had none).
using ShowRequest = std::function<void(const std::string& startup_id)>;

// Tries to claim `data_folder` (created when missing) for this process: on Linux a lock on a
// file in it and a local socket beside it, on Windows a named mutex and a message-only window.
// When another copy holds it, that copy is sent a show request with `startup_id`.
InstanceClaim claim_instance(const std::filesystem::path& data_folder, const std::string& startup_id,
                             ShowRequest on_show);

}  // namespace murla::platform
