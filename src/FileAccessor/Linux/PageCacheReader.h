// Copies large reads of a file straight out of the page cache, cut into
// pieces that a few helper threads copy alongside the caller. Copying from
// the page cache is bound by memory bandwidth, which one thread does not
// exhaust; a read the kernel serves while taking it runs on the submitting
// thread only, so a batch of such reads would otherwise run one after
// another there.
//
// Never waits for the disk: every piece is read with RWF_NOWAIT, and a read
// that finds a byte missing from the page cache, or the file ending early,
// or any error, reports false so that the caller reads the usual way.
//
// Threads: TryRead may be called on any number of threads at once. The
// caller copies pieces of its own read too and returns only once every
// piece of it is done, so a read never depends on a helper being free. The
// helpers linger after each piece (see LingeringThreads): back-to-back reads
// then find them awake. Whether helpers pay off depends on the machine of
// the moment (on a busy one they are preempted and the caller waits for
// them; on a saturated memory bus the copies do not go faster side by
// side): see CopyCosts.
#pragma once

#include <atomic>
#include <cstdint>

#include "FileAccessor/Linux/LingeringThreads.h"

// What reads have cost lately copied with helpers and copied alone, and so
// which way the next read goes: the cheaper one, except now and then one
// that goes the other way so that a change of conditions shows (one in
// kProbeEvery times how many times dearer the other way is, at least one in
// kProbeAtMostEvery). A probe is a run of kProbeRun reads: the first read
// shared after one copied alone finds the helpers asleep and pays for waking
// them, which the next ones of a batch would not, so that read is a warm-up
// whose cost is not recorded. Counted, its wake-up would weigh on every
// probe of sharing, and on a machine whose wake-ups are slow keep the
// reads copying alone at several times the cost.
// Costs are running averages, over about the last kAverageOver samples of
// the way chosen; a way with no sample yet counts as free, so each is tried
// first.
// The way that is only probed gets two samples per probe run, so an average
// over its last eight would speak of conditions thousands of reads old: one
// read that waited for a preempted helper kept the reads copying alone for
// a second or so, probe after probe failing to outweigh it. So a probe's
// sample moves its way's average halfway towards it, and counts for at most
// kProbeCap times that average: a probe run or two shows a change of
// conditions, and one unlucky probe cannot push the next probes out by
// thousands of reads. The way chosen takes its samples in full, an eighth
// each: stalls that come often are a real cost of that way.
// Any thread; concurrent updates may lose a sample, which only makes an
// average lag.
class CopyCosts {
 public:
  static constexpr uint64_t kProbeEvery = 64;
  static constexpr uint64_t kProbeAtMostEvery = 4096;
  static constexpr uint64_t kProbeRun = 3;
  static constexpr int64_t kAverageOver = 8;
  static constexpr int64_t kProbeAverageOver = 2;
  static constexpr int64_t kProbeCap = 2;

  struct Choice {
    bool share = false;
    // The first shared read after one copied alone: not to be recorded.
    bool warmUp = false;
    // Goes the dearer way to see whether it still is.
    bool probe = false;
  };

  Choice ShareNext();
  // `cost`: nanoseconds per MiB of a read copied the way `choice` chose.
  void Record(const Choice& choice, int64_t cost);
  int64_t SharedCost() const { return shared_.load(std::memory_order_relaxed); }
  int64_t SoloCost() const { return solo_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> shared_{0};
  std::atomic<int64_t> solo_{0};
  std::atomic<uint64_t> choices_{0};
  std::atomic<bool> lastShared_{false};
};

class PageCacheReader {
 public:
  // Reads of at least two pieces are cut, into at most kMaxPieces pieces of
  // at least kPieceSize bytes each.
  static constexpr uint64_t kPieceSize = 128 * 1024;
  static constexpr unsigned kMaxPieces = 4;

  // The process's reader, its helpers started on first use (a quarter of the
  // processors, at most kMaxPieces - 1). Never destroyed: its helpers sleep
  // until the process ends.
  static PageCacheReader& Instance();

  // A reader with `helpers` threads of its own (none: the caller copies
  // every piece itself).
  explicit PageCacheReader(unsigned helpers);
  // Joins the helpers; no TryRead may be running.
  ~PageCacheReader() = default;
  PageCacheReader(const PageCacheReader&) = delete;
  PageCacheReader& operator=(const PageCacheReader&) = delete;

  // Whether a read of this length is worth cutting.
  static bool IsWorthCutting(uint64_t length) { return length >= 2 * kPieceSize; }

  // Copies `length` bytes at `offset` of `fd` into `data` and returns true
  // when the page cache held every one of them; otherwise returns false,
  // with any part of the buffer possibly written.
  bool TryRead(int fd, void* data, uint64_t length, uint64_t offset);

  unsigned HelperCount() const { return helpers_.Count(); }

 private:
  struct Job;

  static void CopyPiece(Job& job, unsigned piece);

  CopyCosts costs_;
  LingeringThreads helpers_;
};
