#include "Common/Profile/Profiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ThrownBy.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"

namespace {

// ---- Statistics -------------------------------------------------------------

struct Stats {
  uint64_t count;
  int64_t total, max, min, average, stddev;
  bool operator==(const Stats&) const = default;
};

Stats Read(const Profiler& p) {
  return {p.GetCount(), p.GetTotal(), p.GetMax(), p.GetMin(), p.GetAverage(), p.GetStdDev()};
}

std::ostream& operator<<(std::ostream& out, const Stats& s) {
  return out << "count " << s.count << " total " << s.total << " max " << s.max << " min " << s.min << " avg "
             << s.average << " sd " << s.stddev;
}

TEST(ProfilerTest, StatisticsOfSampleSets) {
  struct Case {
    std::vector<int64_t> samples;
    Stats expected;
  };
  const Case cases[] = {
      {{}, {0, 0, 0, 0, 0, 0}},
      {{42}, {1, 42, 42, 42, 42, 0}},
      {{1, 2, 3}, {3, 6, 3, 1, 2, 1}},
      {{10, 10, 10, 10}, {4, 40, 10, 10, 10, 0}},
      {{2, 4, 4, 4, 5, 5, 7, 9}, {8, 40, 9, 2, 5, 2}},  // sample sd 2.138 rounds to 2
      {{1, 2}, {2, 3, 2, 1, 1, 1}},                     // average truncates, sd 0.707 rounds to 1
      {{0, 1000000000, 2000000000}, {3, 3000000000, 2000000000, 0, 1000000000, 1000000000}},
  };
  for (const Case& c : cases) {
    Profiler profiler;
    for (int64_t sample : c.samples) {
      profiler.AddSample(sample);
    }
    EXPECT_EQ(Read(profiler), c.expected);
  }
}

TEST(ProfilerTest, ResetStartsAfreshAndTheNextSampleReplacesTheMean) {
  Profiler profiler;
  for (int64_t sample : {100, 900, 5000}) {
    profiler.AddSample(sample);
  }
  profiler.Reset();
  EXPECT_EQ(Read(profiler), (Stats{0, 0, 0, 0, 0, 0}));
  profiler.AddSample(7);
  profiler.AddSample(9);
  // Leftover squares from before the reset would inflate the deviation.
  EXPECT_EQ(Read(profiler), (Stats{2, 16, 9, 7, 8, 1}));
  profiler.Reset();
  profiler.AddSample(-5);
  EXPECT_EQ(profiler.GetMax(), -5);
  EXPECT_EQ(profiler.GetMin(), -5);
}

TEST(ProfilerTest, ConcurrentSamplesAreAllCounted) {
  Profiler profiler;
  constexpr int kThreads = 8;
  constexpr int kSamples = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&profiler, t] {
      for (int i = 0; i < kSamples; ++i) {
        profiler.AddSample(t + 1);
        (void)profiler.GetStdDev();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(profiler.GetCount(), uint64_t{kThreads} * kSamples);
  EXPECT_EQ(profiler.GetTotal(), int64_t{kSamples} * kThreads * (kThreads + 1) / 2);
  EXPECT_EQ(profiler.GetMin(), 1);
  EXPECT_EQ(profiler.GetMax(), kThreads);
  EXPECT_EQ(profiler.GetStdDev(), 2);  // population of 1..8: sd 2.29
}

// ---- Registry ---------------------------------------------------------------

TEST(ProfilerRegistryTest, GetProfilerReturnsOneProfilerPerName) {
  ProfilerRegistry registry;
  Profiler& first = registry.GetProfiler("A::B");
  Profiler& again = registry.GetProfiler("A::B");
  Profiler& other = registry.GetProfiler("A::C");
  EXPECT_EQ(&first, &again);
  EXPECT_NE(&first, &other);
  EXPECT_EQ(registry.FindMatching(".*").size(), 2u);
}

TEST(ProfilerRegistryTest, FindMatchingNeedsAWholeNameMatch) {
  ProfilerRegistry registry;
  for (const char* name : {"MutableBuffer::SetBufferSize", "BasicMutableBuffer::CopyPrepare",
                           "BasicMutableBuffer::CopyImpl", "FileSystemAspects::GetRemoteUploadState"}) {
    registry.GetProfiler(name);
  }
  EXPECT_TRUE(registry.FindMatching("Buffer").empty());
  const auto matches = registry.FindMatching(".*Buffer.*");
  ASSERT_EQ(matches.size(), 3u);
  auto it = matches.begin();
  EXPECT_EQ((it++)->first, "BasicMutableBuffer::CopyImpl");
  EXPECT_EQ((it++)->first, "BasicMutableBuffer::CopyPrepare");
  EXPECT_EQ((it++)->first, "MutableBuffer::SetBufferSize");
  EXPECT_EQ(matches.at("MutableBuffer::SetBufferSize").get(), &registry.GetProfiler("MutableBuffer::SetBufferSize"));
}

TEST(ProfilerRegistryTest, InvalidPatternThrowsAndLeavesTheRegistryUsable) {
  ProfilerRegistry registry;
  registry.GetProfiler("A");
  ExpectWrapped<InvalidArgumentException>([&] { registry.FindMatching("(unclosed"); }, "Invalid argument",
                                          {"(unclosed"});
  // The mutex is free again.
  EXPECT_EQ(registry.FindMatching("A").size(), 1u);
  registry.GetProfiler("B");
  registry.ResetAll();
}

// A pattern that backtracks for long holds up only its own search: the
// registry's mutex, which every first run of a profiled call site takes, is
// free while it matches. "(a|aa)*b" tries every split of a run of a's into
// ones and twos before it gives up on it, a count that grows as the Fibonacci
// numbers with the run's length. A first run made while the match goes on
// must be done before the match is; with the mutex held through the match it
// could only end after it. The first run comes a few milliseconds after the
// matcher set out, so that the matcher is in its match (and would hold the
// mutex) by then. A round whose match ended before the first run began, or
// while it ran (a thread preempted for that long), tells nothing, and the
// next round's match is some four times longer.
TEST(ProfilerRegistryTest, APatternIsMatchedOutsideTheRegistrysMutex) {
  const std::string pattern = "(a|aa)*b";
  std::string run(26, 'a');
  bool shown = false;
  for (int round = 0; round < 4 && !shown; ++round, run += "aaa") {
    ProfilerRegistry registry;
    registry.GetProfiler(run);
    std::atomic<bool> matching{false};
    std::atomic<bool> matched{false};
    std::thread matcher([&] {
      matching.store(true);
      EXPECT_TRUE(registry.FindMatching(pattern).empty());
      matched.store(true);
    });
    while (!matching.load()) {
      std::this_thread::yield();
    }
    const auto late = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (std::chrono::steady_clock::now() < late) {
      std::this_thread::yield();
    }
    const bool endedBefore = matched.load();
    registry.GetProfiler("Late::Site" + std::to_string(round));
    const bool endedDuring = matched.load();
    matcher.join();
    shown = !endedBefore && !endedDuring;
  }
  EXPECT_TRUE(shown) << "in every round the first run ended only with the match";
}

TEST(ProfilerRegistryTest, APatternLongerThanTheBoundIsRefused) {
  ProfilerRegistry registry;
  registry.GetProfiler(std::string(ProfilerRegistry::kMaxPatternLength, 'a'));
  EXPECT_EQ(registry.FindMatching(std::string(ProfilerRegistry::kMaxPatternLength, 'a')).size(), 1u);
  ExpectWrapped<InvalidArgumentException>(
      [&] { registry.FindMatching(std::string(ProfilerRegistry::kMaxPatternLength + 1, 'a')); }, "Invalid argument",
      {"a pattern longer than 256 characters"});
}

TEST(ProfilerRegistryTest, ResetAllResetsEveryProfiler) {
  ProfilerRegistry registry;
  registry.GetProfiler("x").AddSample(5);
  registry.GetProfiler("y").AddSample(6);
  registry.ResetAll();
  EXPECT_EQ(registry.GetProfiler("x").GetCount(), 0u);
  EXPECT_EQ(registry.GetProfiler("y").GetCount(), 0u);
}

// ---- Names and texts --------------------------------------------------------

TEST(ProfilerTextTest, ExtractFunctionNameTakesTheQualifiedName) {
  const std::pair<const char*, const char*> cases[] = {
      {"virtual FsEntryState::RemoteData FileSystemAspects::GetRemoteUploadState(const path&)",
       "FileSystemAspects::GetRemoteUploadState"},
      {"void MutableBuffer::SetBufferSize(uint64_t)", "MutableBuffer::SetBufferSize"},
      {"Plain", "Plain"},
      {"no parenthesis here", "here"},
      {"Free(int a, int b)", "Free"},
      {"std::map<int, int> Make(int)", "Make"},
      // An anonymous namespace as GCC and as clang write it.
      {"void {anonymous}::PassSite()", "{anonymous}::PassSite"},
      {"void (anonymous namespace)::PassSite()", "{anonymous}::PassSite"},
      {"int A::(anonymous namespace)::B::(anonymous namespace)::F(int)", "A::{anonymous}::B::{anonymous}::F"},
      {"(anonymous namespace)::Holder::Holder(int)", "{anonymous}::Holder::Holder"},
      // A returned pointer or reference as GCC and as clang write it.
      {"virtual const FileSystemPerformance& FileSystemAspects::GetPerformance()",
       "FileSystemAspects::GetPerformance"},
      {"virtual const FileSystemPerformance &FileSystemAspects::GetPerformance()",
       "FileSystemAspects::GetPerformance"},
      {"const char *const *Table::Names(int)", "Table::Names"},
      {"T &&(anonymous namespace)::Forward(T &)", "{anonymous}::Forward"},
      {"bool A::operator&(const A&) const", "A::operator&"},
      {"&", ""},
      {"char **Table::Rows(int)", "Table::Rows"},
      {"Vector &Vector::operator*=(int)", "Vector::operator*="},
      {"", ""},
  };
  for (const auto& [signature, name] : cases) {
    EXPECT_EQ(ExtractFunctionName(signature), name) << signature;
  }
}

TEST(ProfilerTextTest, FormatNanosecondsPicksTheUnit) {
  struct Case {
    int64_t nanoseconds;
    const char* text;
  };
  // Each unit covers up to 1999 of itself before the next one takes over.
  const Case cases[] = {{0, "0ns"},
                        {1999, "1999ns"},
                        {2000, "2us"},
                        {1999999, "1999us"},
                        {2000000, "2ms"},
                        {2000001, "2ms"},
                        {1999999999, "1999ms"},
                        {2000000000, "2s"},
                        {-5, "-5ns"},
                        {std::numeric_limits<int64_t>::max(), "9223372036s"}};
  for (const Case& c : cases) {
    std::ostringstream out;
    out << FormatNanoseconds(c.nanoseconds);
    EXPECT_EQ(out.str(), c.text) << c.nanoseconds;
  }
}

std::string Padded(const std::string& name) { return name + std::string(59 - name.size(), ' '); }

TEST(ProfilerTextTest, ReportHasFixedColumns) {
  ProfilerRegistry registry;
  Profiler& b = registry.GetProfiler("B::Run");
  for (int64_t sample : {1000, 3000, 5000}) {
    b.AddSample(sample);
  }
  const std::string longName(60, 'L');
  registry.GetProfiler(longName).AddSample(3000000000);
  registry.GetProfiler("A::Idle");

  std::ostringstream out;
  out << std::hex;
  WriteProfilerReport(out, registry);
  const std::string expected =
      std::string(
          "Profiler name                                                   count    avg time    min time    "
          "max time    sd time\n"
          "-------------                                                   -----    --------    --------    "
          "--------    -------\n") +
      Padded("A::Idle") + "|        0|        0ns|        0ns|        0ns|       0ns\n" + Padded("B::Run") +
      "|        3|        3us|     1000ns|        5us|       2us\n" + longName +
      "|        1|        3s|        3s|        3s|       0ns\n\n";
  EXPECT_EQ(out.str(), expected);
  out.str("");
  out << 255;
  EXPECT_EQ(out.str(), "ff");  // the caller's formatting survives
}

TEST(ProfilerTextTest, EmptyRegistryReportIsTheHeaderAndAnEmptyLine) {
  ProfilerRegistry registry;
  std::ostringstream out;
  WriteProfilerReport(out, registry);
  const std::string report = out.str();
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3);
  EXPECT_EQ(report.substr(report.size() - 2), "\n\n");
}

// ---- The switch and the profiled-function pattern ---------------------------

class ProfilingSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProfilingEnabled(false); }
  void TearDown() override { SetProfilingEnabled(false); }
};

}  // namespace

