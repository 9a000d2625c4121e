#pragma once
// How the recogniser's threads wait for each other between steps.

namespace murla::speech {

// The spin count the recogniser's OpenMP threads use before they sleep at a barrier, when the
// environment does not name one (GOMP_SPINCOUNT or OMP_WAIT_POLICY). libgomp's own default,
// 300,000 rounds, keeps a waiting thread on its processor for about a millisecond: on a machine
// shared with other work (a browser, a call, a build) the waiting threads take the processors
// that the thread everyone waits for needs.
inline constexpr const char* RECOGNISER_SPIN_COUNT = "10000";

// libgomp reads its settings once, when the program is loaded. Without GOMP_SPINCOUNT and
// OMP_WAIT_POLICY in the environment, this sets RECOGNISER_SPIN_COUNT and starts the program
// again in place (same process, same arguments); otherwise, or where the restart fails, it
// returns. Call it first thing in main, before any thread starts. Does nothing without OpenMP.
void start_with_short_thread_spin();

}  // namespace murla::speech
