#pragma once
// What a page's request holds. The backend supplies `deliver`, which carries the answer to the
// page from whatever thread gives it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "murla/shell/shell.hpp"

namespace murla::shell {

struct Invoke::Impl {
  std::string command;
  std::string window_label;
  json::Value args;
  std::weak_ptr<AppHandle::Impl> app;
  // ok: `payload` is the result's JSON; else the error text. Called once.
  std::function<void(bool ok, std::string payload)> deliver;
  std::atomic<bool> answered{false};

  // True for the first answer only.
  bool claim() { return !answered.exchange(true); }
  void answer(bool ok, std::string payload) {
    if (claim() && deliver) deliver(ok, std::move(payload));
  }

  ~Impl();
};

}  // namespace murla::shell
