#include "Common/Utils/OwnThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <initializer_list>

namespace {

sigset_t CurrentMask() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// A thread of our own starts blocking what a program handles, and keeps
// taking the faults it causes; the thread that started it keeps its mask.
TEST(OwnThreadsTest, AThreadOfOurOwnLeavesTheProgramsSignalsToTheProgram) {
  const sigset_t before = CurrentMask();
  ASSERT_FALSE(sigismember(&before, SIGINT));
  ASSERT_FALSE(sigismember(&before, SIGTERM));
  sigset_t inThread;
  StartOwnThread([&inThread] { inThread = CurrentMask(); }).join();
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH}) {
    EXPECT_TRUE(sigismember(&inThread, number)) << number;
  }
  for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    EXPECT_FALSE(sigismember(&inThread, number)) << number;
  }
  const sigset_t after = CurrentMask();
  for (int number = 1; number < NSIG; ++number) {
    EXPECT_EQ(sigismember(&before, number), sigismember(&after, number)) << number;
  }
}

}  // namespace
