// What a fuzz target asserts of an input: a broken expectation stops the
// search at once, with the input saved, whatever NDEBUG says.
#pragma once

inline void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}
