#pragma once

#include <cstdint>

#include "murla/core/error.hpp"

namespace murla::engine {

// A TCP port of 127.0.0.1 that is free right now: bound with port 0 and closed again, so it is
// not reserved for the caller. An error is the system's error text.
Result<std::uint16_t> free_loopback_port();

}  // namespace murla::engine
