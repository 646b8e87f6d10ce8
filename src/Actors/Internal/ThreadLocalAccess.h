// A call may leave a stack on one thread and come back on another. Within a
// function the compiler may keep the address of a thread-local variable
// across the stack switch, so every access that can happen on both sides of
// a switch goes through an out-of-line function marked with this, which
// looks the variable up afresh (GCC also must not read such a function's
// body into its callers: noipa).
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define ORVIK_THREAD_LOCAL_ACCESS __attribute__((noinline, noipa))
#else
#define ORVIK_THREAD_LOCAL_ACCESS __attribute__((noinline))
#endif
