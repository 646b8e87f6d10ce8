#include "FileAccessor/Linux/PageCacheReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileTestSupport.h"

namespace {

constexpr uint64_t kPiece = PageCacheReader::kPieceSize;

// Bytes that differ at every offset within any piece, so that a piece
// copied to or from the wrong place shows.
std::string Pattern(uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 4093) % 251);
  }
  return bytes;
}

// A file of distinct bytes, read once so that the page cache holds it.
class CachedFile {
 public:
  CachedFile(const TempDir& dir, uint64_t size) : content_(Pattern(size)) {
    const std::string path = dir.File("cached");
    {
      std::ofstream out(path, std::ios::binary);
      out.write(content_.data(), static_cast<std::streamsize>(content_.size()));
    }
    fd_ = ::open(path.c_str(), O_RDONLY);
    std::string sink(content_.size(), '\0');
    EXPECT_EQ(::pread(fd_, sink.data(), sink.size(), 0), static_cast<ssize_t>(sink.size()));
  }
  ~CachedFile() { ::close(fd_); }
  int Fd() const { return fd_; }
  const std::string& Content() const { return content_; }

  // Drops the file's pages from the page cache; false when the file system
  // keeps them (tmpfs holds files nowhere else).
  bool Evict() const {
    ::fdatasync(fd_);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    void* map = ::mmap(nullptr, content_.size(), PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
      return false;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident((content_.size() + page - 1) / page);
    const bool looked = ::mincore(map, content_.size(), resident.data()) == 0;
    ::munmap(map, content_.size());
    if (!looked) {
      return false;
    }
    for (unsigned char entry : resident) {
      if ((entry & 1) != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  std::string content_;
  int fd_ = -1;
};

struct ReadCase {
  const char* name;
  uint64_t offset;
  uint64_t length;
};

// File of 3 MiB and 123 bytes; the reads cross piece and page boundaries at
// every alignment that matters.
constexpr uint64_t kFileSize = 3 * 1024 * 1024 + 123;
const ReadCase kCachedReads[] = {
    {"one byte", 5, 1},
    {"below two pieces", 7, 2 * kPiece - 1},
    {"exactly two pieces", 0, 2 * kPiece},
    {"two pieces and a byte", 4095, 2 * kPiece + 1},
    {"one MiB at an odd offset", 1, 1024 * 1024},
    {"one MiB past a page", 4097, 1024 * 1024},
    {"a length no page divides", 3 * kPiece - 1, 5 * kPiece + 4093},
    {"more than the most pieces", 0, 3 * 1024 * 1024},
    {"up to the last byte", kFileSize - 2 * kPiece - 17, 2 * kPiece + 17},
};

class PageCacheReaderTest : public testing::TestWithParam<unsigned> {
 protected:
  TempDir dir_;
};

TEST_P(PageCacheReaderTest, CopiesEveryByteToItsPlace) {
  PageCacheReader reader(GetParam());
  CachedFile file(dir_, kFileSize);
  for (const ReadCase& read : kCachedReads) {
    // Guard bytes on both sides catch a piece written beyond its range.
    std::string buffer(read.length + 2, '#');
    ASSERT_TRUE(reader.TryRead(file.Fd(), buffer.data() + 1, read.length, read.offset)) << read.name;
    EXPECT_EQ(buffer.front(), '#') << read.name;
    EXPECT_EQ(buffer.back(), '#') << read.name;
    EXPECT_TRUE(buffer.compare(1, read.length, file.Content(), read.offset, read.length) == 0) << read.name;
  }
}

TEST_P(PageCacheReaderTest, ReportsFalseForWhatItCannotCopyWhole) {
  PageCacheReader reader(GetParam());
  CachedFile file(dir_, kFileSize);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const int closed = ::dup(file.Fd());
  ::close(closed);
  struct Refused {
    const char* name;
    int fd;
    uint64_t offset;
  };
  const Refused cases[] = {
      {"at the end of the file", file.Fd(), kFileSize},
      {"past the end of the file", file.Fd(), kFileSize + 10 * kPiece},
      {"across the end of the file", file.Fd(), kFileSize - kPiece},
      {"a closed descriptor", closed, 0},
      {"no descriptor", -1, 0},
      {"a pipe", pipe[0], 0},
  };
  std::string buffer(4 * kPiece, '\0');
  for (const Refused& read : cases) {
    EXPECT_FALSE(reader.TryRead(read.fd, buffer.data(), buffer.size(), read.offset)) << read.name;
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
}

// Reading without waiting still starts the disk's read-ahead, which may
// finish while the pieces are copied: a read of an evicted file either
// reports false or has every byte right, never a mix.
TEST_P(PageCacheReaderTest, AnEvictedFileGivesFalseOrTheRightBytes) {
  PageCacheReader reader(GetParam());
  CachedFile file(dir_, kFileSize);
  for (uint64_t offset : {uint64_t{0}, kPiece + 1, 2 * kPiece * 3 - 5}) {
    if (!file.Evict()) {
      GTEST_SKIP() << "this file system keeps the file in memory";
    }
    const uint64_t length = 4 * kPiece;
    std::string buffer(length, '\0');
    if (reader.TryRead(file.Fd(), buffer.data(), length, offset)) {
      EXPECT_TRUE(buffer.compare(0, length, file.Content(), offset, length) == 0) << "at " << offset;
    }
  }
}

TEST_P(PageCacheReaderTest, ManyCallersAtOnceEachGetTheirOwnBytes) {
  PageCacheReader reader(GetParam());
  CachedFile file(dir_, kFileSize);
  constexpr int kCallers = 6;
  constexpr int kReadsEach = 40;
  std::vector<std::thread> callers;
  std::vector<int> wrong(kCallers, 0);
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      std::string buffer;
      for (int i = 0; i < kReadsEach; ++i) {
        const uint64_t offset = (static_cast<uint64_t>(caller) * 7919 + i * 65537) % kPiece;
        const uint64_t length = 2 * kPiece + (i * 4099) % (3 * kPiece);
        buffer.assign(length, '\0');
        if (!reader.TryRead(file.Fd(), buffer.data(), length, offset) ||
            buffer.compare(0, length, file.Content(), offset, length) != 0) {
          ++wrong[caller];
        }
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  for (int caller = 0; caller < kCallers; ++caller) {
    EXPECT_EQ(wrong[caller], 0) << "caller " << caller;
  }
}

INSTANTIATE_TEST_SUITE_P(Helpers, PageCacheReaderTest, testing::Values(0u, 1u, 3u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return std::to_string(info.param) + "Helpers";
                         });

// Samples of reads that went the way chosen, not probes.
constexpr CopyCosts::Choice kSharedRead{true, false, false};
constexpr CopyCosts::Choice kSoloRead{false, false, false};

// How many of `reads` choices share the copy with helpers.
int SharedChoices(CopyCosts& costs, int reads) {
  int shared = 0;
  for (int i = 0; i < reads; ++i) {
    shared += costs.ShareNext().share ? 1 : 0;
  }
  return shared;
}

// The choices out of `choices` that probe when a run of kProbeRun starts
// every `every` choices.
int ProbesIn(int choices, int every) {
  constexpr int kRun = static_cast<int>(CopyCosts::kProbeRun);
  return choices / every * kRun + std::min(kRun, choices % every);
}

TEST(CopyCosts, GoesTheCheaperWayAndTriesTheOtherInRunsTheRarerTheDearerItIs) {
  constexpr int kEvery = static_cast<int>(CopyCosts::kProbeEvery);
  constexpr int kAtMostEvery = static_cast<int>(CopyCosts::kProbeAtMostEvery);
  constexpr int kChoices = 3 * kAtMostEvery;
  struct Case {
    const char* name;
    int64_t shared;  // 0: no sample
    int64_t solo;
    bool sharingPreferred;
    // A probe run starts every this many choices.
    int every;
  };
  const Case cases[] = {
      {"sharing cheaper", 100, 300, true, 3 * kEvery}, {"alone cheaper", 300, 100, false, 3 * kEvery},
      {"equal costs share", 200, 200, true, kEvery},   {"sharing never measured", 0, 100, true, kEvery},
      {"alone never measured", 100, 0, false, kEvery}, {"sharing far dearer", 100000, 100, false, kAtMostEvery},
  };
  for (const Case& c : cases) {
    CopyCosts costs;
    if (c.shared != 0) {
      costs.Record(kSharedRead, c.shared);
    }
    if (c.solo != 0) {
      costs.Record(kSoloRead, c.solo);
    }
    const int probes = ProbesIn(kChoices, c.every);
    EXPECT_EQ(SharedChoices(costs, kChoices), c.sharingPreferred ? kChoices - probes : probes) << c.name;
  }
}

TEST(CopyCosts, AWayThatTurnsDearerLosesItsTurnWithinAFewReads) {
  CopyCosts costs;
  costs.Record(kSharedRead, 100);
  costs.Record(kSoloRead, 200);
  EXPECT_EQ(costs.SharedCost(), 100);
  // The machine gets busy: shared copies now cost four times as much.
  int samples = 0;
  while (costs.SharedCost() <= costs.SoloCost() && samples < 100) {
    costs.Record(kSharedRead, 400);
    ++samples;
  }
  EXPECT_GT(costs.SharedCost(), costs.SoloCost());
  EXPECT_LE(samples, 8) << "the average follows too slowly";
  // Now 222 against 200: a probe run starts every 64 * 1.11 choices.
  EXPECT_EQ(costs.SharedCost(), 222);
  const int every = static_cast<int>(CopyCosts::kProbeEvery) * 222 / 200;
  EXPECT_EQ(SharedChoices(costs, 2 * every), ProbesIn(2 * every, every));
  // A sample never counts as free, however fast the clock said it was.
  CopyCosts fast;
  fast.Record(kSoloRead, 0);
  EXPECT_EQ(fast.SoloCost(), 1);
}

TEST(CopyCosts, TheFirstSharedReadAfterOneCopiedAloneIsAWarmUp) {
  CopyCosts costs;
  costs.Record(kSharedRead, 300);
  costs.Record(kSoloRead, 100);
  // Alone is cheaper: choices copy alone until a probe run of sharing.
  std::vector<CopyCosts::Choice> choices;
  for (uint64_t i = 0; i < 3 * CopyCosts::kProbeAtMostEvery; ++i) {
    choices.push_back(costs.ShareNext());
  }
  int warmUps = 0;
  for (size_t i = 0; i < choices.size(); ++i) {
    const bool afterAlone = i == 0 || !choices[i - 1].share;
    EXPECT_EQ(choices[i].warmUp, choices[i].share && afterAlone) << "choice " << i;
    warmUps += choices[i].warmUp ? 1 : 0;
  }
  EXPECT_GT(warmUps, 1);
  // A choice to copy alone is never a warm-up.
  CopyCosts fresh;
  fresh.Record(kSharedRead, 100);
  const CopyCosts::Choice first = fresh.ShareNext();
  EXPECT_TRUE(first.share);
  EXPECT_TRUE(first.warmUp);
  EXPECT_FALSE(fresh.ShareNext().warmUp);
}

// Reads made with `costs`, each costing what `costOf(choice, read)` says
// (nanoseconds per MiB) and recorded as TryRead records it: warm-ups not.
struct ReadRun {
  int shared = 0;
  int64_t total = 0;
};
template <typename CostOf>
ReadRun RunReads(CopyCosts& costs, int reads, CostOf&& costOf) {
  ReadRun run;
  for (int i = 0; i < reads; ++i) {
    const CopyCosts::Choice choice = costs.ShareNext();
    const int64_t cost = costOf(choice, i);
    run.shared += choice.share ? 1 : 0;
    run.total += cost;
    if (!choice.warmUp) {
      costs.Record(choice, cost);
    }
  }
  return run;
}

// Reads whose costs are what a machine with slow wake-ups charges: sharing
// is cheap while the helpers are awake, but the first shared read after
// copying alone waits for them to wake.
TEST(CopyCosts, SlowWakeUpsDoNotCostSharingItsTurn) {
  constexpr int64_t kSharedAwake = 50;
  constexpr int64_t kSharedWaking = 900;
  constexpr int64_t kAlone = 150;
  CopyCosts costs;
  constexpr int kReads = 20000;
  bool helpersAwake = false;
  const ReadRun run = RunReads(costs, kReads, [&](const CopyCosts::Choice& choice, int) {
    const int64_t cost = !choice.share ? kAlone : helpersAwake ? kSharedAwake : kSharedWaking;
    helpersAwake = choice.share;
    return cost;
  });
  // Only the probes copy alone.
  EXPECT_GT(run.shared, kReads * 95 / 100);
  EXPECT_LT(costs.SharedCost(), costs.SoloCost());
}

TEST(CopyCosts, ProbesWeighMoreAndAreCappedTheWayChosenIsNot) {
  constexpr CopyCosts::Choice kSharedProbe{true, false, true};
  struct Case {
    const char* name;
    int64_t before;  // 0: no sample yet
    CopyCosts::Choice choice;
    int64_t sample;
    int64_t after;
  };
  const Case cases[] = {
      {"the way chosen takes a stall in full, an eighth", 100, kSharedRead, 4100, 600},
      {"the way chosen takes a cheaper read an eighth", 400, kSharedRead, 80, 360},
      {"a probe's stall counts for twice the average", 200, kSharedProbe, 100000, 300},
      {"a probe's cheaper read weighs half", 400, kSharedProbe, 100, 250},
      {"a first sample is the average, probe or not", 0, kSharedProbe, 5000, 5000},
  };
  for (const Case& c : cases) {
    CopyCosts costs;
    if (c.before != 0) {
      costs.Record(kSharedRead, c.before);
    }
    costs.Record(c.choice, c.sample);
    EXPECT_EQ(costs.SharedCost(), c.after) << c.name;
    EXPECT_EQ(costs.SoloCost(), 0) << c.name;
  }
}

// Costs seen on a virtual machine: copies shared with awake helpers take
// 42 us a MiB, alone 65 us, and a shared read whose helper lost its
// processor mid-copy waits about 4 ms for it.
constexpr int64_t kSharedCopy = 42000;
constexpr int64_t kSoloCopy = 65000;
constexpr int64_t kStalledCopy = 4000000;

TEST(CopyCosts, OneStalledReadKeepsSharingOffForAFewHundredReadsOnly) {
  CopyCosts costs;
  constexpr int kReads = 20000;
  constexpr int kStallAt = 1000;
  bool stalled = false;
  int aloneAfterStall = 0;
  const ReadRun run = RunReads(costs, kReads, [&](const CopyCosts::Choice& choice, int read) {
    if (!choice.share) {
      aloneAfterStall += stalled ? 1 : 0;
      return kSoloCopy;
    }
    if (read >= kStallAt && !stalled) {
      stalled = true;
      return kStalledCopy;
    }
    return kSharedCopy;
  });
  ASSERT_TRUE(stalled);
  // About 800 reads alone until probes show sharing cheap again; with the
  // probes averaged as the way chosen is, some 2,400.
  EXPECT_LT(aloneAfterStall, 1500);
  EXPECT_GT(run.shared, kReads * 90 / 100);
}

TEST(CopyCosts, SharingThatStallsOftenCopiesAlone) {
  CopyCosts costs;
  constexpr int kReads = 20000;
  // One shared read in twenty stalls: 240 us a MiB on average, against 65
  // alone.
  int sharedReads = 0;
  const ReadRun run = RunReads(costs, kReads, [&](const CopyCosts::Choice& choice, int) {
    if (!choice.share) {
      return kSoloCopy;
    }
    return ++sharedReads % 20 == 0 ? kStalledCopy : kSharedCopy;
  });
  EXPECT_LT(run.total / kReads, kSoloCopy * 3 / 2);
  EXPECT_LT(run.shared, kReads / 4);
}

TEST(PageCacheReaderProcess, HasHelpersOnAMachineWithSeveralProcessors) {
  const unsigned processors = std::thread::hardware_concurrency();
  const unsigned helpers = PageCacheReader::Instance().HelperCount();
  EXPECT_LT(helpers, PageCacheReader::kMaxPieces);
  if (processors >= 4) {
    EXPECT_GE(helpers, 1u);
  }
  EXPECT_EQ(&PageCacheReader::Instance(), &PageCacheReader::Instance());
}

}  // namespace
