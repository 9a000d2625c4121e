// The recogniser's OpenMP threads spin only briefly before they sleep: the program starts itself
// again with GOMP_SPINCOUNT set, unless the environment already says how they wait.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "murla/engine/thread_wait.hpp"

namespace {

// The probe's standard output and error, run through the shell with `environment` before it.
std::string probe_output(const std::string& environment) {
  const std::string command = "env -u GOMP_SPINCOUNT -u OMP_WAIT_POLICY " + environment + " '" +
                              std::string(MURLA_THREAD_WAIT_PROBE) + "' 'a b' c 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST(ThreadWait, TheProgramRestartsInPlaceWithAShortSpin) {
  const struct {
    std::string environment;
    std::string spin;
    std::string policy;
  } cases[] = {
      {"", std::string("GOMP_SPINCOUNT = '") + murla::speech::RECOGNISER_SPIN_COUNT + "'", ""},
      // What the user set stays.
      {"GOMP_SPINCOUNT=123", "GOMP_SPINCOUNT = '123'", ""},
      {"OMP_WAIT_POLICY=active", "", "OMP_WAIT_POLICY = 'ACTIVE'"},
  };
  for (const auto& c : cases) {
    const std::string out = probe_output(c.environment);
    int before = 0, after = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "pid %d %d", &before, &after), 2) << out;
    EXPECT_EQ(before, after) << "the same process";
    EXPECT_NE(out.find(" name thread_wait_pro"), std::string::npos) << "its own name\n" << out;
    EXPECT_NE(out.find("[a b] [c]\n"), std::string::npos) << "the same arguments\n" << out;
    if (!c.spin.empty()) {
      EXPECT_NE(out.find(c.spin), std::string::npos) << c.environment << "\n" << out;
    }
    if (!c.policy.empty()) {
      EXPECT_NE(out.find(c.policy), std::string::npos) << c.environment << "\n" << out;
    }
  }
}

}  // namespace
