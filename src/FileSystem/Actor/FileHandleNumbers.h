// The numbers that tell the handles of one node apart: one counter for the
// whole process, so that no two handles handed out by any file system of
// the process share a number, whichever operation made them.
#pragma once

#include <cstdint>

/// The counter's current value, then the counter advanced by one; the first
/// number is 1, so no handle ever has the number 0. Any thread.
uint64_t NextFileHandleNumber();
