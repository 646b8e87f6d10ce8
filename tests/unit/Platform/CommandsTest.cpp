/*
 * Runs real programs through the Platform functions and judges them by exit status, collected
 * output, log text and files left behind. Commands given as text go through RunCommand and
 * RunCommands, which log to a file; programs given with arguments go through RunProcess and
 * RunCommandLine, which hand back output and status. The privilege tests change user ids, which
 * belong to the whole process, so their bodies run in child processes that report back as text.
 * Helpers at the top read /proc to tell when an ended child has been reaped.
 */
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Common/Utils/OwnThreads.h"
#include "Platform/Platform.h"
#include "DirectoryWatch.h"
#include "PlatformTestSupport.h"
#include "ThreadCalls.h"
#include "MissingPrerequisite.h"

namespace {

// The state letter of process `pid` ('Z' for one that has ended and waits
// to be reaped), or nothing once it is gone.
std::optional<char> ProcessState(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) {
    return std::nullopt;
  }
  // The name in parentheses may hold any character; the state follows it.
  const size_t close = text.rfind(')');
  // A space stands between the parenthesis and the letter, hence the 2. In "42 (a) b) Z 1" the
  // last ')' is at 8 and the state at 10.
  if (close == std::string::npos || close + 2 >= text.size()) {
    return std::nullopt;
  }
  return text[close + 2];
}

// Whether some thread of this process other than the caller may still reap
// a child: it is running, or it waits for a child to end.
bool AnotherThreadMayReap() {
  const pid_t self = thread_calls::ThisThreadId();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    // The caller is running while it asks, so counting it would make the answer always true.
    if (tid == self) {
      continue;
    }
    const thread_calls::ThreadCall call = thread_calls::CurrentCall(tid);
    // A running thread counts too, as it may be just about to wait for a child.
    if (call.running || call.number == SYS_wait4 || call.number == SYS_waitid) {
      return true;
    }
  }
  return false;
}

bool OnPath(const std::string& program) {
  // The name reaches the shell as $0 and not as part of the script, so special characters in it
  // are not interpreted.
  return Platform::RunProcess("sh", {"-c", "command -v \"$0\" >/dev/null", program}) == 0;
}

class CommandsTest : public ::testing::Test {
 protected:
  std::string Log() const { return ReadWholeFile(log_); }

  // Must stay declared before log_, whose initializer calls it.
  TempDir dir_;
  // A log file whose path needs quoting for a shell.
  const std::string log_ = dir_.File("system info; 'log'.txt");
};

// -- Single commands --------------------------------------------------------------------

TEST_F(CommandsTest, StatusDecidesSuccess) {
  EXPECT_TRUE(Platform::RunCommand("true", ""));
  EXPECT_FALSE(Platform::RunCommand("false", ""));
  EXPECT_TRUE(Platform::RunCommand("test -d /", log_));
}

TEST_F(CommandsTest, OutputAndErrorsAreAppendedToTheLog) {
  dir_.WriteFile("system info; 'log'.txt", "before\n");
  EXPECT_TRUE(Platform::RunCommand("echo 'hello  world' \"x y\" plain", log_));
  EXPECT_FALSE(Platform::RunCommand("ls /nonexistent-platform-test-path", log_));
  const std::string log = Log();
  // rfind from position 0 is a prefix test: the earlier text is still there, and the quotes are
  // gone while the double space inside them is kept.
  EXPECT_EQ(log.rfind("before\nhello  world x y plain\n", 0), 0u) << log;
  EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;
}

// Our threads block the signals a program handles; a mask survives exec, so
// a command one of them starts would otherwise ignore Ctrl-C and SIGTERM.
TEST_F(CommandsTest, ACommandStartedByAThreadOfOurOwnStartsWithNoSignalBlocked) {
  bool ran = false;
  // Joined before ran and the log are read, since the thread writes both.
  StartOwnThread([this, &ran] { ran = Platform::RunCommand("grep SigBlk /proc/self/status", log_); }).join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(Log(), "SigBlk:\t0000000000000000\n");
}

