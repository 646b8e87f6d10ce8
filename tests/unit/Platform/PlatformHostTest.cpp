#include <arpa/inet.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "Platform/Internal/HostFiles.h"
#include "Platform/Platform.h"
#include "PlatformTestSupport.h"

namespace {

// -- Memory use ----------------------------------------------------------------------

TEST(MemoryUsageTest, ReadsTheResidentSizeLine) {
  TempDir dir;
  const std::string longLine(300, 'x');
  struct Case {
    const char* name;
    std::string content;
    uint64_t expected;
  } const cases[] = {
      {"plain", "Name:\tx\nVmPeak:\t  999 kB\nVmRSS:\t  123456 kB\nVmData: 5 kB\n", 123456ull * 1024},
      {"after a long line", longLine + "\nVmRSS: 7 kB\n", 7 * 1024},
      {"no line", "Name:\tx\nVmSize:\t  100 kB\n", 0},
      {"no digits", "VmRSS:\t kB\n", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformInternal::ReadMemoryUsage(dir.WriteFile(c.name, c.content)), c.expected) << c.name;
  }
  EXPECT_EQ(PlatformInternal::ReadMemoryUsage(dir.File("missing")), 0u);
}

TEST(MemoryUsageTest, ThisProcessUsesMemory) {
  EXPECT_GT(Platform::GetMemoryUsage(), 0u);
  const int trimmed = Platform::TrimMemory();
  EXPECT_TRUE(trimmed == 0 || trimmed == 1);
}

// -- Host facts -------------------------------------------------------------------------

TEST(MachineIdTest, FirstNonEmptySourceWins) {
  TempDir dir;
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const std::string primary = dir.WriteFile("primary", id + "\nsecond line\n");
  const std::string empty = dir.WriteFile("empty", "");
  const std::string fallback = dir.WriteFile("fallback", "fallback-id\n");
  const std::string missing = dir.File("missing");
  EXPECT_EQ(PlatformInternal::ReadMachineId(primary, fallback), id);
  EXPECT_EQ(PlatformInternal::ReadMachineId(empty, fallback), "fallback-id");
  EXPECT_EQ(PlatformInternal::ReadMachineId(missing, fallback), "fallback-id");
  EXPECT_EQ(PlatformInternal::ReadMachineId(missing, missing), "");
  EXPECT_EQ(PlatformInternal::ReadMachineId(empty, empty), "");
}

TEST(HostFactsTest, KernelNamesComeFromUname) {
  EXPECT_EQ(Platform::GetOsName(), "Linux");
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string expected;
  std::getline(release, expected);
  EXPECT_EQ(Platform::GetOsVersion(), expected);
  EXPECT_EQ(Platform::GetPlatformName(), "linux-rpm");
}

TEST(HostFactsTest, HypervisorSignatureMatchesTheProcessorFlag) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool hypervisorFlag = false;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) {
      hypervisorFlag = line.find(" hypervisor") != std::string::npos;
      break;
    }
  }
  const std::string name = Platform::GetHypervisorName();
  EXPECT_EQ(name.size(), hypervisorFlag ? 12u : 0u);
}

TEST(HostFactsTest, LocalAddressesAreIPv4WithoutLoopback) {
  for (const std::string& address : Platform::GetLocalIpAddresses()) {
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
  }
}

