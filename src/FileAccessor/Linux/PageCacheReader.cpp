#include "FileAccessor/Linux/PageCacheReader.h"

#include <sys/uio.h>

#include <algorithm>
#include <chrono>

CopyCosts::Choice CopyCosts::ShareNext() {
  const int64_t shared = SharedCost();
  const int64_t solo = SoloCost();
  const bool sharingCheaper = shared <= solo;
  const int64_t cheaper = std::min(shared, solo);
  // The dearer the other way, the rarer the probe, so that probing costs
  // about the same share of the time however bad the other way has become.
  const uint64_t every = cheaper == 0 ? kProbeEvery
                                      : static_cast<uint64_t>(std::clamp<int64_t>(
                                            static_cast<int64_t>(kProbeEvery) * std::max(shared, solo) / cheaper,
                                            kProbeEvery, kProbeAtMostEvery));
  const bool probe = choices_.fetch_add(1, std::memory_order_relaxed) % every < kProbeRun;
  Choice choice;
  choice.share = sharingCheaper != probe;
  choice.probe = probe;
  choice.warmUp = choice.share && !lastShared_.exchange(true, std::memory_order_relaxed);
  if (!choice.share) {
    lastShared_.store(false, std::memory_order_relaxed);
  }
  return choice;
}

void CopyCosts::Record(const Choice& choice, int64_t cost) {
  std::atomic<int64_t>& average = choice.share ? shared_ : solo_;
  int64_t sample = std::max<int64_t>(cost, 1);
  const int64_t before = average.load(std::memory_order_relaxed);
  if (before == 0) {
    average.store(sample, std::memory_order_relaxed);
    return;
  }
  int64_t over = kAverageOver;
  if (choice.probe) {
    sample = std::min(sample, kProbeCap * before);
    over = kProbeAverageOver;
  }
  average.store(before + (sample - before) / over, std::memory_order_relaxed);
}

struct PageCacheReader::Job final : LingeringThreads::Work {
  explicit Job(unsigned pieces) : Work(pieces) {}
  void Run(unsigned piece) override { CopyPiece(*this, piece); }

  int fd = -1;
  char* data = nullptr;
  uint64_t length = 0;
  uint64_t offset = 0;
  uint64_t pieceLength = 0;
  std::atomic<unsigned> finished{0};
  std::atomic<bool> failed{false};
};

PageCacheReader& PageCacheReader::Instance() {
  static PageCacheReader* const reader = [] {
    const unsigned processors = std::thread::hardware_concurrency();
    return new PageCacheReader(std::min(processors / 4, kMaxPieces - 1));
  }();
  return *reader;
}

PageCacheReader::PageCacheReader(unsigned helpers) : helpers_(helpers) {}

bool PageCacheReader::TryRead(int fd, void* data, uint64_t length, uint64_t offset) {
  if (length == 0) {
    return true;
  }
  auto pieces = static_cast<unsigned>(std::clamp<uint64_t>(length / kPieceSize, 1, kMaxPieces));
  // Pieces of whole pages (but the last): no two copiers write one page.
  constexpr uint64_t kPage = 4096;
  const uint64_t share = (length + pieces - 1) / pieces;
  uint64_t pieceLength = (share + kPage - 1) / kPage * kPage;
  // Rounding up may leave nothing for the last pieces.
  pieces = static_cast<unsigned>((length + pieceLength - 1) / pieceLength);

  const bool cuttable = pieces > 1 && helpers_.Count() > 0;
  CopyCosts::Choice choice;
  if (cuttable) {
    choice = costs_.ShareNext();
  }
  const bool shared = choice.share;
  if (!shared) {
    // Alone, one call copies it all.
    pieces = 1;
    pieceLength = length;
  }
  Job job(pieces);
  job.fd = fd;
  job.data = static_cast<char*>(data);
  job.length = length;
  job.offset = offset;
  job.pieceLength = pieceLength;
  const auto started = std::chrono::steady_clock::now();
  if (shared) {
    helpers_.Post(job);
    // The caller works through its own pieces; helpers take some meanwhile.
    unsigned piece = 0;
    while (helpers_.ClaimOwn(job, piece)) {
      CopyPiece(job, piece);
    }
  } else {
    CopyPiece(job, 0);
  }
  // The pieces helpers claimed are being copied now: a short wait. The
  // job lives on this stack, so nothing returns before every piece is done.
  while (job.finished.load(std::memory_order_acquire) != pieces) {
    LingeringThreads::Relax();
  }
  if (cuttable && !choice.warmUp && !job.failed.load(std::memory_order_relaxed)) {
    // Nanoseconds per MiB, so that reads of any length compare.
    const int64_t cost =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count() *
        (1 << 20) / static_cast<int64_t>(length);
    costs_.Record(choice, cost);
  }
  return !job.failed.load(std::memory_order_relaxed);
}

void PageCacheReader::CopyPiece(Job& job, unsigned piece) {
  if (!job.failed.load(std::memory_order_relaxed)) {
    const uint64_t start = piece * job.pieceLength;
    const uint64_t length = std::min(job.pieceLength, job.length - start);
    iovec target{job.data + start, length};
    const ssize_t copied = ::preadv2(job.fd, &target, 1, static_cast<off_t>(job.offset + start), RWF_NOWAIT);
    if (copied < 0 || static_cast<uint64_t>(copied) != length) {
      job.failed.store(true, std::memory_order_relaxed);
    }
  }
  // The last touch of the job: its owner may return as soon as it sees it.
  job.finished.fetch_add(1, std::memory_order_acq_rel);
}