TEST_F(CommandsTest, MissingProgramFailsWithAClearLine) {
  EXPECT_FALSE(Platform::RunCommand("no-such-program-here --flag", log_));
  EXPECT_EQ(Log(), "no-such-program-here: command not found\n");
}

TEST_F(CommandsTest, ShellSyntaxIsNeverInterpreted) {
  const std::string marker = dir_.File("pwned");
  const std::string attempts[] = {
      "echo hi; touch " + marker,         "echo hi && touch " + marker,
      "echo $(touch " + marker + ")",     "echo `touch " + marker + "`",
      "echo \"$(touch " + marker + ")\"", "echo hi | touch " + marker,
      "touch " + marker + " &",           "echo 'unbalanced",
  };
  for (const std::string& command : attempts) {
    // The command as a whole is refused, so even the harmless echo in front of the operator does
    // not count as a success.
    EXPECT_FALSE(Platform::RunCommand(command, log_)) << command;
  }
  EXPECT_FALSE(boost::filesystem::exists(marker));
  // Quoted, the same characters are plain text.
  dir_.WriteFile("system info; 'log'.txt", "");
  // Single quotes keep everything, a backslash in double quotes frees the dollar sign, and one
  // outside quotes frees the ampersand.
  EXPECT_TRUE(Platform::RunCommand("echo 'a;b|c $x' \"y\\$\" a\\&b", log_));
  EXPECT_EQ(Log(), "a;b|c $x y$ a&b\n");
}

TEST_F(CommandsTest, ShellBuiltinRunsInTheShell) {
  EXPECT_TRUE(Platform::RunCommand("umask", log_));
  const std::string log = Log();
  // Four octal digits and a newline, such as "0022".
  ASSERT_EQ(log.size(), 5u) << log;
  EXPECT_EQ(log[0], '0');
}

TEST_F(CommandsTest, BackgroundCommandsAreStartedAndNotWaitedFor) {
  const std::string marker = dir_.File("started");
  EXPECT_EQ(Platform::MakeBackgroundCommand("sleep 5"), "sleep 5 >/dev/null &");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Platform::RunCommand(Platform::MakeBackgroundCommand("sleep 0.3"), ""));
  // A call that waited would take at least the 300 ms of the sleep, so the 250 ms limit tells the
  // two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(Platform::RunCommand(Platform::MakeBackgroundCommand("touch " + marker), log_));
  // The command may still be running when RunCommand returns, so the marker has to be waited for.
  EXPECT_TRUE(WaitInDirectory(dir_.Path().string(), [&] { return boost::filesystem::exists(marker); }));
  // A missing program is reported even for a background command, although its exit status is not
  // waited for.
  EXPECT_FALSE(Platform::RunCommand(Platform::MakeBackgroundCommand("no-such-program-here"), log_));
}

TEST_F(CommandsTest, KillCommandEndsProcessesOfThatName) {
  // A single quote cannot stand inside single quotes: the quoting is closed, an escaped quote
  // added, and the quoting opened again.
  EXPECT_EQ(Platform::MakeKillCommand("my proc's"), "pkill 'my proc'\\''s'");
  if (!OnPath("pkill") || !OnPath("pgrep")) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "pkill or pgrep is not installed here";
  }
  // A copy of sleep under a name no other process has.
  const std::string name = "zzslp" + std::to_string(::getpid() % 100000);
  const std::string sleeper = dir_.File(name);
  boost::filesystem::copy_file("/bin/sleep", sleeper);
  ::chmod(sleeper.c_str(), 0755);
  // The 30 seconds outlast the test but also bound how long the process stays if an assertion
  // below ends the test early.
  ASSERT_TRUE(Platform::RunCommand(Platform::MakeBackgroundCommand(sleeper + " 30"), ""));
  std::string found;
  // Linux keeps 15 characters of a process name. This one has at most ten, "zzslp" and up to five
  // digits, so -x can match it whole.
  ASSERT_EQ(Platform::RunProcess("pgrep", {"-x", name}, &found), 0);
  const pid_t pid = static_cast<pid_t>(std::stol(found));
  // Success means that the signal was sent, not that the process has ended; the loop below waits
  // for that.
  EXPECT_TRUE(Platform::RunCommand(Platform::MakeKillCommand(name), ""));
  // Until the child is reaped, or has ended with no thread left to reap it.
  for (;;) {
    // Asked first: a reaper seen neither running nor waiting before the
    // child is seen ended will not reap it.
    const bool mayReap = AnotherThreadMayReap();
    const std::optional<char> state = ProcessState(pid);
    if (!state) {
      break;
    }
    // An ended child that no thread will reap would keep its entry in /proc and the loop would
    // spin forever, so the test fails here instead.
    ASSERT_FALSE(*state == 'Z' && !mayReap) << "nothing reaps the ended child";
    std::this_thread::yield();
  }
  // Once reaped, nothing of that name is left to kill.
  EXPECT_FALSE(Platform::RunCommand(Platform::MakeKillCommand(name), ""));
}

