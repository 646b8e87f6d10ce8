// Crash tests run their writer as a fresh process of the test program itself,
// started to run one disabled test, so that it inherits no threads or locks
// and can be killed at any instruction without taking the test down.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TempDir;

namespace test_support {

/// What a writer started by RunCrashChild reported and how it ended.
struct CrashChildRun {
  /// The values the child reported, in order.
  std::vector<uint32_t> reported;
  /// As waitpid gives it.
  int status = 0;
  /// The end of what the child's test wrote (its failures), for the
  /// messages of a run that ended otherwise than expected.
  std::string output;

  bool KilledBySigkill() const;
};

/// Starts this program afresh running only `childTest` ("Suite.DISABLED_Name")
/// with `environment` added to its own, and collects what the child reports
/// through ReportCrashChildProgress. With `killAfter` above 0 the child is
/// killed with SIGKILL once it has reported that many values; otherwise it is
/// expected to end by itself (typically at an armed crash point). A child that
/// reports nothing for 30 s fails the test and is killed. The child's
/// standard output is discarded.
CrashChildRun RunCrashChild(const std::string& childTest,
                            const std::vector<std::pair<std::string, std::string>>& environment, int killAfter = 0);

/// A child started as RunCrashChild starts one, which the test talks with
/// while it runs: the child reports through ReportCrashChildProgress and
/// waits for the test's word through AwaitCrashChildWord, so that several
/// children can be stepped through phases together. Its standard output
/// goes to the test's standard error, where its failures show. The
/// destructor kills a child still running.
class CrashChildProcess {
 public:
  CrashChildProcess(const std::string& childTest,
                    const std::vector<std::pair<std::string, std::string>>& environment);
  ~CrashChildProcess();
  CrashChildProcess(const CrashChildProcess&) = delete;
  CrashChildProcess& operator=(const CrashChildProcess&) = delete;

  /// The child's next report; empty once the child is gone, or when it
  /// reported nothing for 30 s (then it is killed).
  std::optional<uint32_t> NextReport();
  /// Hands the child one word; false when it is gone.
  bool Tell(uint32_t word);
  /// Waits for the child to end; its status as waitpid gives it.
  int Wait();

 private:
  // Destroyed after the destructor's body has seen the child end.
  std::unique_ptr<TempDir> temp_;
  pid_t child_ = -1;
  int reports_ = -1;
  int words_ = -1;
  int status_ = 0;
};

/// In the child: whether RunCrashChild started this process. A child test
/// skips itself when it is not, so a plain run of the suite passes over it.
bool IsCrashChild();

/// In the child: hands one value to the parent. Exits the process when the
/// parent is gone, since nobody is left to judge the run.
void ReportCrashChildProgress(uint32_t value);

/// In a child of CrashChildProcess: waits for the test's next word. Exits
/// the process when the test is gone.
uint32_t AwaitCrashChildWord();

}  // namespace test_support