// Profiler names come from the qualified function name.
namespace ProfilerTestSubjects {

int ProfiledWork(int value) {
  ORVIK_PROFILE_FUNCTION();
  return value * 2;
}

int ProfiledWorkThatTurnsProfilingOff() {
  ORVIK_PROFILE_FUNCTION();
  SetProfilingEnabled(false);
  return 0;
}

}  // namespace ProfilerTestSubjects

namespace {

using ProfilerTestSubjects::ProfiledWork;
using ProfilerTestSubjects::ProfiledWorkThatTurnsProfilingOff;

Profiler& ProfilerOf(const char* name) { return ProfilerRegistry::Instance().GetProfiler(name); }

TEST_F(ProfilingSwitchTest, OffByDefaultAndRecordsOnlyWhileOn) {
  EXPECT_FALSE(IsProfilingEnabled());
  Profiler& profiler = ProfilerOf("ProfilerTestSubjects::ProfiledWork");
  const uint64_t before = profiler.GetCount();
  ProfiledWork(1);
  EXPECT_EQ(profiler.GetCount(), before);

  SetProfilingEnabled(true);
  EXPECT_TRUE(IsProfilingEnabled());
  ProfiledWork(2);
  ProfiledWork(3);
  EXPECT_EQ(profiler.GetCount(), before + 2);
  EXPECT_GE(profiler.GetMin(), 0);

  SetProfilingEnabled(false);
  ProfiledWork(4);
  EXPECT_EQ(profiler.GetCount(), before + 2);
}

TEST_F(ProfilingSwitchTest, ScopeBegunWhileOnRecordsAfterTheSwitchGoesOff) {
  Profiler& profiler = ProfilerOf("ProfilerTestSubjects::ProfiledWorkThatTurnsProfilingOff");
  const uint64_t before = profiler.GetCount();
  SetProfilingEnabled(true);
  ProfiledWorkThatTurnsProfilingOff();
  EXPECT_EQ(profiler.GetCount(), before + 1);
}

TEST_F(ProfilingSwitchTest, ScopeOverANamedProfilerRecordsWhileOn) {
  ProfilerRegistry registry;
  Profiler& profiler = registry.GetProfiler("Actor  OnReceive");
  { ProfileScope scope(profiler); }
  EXPECT_EQ(profiler.GetCount(), 0u);
  SetProfilingEnabled(true);
  { ProfileScope scope(profiler); }
  EXPECT_EQ(profiler.GetCount(), 1u);
}

TEST_F(ProfilingSwitchTest, ScopeRecordsWhenTheFunctionThrows) {
  Profiler& profiler = ProfilerOf("BasicMutableBuffer::CopyPrepare");
  const uint64_t before = profiler.GetCount();
  SetProfilingEnabled(true);
  char storage[2];
  BasicMutableBuffer fixed(storage, sizeof(storage));
  EXPECT_THROW(fixed.Copy(MemRange("abc", 3)), std::out_of_range);
  EXPECT_EQ(profiler.GetCount(), before + 1);
}

TEST_F(ProfilingSwitchTest, BufferOperationsReportUnderTheirQualifiedNames) {
  SetProfilingEnabled(true);
  const uint64_t prepare = ProfilerOf("BasicMutableBuffer::CopyPrepare").GetCount();
  const uint64_t impl = ProfilerOf("BasicMutableBuffer::CopyImpl").GetCount();
  const uint64_t resize = ProfilerOf("MutableBuffer::SetBufferSize").GetCount();
  MutableBuffer buffer;
  buffer.Copy(MemRange("abc", 3));
  SetProfilingEnabled(false);
  // The growth runs its own CopyPrepare and CopyImpl on the new storage.
  EXPECT_EQ(ProfilerOf("BasicMutableBuffer::CopyPrepare").GetCount(), prepare + 2);
  EXPECT_EQ(ProfilerOf("BasicMutableBuffer::CopyImpl").GetCount(), impl + 2);
  EXPECT_EQ(ProfilerOf("MutableBuffer::SetBufferSize").GetCount(), resize + 1);
}

TEST_F(ProfilingSwitchTest, ProfiledCallsFromManyThreadsShareOneProfiler) {
  Profiler& profiler = ProfilerOf("ProfilerTestSubjects::ProfiledWork");
  const uint64_t before = profiler.GetCount();
  SetProfilingEnabled(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 5000; ++i) {
        ProfiledWork(i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(profiler.GetCount(), before + 20000);
}

}  // namespace
