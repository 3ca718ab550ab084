// A test whose prerequisite (a test server, a tool) is missing is skipped when run by hand,
// and fails under the project's test command (which sets DBM_TEST_STRICT=1 after installing
// and starting everything): there, a test must not pass by not running.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {

inline bool StrictPrerequisites() {
  const char* v = std::getenv("DBM_TEST_STRICT");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace testing_support

// In a test body or SetUp: fails or skips (see above) with `reason` unless `condition` holds.
#define DBM_REQUIRE(condition, reason)                                  \
  do {                                                                  \
    if (!(condition)) {                                                 \
      if (::testing_support::StrictPrerequisites()) FAIL() << (reason); \
      GTEST_SKIP() << (reason);                                         \
    }                                                                   \
  } while (false)
