// SPDX-License-Identifier: MIT
// What a fuzz target does when an invariant of the code under test breaks:
// abort, which libFuzzer reports with the input that did it.
#pragma once

#include <cstdlib>

inline void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}