// -- Command lists ----------------------------------------------------------------------

TEST_F(CommandsTest, EmptyListSucceedsWithoutRunningAnything) {
  EXPECT_TRUE(Platform::RunCommands({}, log_, true));
  // Not even the log file is created, though echo lines were asked for.
  EXPECT_FALSE(boost::filesystem::exists(log_));
}

TEST_F(CommandsTest, EveryCommandRunsAfterItsEchoLine) {
  // One failing command makes the whole result false, yet the commands after it still run.
  EXPECT_FALSE(
      Platform::RunCommands({"echo one", "ls /nonexistent-platform-test-path", "echo 'three;'"}, log_, true));
  const std::string log = Log();
  // Echo line and output are searched as one string, which proves that the output follows its own
  // line directly. The echo line shows the command as given, quotes included.
  const std::size_t first = log.find("Executing command: echo one\none\n");
  const std::size_t second = log.find("Executing command: ls /nonexistent-platform-test-path\n");
  const std::size_t third = log.find("Executing command: echo 'three;'\nthree;\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(third, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  // Without echo lines, commands that print nothing leave nothing to read in the log.
  EXPECT_TRUE(Platform::RunCommands({"true", "true"}, dir_.File("quiet"), false));
  EXPECT_EQ(ReadWholeFile(dir_.File("quiet")), "");
}

TEST_F(CommandsTest, SystemInformationNamesEachCommand) {
  const bool allInstalled = OnPath("lshw") && OnPath("lsmod");
  // A missing lshw or lsmod makes the result false, but the checks below expect the remaining
  // commands to be logged all the same.
  EXPECT_EQ(Platform::CollectSystemInformation(log_), allInstalled);
  const std::string log = Log();
  EXPECT_NE(log.find("Executing command: lshw -sanitize\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Executing command: lsmod\n"), std::string::npos) << log;
  // The 0 is the first digit of the printed mask, so this also shows that umask really ran.
  EXPECT_NE(log.find("Executing command: umask\n0"), std::string::npos) << log;
  if (!OnPath("lshw")) {
    EXPECT_NE(log.find("lshw: command not found\n"), std::string::npos) << log;
  }
}

// -- Programs started directly ------------------------------------------------------------

TEST_F(CommandsTest, RunProcessCollectsAllOutputAndTheStatus) {
  std::string output;
  // More than a Linux pipe holds by default (64 KiB), so the output must be read while the program
  // runs; waiting for its end first would block both sides.
  EXPECT_EQ(Platform::RunProcess("head", {"-c", "300000", "/dev/zero"}, &output), 0);
  EXPECT_EQ(output, std::string(300000, '\0'));

  output.clear();
  EXPECT_EQ(Platform::RunProcess("sh", {"-c", "echo out; echo err >&2; exit 3"}, &output), 3);
  // Standard error lands in the same string as standard output, in the order written.
  EXPECT_EQ(output, "out\nerr\n");

  // Death by a signal gives 256 plus its number, here 265, which no exit status from 0 to 255 can
  // equal.
  EXPECT_EQ(Platform::RunProcess("sh", {"-c", "kill -9 $$"}), 256 + 9);
  // Large output that nobody asked for must not stall or fail the program either.
  EXPECT_EQ(Platform::RunProcess("head", {"-c", "300000", "/dev/zero"}), 0);
}

TEST_F(CommandsTest, RunProcessGivesMinusOneWhenTheProgramCannotStart) {
  std::string output = "kept";
  EXPECT_EQ(Platform::RunProcess("no-such-program-here", {}, &output), -1);
  EXPECT_EQ(Platform::RunProcess(dir_.File("missing"), {"x"}), -1);
  // A failed start leaves the caller's string untouched.
  EXPECT_EQ(output, "kept");
}

TEST_F(CommandsTest, RunCommandLineSplitsAtWhiteSpaceOnly) {
  std::string output;
  // Quotes have no meaning here: the arguments are "[%s]", "a", "'b" and "c'", and printf repeats
  // its format for each of the last three.
  EXPECT_EQ(Platform::RunCommandLine("printf", "[%s]  a \t 'b c'", &output), 0);
  EXPECT_EQ(output, "[a]['b][c']");
  output.clear();
  // Empty text gives no argument at all, not one empty argument, so printf lacks its format and
  // fails.
  EXPECT_EQ(Platform::RunCommandLine("printf", "", &output), 1);
}

// -- Privileges (in child processes: the effective user belongs to the process) ------------

using PrivilegesTest = ChildProcessTest;

TEST_F(PrivilegesTest, ScopeRaisesAndDropsTheEffectiveUser) {
  if (::getuid() != 0) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "needs a superuser to set up the user ids";
  }
  // The saved user id stays 0, and that is what lets the scope raise the effective id to 0 and put
  // 65534 back when it ends.
  EXPECT_EXIT(
      {
        // Real and effective user nobody, but able to become root again.
        if (::setresuid(65534, 65534, 0) != 0) {
          ReportAndExit("setresuid failed");
        }
        std::string report;
        {
          OnExitScope scope = Platform::GetElevatedPrivilegesScope();
          report += "inside=" + std::to_string(::geteuid()) + " armed=" + std::to_string(scope.IsArmed());
        }
        report += " after=" + std::to_string(::geteuid());
        ReportAndExit(report);
      },
      ::testing::ExitedWithCode(0), "inside=0 armed=1 after=65534");
}

