#pragma once
// One running copy of the program per user and data folder. The first start claims the folder
// for the rest of its life; a later start asks it to bring its main window forward and ends.
// When the running copy does not show its window (it is quitting, or does not get to it), the
// later start waits a while for it to end and then goes on in its place.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace murla::platform {

struct InstanceClaim {
  enum class Kind {
    First,     // this process holds the claim
    Shown,     // another copy holds it and has shown its window
    NoAnswer,  // another copy holds it, did not show its window and did not end either
    Unchecked  // the claim could not be tried (`detail` says why); the program goes on
  };
  Kind kind = Kind::Unchecked;
  std::string detail;
};

// How long a later start waits for the running copy's answer, and then, when the window was not
// shown, for the running copy to end.
inline constexpr std::chrono::seconds SHOW_ANSWER_WAIT{10};
inline constexpr std::chrono::seconds TAKE_OVER_WAIT{8};

// Called on a thread of the claim's own for every later start, with that start's launcher
// startup id (empty when it had none). Returns true once the main window was shown, false when
// it was not (refused while quitting, or not done in time); it must return well within
// SHOW_ANSWER_WAIT.
using ShowRequest = std::function<bool(const std::string& startup_id)>;

// Tries to claim `data_folder` (created when missing) for this process: on Linux a lock on a
// file in it and a local socket beside it, on Windows a named mutex owned by the calling thread
// (call it on the thread that lives as long as the process) and a message-only window. When
// another copy holds it, that copy is sent a show request with `startup_id`; without a "shown"
// answer the claim is tried again until TAKE_OVER_WAIT has passed.
InstanceClaim claim_instance(const std::filesystem::path& data_folder, const std::string& startup_id,
                             ShowRequest on_show);

}  // namespace murla::platform
