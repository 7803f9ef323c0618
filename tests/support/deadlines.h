#pragma once

// How long integration and GUI tests wait for what they expect: a line, a recorded request, a
// signal, a window, an exit. The limit only stops a test that hangs. On a loaded machine (a
// sanitizer build running more tests than it has cores) what a test expects may come seconds
// late, and the test must not fail for that. How fast something happens is judged on the manual
// executor's virtual clock in unit tests, or measured in the benchmarks.

#include <chrono>

namespace halvo::test {

inline constexpr std::chrono::milliseconds kHangLimit{60'000};

}  // namespace halvo::test