TEST_F(PrivilegesTest, WithoutTheRightToElevate) {
  // With all three ids at 65534 there is no way back to root. The Try form then returns an unarmed
  // scope and leaves the user as it was, while the other form throws.
  EXPECT_EXIT(
      {
        // A superuser first gives up every way back.
        if (::getuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) {
          ReportAndExit("setresuid");
        }
        const uid_t before = ::geteuid();
        std::string report;
        {
          OnExitScope scope = Platform::TryGetElevatedPrivilegesScope();
          report += "armed=" + std::to_string(scope.IsArmed());
        }
        report += " unchanged=" + std::to_string(::geteuid() == before);
        report +=
            " throws=" +
            std::string(MessageOf<ElevatedPermissionsException>([] { Platform::GetElevatedPrivilegesScope(); }));
        ReportAndExit(report);
      },
      ::testing::ExitedWithCode(0), "armed=0 unchanged=1 throws=Could not elevate permissions.");
}

TEST(OnExitScopeTest, RunsItsActionOnceWhenArmed) {
  int runs = 0;
  {
    OnExitScope empty;
    EXPECT_FALSE(empty.IsArmed());
    OnExitScope scope([&] { ++runs; });
    OnExitScope moved = std::move(scope);
    // Moving hands the action over: were the source still armed, the count below would be 2.
    EXPECT_FALSE(scope.IsArmed());
    EXPECT_TRUE(moved.IsArmed());
  }
  EXPECT_EQ(runs, 1);
  {
    OnExitScope scope([&] { ++runs; });
    scope.Disarm();
  }
  // Still 1 from the first block, because the disarmed scope ended without running its action.
  EXPECT_EQ(runs, 1);
}

}  // namespace