TEST(HostFactsTest, PlatformInfoNamesTheGlibcTunables) {
  const char* saved = std::getenv("GLIBC_TUNABLES");
  const std::string savedValue = saved != nullptr ? saved : "";
  ::unsetenv("GLIBC_TUNABLES");
  const auto unset = Platform::GetPlatformInfo();
  ::setenv("GLIBC_TUNABLES", "", 1);
  const auto empty = Platform::GetPlatformInfo();
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=2", 1);
  const auto set = Platform::GetPlatformInfo();
  if (saved != nullptr) {
    ::setenv("GLIBC_TUNABLES", savedValue.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
  using Entries = std::vector<PlatformBase::PlatformInfoEntry>;
  EXPECT_EQ(unset, (Entries{{"Glibc Tunables", "not-set"}}));
  EXPECT_EQ(empty, (Entries{{"Glibc Tunables", ""}}));
  EXPECT_EQ(set, (Entries{{"Glibc Tunables", "glibc.malloc.arena_max=2"}}));
}

TEST(HostFactsTest, FixedAnswersOfLinux) {
  EXPECT_EQ(Platform::GetNoSpaceErrorCode(), -28);
  EXPECT_FALSE(Platform::GetMaxExtendedAttributeSize().has_value());
  Platform::PrepareDataDirectory("/nonexistent");
  EXPECT_EQ(MessageOf<NotImplementedException>([] { Platform::GetInstallLogs("/tmp"); }),
            "This operation is not implemented.");
  EXPECT_EQ(kRecommendedFileDescriptorLimit, 4096u);
}

TEST(HostFactsTest, HostsWithoutAnImplementationSaySo) {
  EXPECT_EQ(MessageOf<NotImplementedException>([] { PlatformBase::GetMachineId(); }), "No platform specified");
  EXPECT_EQ(MessageOf<NotImplementedException>([] { PlatformBase::GetHypervisorName(); }), "No platform specified");
}

TEST(EnvironmentTest, SetVariableIsSeenByTheProcess) {
  Platform::SetEnvironmentVariable("ORVIK_PLATFORM_TEST_VARIABLE", "value 1");
  ASSERT_NE(std::getenv("ORVIK_PLATFORM_TEST_VARIABLE"), nullptr);
  EXPECT_STREQ(std::getenv("ORVIK_PLATFORM_TEST_VARIABLE"), "value 1");
  ::unsetenv("ORVIK_PLATFORM_TEST_VARIABLE");
}

// -- Console (in child processes, which may replace their standard input) ---------------

using ConsoleTest = ChildProcessTest;

// Puts a fresh pseudo-terminal with echo on at standard input.
void StandardInputOnTerminal() {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ReportAndExit("no pty");
  }
  ::dup2(slave, STDIN_FILENO);
  termios settings{};
  ::tcgetattr(STDIN_FILENO, &settings);
  settings.c_lflag |= ECHO | ICANON;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

tcflag_t LocalFlags() {
  termios settings{};
  ::tcgetattr(STDIN_FILENO, &settings);
  return settings.c_lflag;
}

TEST_F(ConsoleTest, EchoIsOffOnlyWhileTheCallbackRuns) {
  EXPECT_EXIT(
      {
        StandardInputOnTerminal();
        tcflag_t inside = 0;
        Platform::ReadWithoutEcho([&] { inside = LocalFlags(); });
        const tcflag_t after = LocalFlags();
        ReportAndExit(std::string("inside echo=") + ((inside & ECHO) ? "on" : "off") + " icanon=" +
                      ((inside & ICANON) ? "on" : "off") + " after echo=" + ((after & ECHO) ? "on" : "off"));
      },
      ::testing::ExitedWithCode(0), "inside echo=off icanon=on after echo=on");
}

TEST_F(ConsoleTest, EmptyCallbackFailsAndEchoComesBack) {
  EXPECT_EXIT(
      {
        StandardInputOnTerminal();
        std::string outcome = "no exception";
        try {
          Platform::ReadWithoutEcho(std::function<void()>());
        } catch (const std::bad_function_call&) {
          outcome = "bad_function_call";
        }
        ReportAndExit(outcome + " echo=" + ((LocalFlags() & ECHO) ? "on" : "off"));
      },
      ::testing::ExitedWithCode(0), "bad_function_call echo=on");
}

TEST_F(ConsoleTest, ReadsStandardInputUntilItsEnd) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) {
          ReportAndExit("no pipe");
        }
        ::write(fds[1], "hello", 5);
        ::close(fds[1]);
        ::dup2(fds[0], STDIN_FILENO);
        bool ran = false;
        Platform::ReadWithoutEcho([&] { ran = true; });  // not a terminal
        char buffer[16] = {};
        const int64_t first = Platform::ReadStandardInput(buffer, sizeof buffer);
        const int64_t second = Platform::ReadStandardInput(buffer + 5, 4);
        ReportAndExit("ran=" + std::to_string(ran) + " first=" + std::to_string(first) + " " + buffer +
                      " second=" + std::to_string(second));
      },
      ::testing::ExitedWithCode(0), "ran=1 first=5 hello second=0");
}

// -- File-descriptor limit (in child processes: lowering a hard limit is final) ------------

using FileDescriptorLimitTest = ChildProcessTest;

// Sets the limits, runs EnsureFileDescriptorLimit and reports the soft limit
// and the log lines.
void EnsureFrom(uint64_t soft, uint64_t hard) {
  rlimit limit{soft, hard};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ReportAndExit("setrlimit failed");
  }
  LogCapture log;
  Platform::EnsureFileDescriptorLimit();
  PlatformUnix::FileDescriptorLimit now;
  Platform::GetFileDescriptorLimit(now);
  ReportAndExit("soft=" + std::to_string(now.soft) + " log=" + log.Joined());
}

TEST_F(FileDescriptorLimitTest, RaisesTheSoftLimitTowardsTheRecommendation) {
  PlatformUnix::FileDescriptorLimit current;
  ASSERT_TRUE(Platform::GetFileDescriptorLimit(current));
  if (current.hard < 4096) {
    GTEST_SKIP() << "hard limit below 4096";
  }
  EXPECT_EXIT(EnsureFrom(1024, current.hard), ::testing::ExitedWithCode(0),
              "soft=4096 log=7:Successfully set file descriptor limit to 4096");
  EXPECT_EXIT(EnsureFrom(1024, 2048), ::testing::ExitedWithCode(0),
              "soft=2048 log=4:File descriptor limit set to 2048 which is below the "
              "recommended 4096 \\(hard limit is 2048\\)");
  EXPECT_EXIT(EnsureFrom(4096, current.hard), ::testing::ExitedWithCode(0),
              "soft=4096 log=7:File descriptor limit is 4096 \\(recommended: 4096\\)");
  EXPECT_EXIT(EnsureFrom(4100, current.hard), ::testing::ExitedWithCode(0),
              "soft=4100 log=7:File descriptor limit is 4100 \\(recommended: 4096\\)");
}

TEST(FileDescriptorLimitSetTest, SetKeepsTheHardLimit) {
  PlatformUnix::FileDescriptorLimit before;
  ASSERT_TRUE(Platform::GetFileDescriptorLimit(before));
  ASSERT_TRUE(Platform::SetFileDescriptorLimit(before.soft > 64 ? before.soft - 1 : before.soft));
  PlatformUnix::FileDescriptorLimit after;
  ASSERT_TRUE(Platform::GetFileDescriptorLimit(after));
  EXPECT_EQ(after.hard, before.hard);
  EXPECT_FALSE(Platform::SetFileDescriptorLimit(before.hard + 1));
  ASSERT_TRUE(Platform::SetFileDescriptorLimit(before.soft));
}

// -- Host name -------------------------------------------------------------------

TEST(HostNameTest, MatchesTheSystemHostName) {
  char name[1024] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(Platform::GetHostName(), name);
}

}  // namespace
