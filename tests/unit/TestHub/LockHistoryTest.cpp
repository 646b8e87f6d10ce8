// Random histories of the whole file-locking system: 3 to 5 nodes against the
// hub for tests, on virtual time, each step drawn from a seed. After every
// step no byte may have two incompatible holders, neither in the hub's table
// nor in what the nodes' handles believe they hold, no handle may write
// without its node holding the lock at the hub, and no node's table may hold
// a level the hub does not hold for it. A node paused past the collector's
// wait tries a write by each of its handles that hold a write level as it
// wakes: one that its lease lets through after the collector took the lock
// breaks the invariant too. The handles of a node whose lease lapsed hold
// nothing: their writes are refused. A failure names the seed and the
// shortest history found that fails again when run once more.
//
// The fixed seeds run with the unit tests; `./dev lock-histories` runs the
// same histories for longer (ORVIK_LOCK_HISTORY_STEPS or _SECONDS, and
// ORVIK_LOCK_HISTORY_SEED, the first seed; ORVIK_LOCK_HISTORY_TRACE prints
// each step as it starts; ORVIK_LOCK_HISTORY_SHRINK_SECONDS bounds the
// shrinking of a failure, 240 s by default; ORVIK_LOCK_HISTORY_LOG prints,
// as the shortest history of a failure runs again, what the hub's locking
// service and the nodes' clients logged in each step). A node's call that
// does not end within the tests' deadline fails its history too.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ResumableActorHostBase.h"
#include "FileSystem/Locking/FileLockingClient.h"
#include "HubLockingNode.h"
#include "KeyRangeLocking/ClientLock.h"
#include "KeyRangeLocking/LockedInterval.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "TempDir.h"
#include "TestDeadline.h"
#include "TestHub.h"

namespace {

using HubLocking::kKelsum;
using HubLocking::Node;
using KeyRangeLocking::AreCompatible;
using KeyRangeLocking::Covers;
using KeyRangeLocking::LockType;
using std::chrono::milliseconds;

constexpr int kFiles = 3;
constexpr int kHandleSlots = 3;
/// A range starts at a multiple of 10 below this and spans 10 to 60 bytes:
/// few slots, so that one node's ranges overlap each other and another's.
constexpr uint64_t kRangeSlots = 8;
/// The node id of the first node; the others follow.
constexpr int kFirstNode = 2;
/// How many steps a node's flushes hang, if no step lets them go on before.
constexpr size_t kHangSteps = 20;
/// How long a pass or a call of a node whose flushes hang is given, of the
/// machine's time, to end (or park in its flush) before it counts as waiting
/// behind a flush.
constexpr milliseconds kPassWait{500};

enum class Kind : uint8_t {
  Lock,
  Close,
  Unlock,
  Renew,
  Advance,
  CutOff,
  Restart,
  Collect,
  Finish,
  LetHubGo,
  Drop,
  Pause,
  Pass,
  HangFlush
};
/// How a lock call goes: answered; held at the hub's first retry until the
/// caller's wait for the answer ends, or until the caller withdraws it;
/// granted and held in its fetch of the file's records from the hub, or in
/// its cache invalidation, until a later step; or granted, and its cache
/// invalidation fails.
enum class Way : uint8_t { Answered, TimesOut, Withdrawn, HeldInFetch, HeldInInvalidation, FailsInvalidation };

struct Step {
  Kind kind = Kind::Renew;
  int node = 0;
  int file = 0;
  int slot = 0;
  bool range = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  LockType level = LockType::Nil;
  bool blocking = false;
  Way way = Way::Answered;
  uint32_t seconds = 0;
  /// Which held range an unlock lets go of; whether a restart shuts down.
  uint32_t pick = 0;
  /// A range read that the handle takes over its own ProtectedWrite range,
  /// when it holds one, and `length` bytes past it.
  bool overOwnWrite = false;
};

std::ostream& operator<<(std::ostream& out, const Step& step) {
  const std::string node = "node " + std::to_string(step.node);
  switch (step.kind) {
    case Kind::Lock: {
      out << node << " handle " << step.slot << " of file " << step.file << ": " << step.level;
      if (step.range && step.overOwnWrite) {
        out << " over its own ProtectedWrite range and " << step.length << " bytes past it"
            << (step.blocking ? " blocking" : " non-blocking");
      } else if (step.range) {
        out << " bytes " << step.offset << "+" << step.length << (step.blocking ? " blocking" : " non-blocking");
      } else {
        out << " whole file";
      }
      static const char* const kWays[] = {"",
                                          ", times out at the hub",
                                          ", withdrawn at the hub",
                                          ", held in its fetch",
                                          ", held in its invalidation",
                                          ", its invalidation fails"};
      return out << kWays[static_cast<int>(step.way)];
    }
    case Kind::Close:
      return out << node << " closes handle " << step.slot << " of file " << step.file;
    case Kind::Unlock:
      return out << node << " unlocks a range of handle " << step.slot << " of file " << step.file << " (pick "
                 << step.pick << ")";
    case Kind::Renew:
      return out << node << " renews";
    case Kind::Advance:
      return out << step.seconds << " s pass, every node renewing and releasing";
    case Kind::CutOff:
      return out << node << " cut off past the collector's wait, the collector runs, then back";
    case Kind::Restart:
      return out << node << (step.pick % 2 ? " shuts down" : " dies") << " and starts again";
    case Kind::Collect:
      return out << "the hub's collector runs";
    case Kind::Finish:
      return out << node << "'s lock held in its fetch or invalidation and its hanging flushes go on";
    case Kind::LetHubGo:
      return out << "the hub's held attempt goes on";
    case Kind::Drop:
      return out << node << " hears no renewal past its lease's trust and drops its table, its handles open";
    case Kind::Pause:
      return out << node << " paused past the collector's wait, the collector runs, then its handles write";
    case Kind::Pass:
      return out << node << " runs its release pass";
    case Kind::HangFlush:
      return out << node << "'s flushes hang for " << kHangSteps << " steps";
  }
  return out;
}

struct HistoryConfig {
  uint64_t seed = 0;
  int nodes = 3;
  /// The collector's wait; other than 30 s the kelsum's settings give it.
  uint32_t collectorSeconds = 30;
  /// Whether the handles of files whose locks were lost close at once, or
  /// stay open, keeping their application locks, until a step closes them.
  bool closesLostHandles = true;
};

HistoryConfig ConfigOf(uint64_t seed) {
  static const uint32_t kWaits[] = {5, 30, 1, 2, 10};
  HistoryConfig config;
  config.seed = seed;
  config.nodes = 3 + static_cast<int>(seed % 3);
  config.collectorSeconds = kWaits[seed % 5];
  config.closesLostHandles = seed % 2 == 0;
  return config;
}

/// A few steps in a row that lead where single steps seldom meet, each a
/// step as any other (the shrinker leaves out what does not matter):
/// - a lock call that times out behind another node's lock and is granted
///   late, once the other node lets go; a later lock call of the file held in
///   its invalidation past the hub's longest wait; a third node's lock;
/// - a handle's ProtectedWrite range beside another handle's write range of
///   the same node, and a read over the first reaching onto the second;
/// - a lock, a drop of the node's table beside its handle that keeps its
///   application lock, another handle's lock of the same bytes at any level,
///   the release passes, and another node's lock;
/// - a lock call that times out behind another node's lock, a later call of
///   the same node granted at any level meanwhile, the late grant of the
///   first, and another node's lock;
/// - a read of a range that lingers once its handle closes, its upgrade held
///   in its fetch or its invalidation while release passes run, or whose
///   invalidation fails, and another node's lock of the bytes;
/// - a lock its handle keeps beside a lingering lock of another file, whose
///   release hangs in its flush while the node is cut off or paused, and
///   another node's lock of the first file;
/// - a write lock, the node paused past the collector's wait, and another
///   node's lock of the same bytes.
std::vector<Step> DrawPattern(const HistoryConfig& config, std::mt19937_64& random) {
  const auto below = [&random](uint64_t bound) { return static_cast<uint64_t>(random() % bound); };
  static const LockType kLevels[] = {LockType::ConcurrentRead, LockType::ConcurrentWrite, LockType::ProtectedRead,
                                     LockType::ProtectedWrite, LockType::Exclusive};
  static const LockType kWholeLevels[] = {LockType::ConcurrentRead, LockType::ProtectedRead,
                                          LockType::ProtectedWrite, LockType::Exclusive};
  static const LockType kWrites[] = {LockType::ConcurrentWrite, LockType::ProtectedWrite, LockType::Exclusive};
  const auto node = static_cast<int>(below(static_cast<uint64_t>(config.nodes)));
  const auto otherThan = [&](int at) {
    return (at + 1 + static_cast<int>(below(static_cast<uint64_t>(config.nodes - 1)))) % config.nodes;
  };
  const int other = otherThan(node);
  const int third = otherThan(node);
  const int file = static_cast<int>(below(kFiles));
  const auto slot = [&] { return static_cast<int>(below(kHandleSlots)); };
  const int first = slot();
  const int second = (first + 1 + static_cast<int>(below(kHandleSlots - 1))) % kHandleSlots;
  // The bytes the steps of a pattern meet on, or the whole file.
  const bool range = below(2) == 0;
  const uint64_t offset = 10 * below(kRangeSlots);
  const uint64_t length = 10 * (1 + below(3));
  const auto lock = [&](int at, int handle, LockType level, Way way) {
    Step step;
    step.kind = Kind::Lock;
    step.node = at;
    step.file = file;
    step.slot = handle;
    step.level = level;
    step.way = way;
    return step;
  };
  const auto onBytes = [&](Step step) {
    step.range = range;
    step.offset = offset;
    step.length = length;
    return step;
  };
  const auto simple = [&](Kind kind, int at, uint32_t seconds) {
    Step step;
    step.kind = kind;
    step.node = at;
    step.file = file;
    step.seconds = seconds;
    return step;
  };
  const auto close = [&](int at, int handle) {
    Step step = simple(Kind::Close, at, 0);
    step.slot = handle;
    return step;
  };
  std::vector<Step> steps;
  switch (below(7)) {
    case 0:
      steps.push_back(lock(other, first, LockType::Exclusive, Way::Answered));
      steps.push_back(lock(node, slot(), kWholeLevels[below(4)], Way::TimesOut));
      steps.push_back(close(other, first));
      steps.push_back(simple(Kind::Advance, node, 5));
      steps.push_back(simple(Kind::LetHubGo, node, 0));
      steps.push_back(lock(node, slot(), kWholeLevels[below(4)], Way::HeldInInvalidation));
      steps.push_back(simple(Kind::Advance, node, 131));
      steps.push_back(lock(third, slot(), LockType::Exclusive, Way::Answered));
      steps.push_back(simple(Kind::Finish, node, 0));
      break;
    case 1: {
      Step write = lock(node, first, LockType::ProtectedWrite, Way::Answered);
      write.range = true;
      write.offset = 10 * below(kRangeSlots / 2);
      write.length = 10 * (1 + below(3));
      Step next = lock(node, second, kWrites[below(3)], Way::Answered);
      next.range = true;
      next.offset = write.offset + write.length + 10 * below(2);
      next.length = 10 * (1 + below(3));
      Step read = lock(node, first, LockType::ProtectedRead, Way::Answered);
      read.range = true;
      read.overOwnWrite = true;
      read.length = next.offset + next.length - write.offset - write.length;
      steps.push_back(write);
      steps.push_back(next);
      steps.push_back(read);
      break;
    }
    case 2:
      steps.push_back(onBytes(lock(node, first, kLevels[below(5)], Way::Answered)));
      steps.push_back(simple(Kind::Drop, node, 0));
      steps.push_back(onBytes(lock(node, second, kLevels[below(5)], Way::Answered)));
      steps.push_back(simple(Kind::Advance, node, 31));
      steps.push_back(onBytes(lock(other, slot(), kLevels[below(5)], Way::Answered)));
      steps.push_back(simple(Kind::Advance, node, 1));
      break;
    case 3:
      steps.push_back(onBytes(lock(other, slot(), LockType::Exclusive, Way::Answered)));
      steps.push_back(onBytes(lock(node, first, kLevels[below(5)], Way::TimesOut)));
      steps.push_back(close(other, steps.front().slot));
      steps.push_back(simple(Kind::Advance, node, 5));
      steps.push_back(onBytes(lock(node, second, kLevels[below(5)], Way::Answered)));
      steps.push_back(simple(Kind::LetHubGo, node, 0));
      steps.push_back(onBytes(lock(third, slot(), kLevels[below(5)], Way::Answered)));
      steps.push_back(simple(Kind::Advance, node, 1 + 30 * static_cast<uint32_t>(below(2))));
      steps.push_back(onBytes(lock(third, slot(), kLevels[below(5)], Way::Answered)));
      break;
    case 4: {
      const bool usual = below(2) == 0;
      Step read = lock(node, first, usual ? LockType::ProtectedRead : kLevels[below(5)], Way::Answered);
      read.range = true;
      read.offset = offset;
      read.length = length;
      Step write = read;
      write.slot = second;
      write.level = usual ? LockType::ConcurrentWrite : kLevels[below(5)];
      static const Way kUpgradeWays[] = {Way::FailsInvalidation, Way::HeldInFetch, Way::HeldInInvalidation};
      write.way = kUpgradeWays[below(3)];
      steps.push_back(read);
      steps.push_back(close(node, first));
      if (below(2) == 0) {
        steps.push_back(simple(Kind::Advance, node, 31));
      }
      steps.push_back(write);
      if (below(2) == 0) {
        steps.push_back(simple(Kind::Pass, node, 0));
      }
      steps.push_back(simple(Kind::Advance, node, 31));
      steps.push_back(simple(Kind::Finish, node, 0));
      Step after = read;
      after.node = other;
      after.slot = slot();
      after.level = below(2) == 0 ? LockType::ProtectedRead : LockType::ConcurrentWrite;
      steps.push_back(after);
      steps.push_back(simple(Kind::Advance, node, 1));
      break;
    }
    case 5: {
      steps.push_back(onBytes(lock(node, first, kLevels[below(5)], Way::Answered)));
      Step lingering = lock(node, slot(), kLevels[below(5)], Way::Answered);
      lingering.file = (file + 1) % kFiles;
      steps.push_back(lingering);
      Step closed = close(node, lingering.slot);
      closed.file = lingering.file;
      steps.push_back(closed);
      steps.push_back(simple(Kind::HangFlush, node, 0));
      steps.push_back(simple(Kind::Advance, node, 31));
      steps.push_back(simple(below(2) == 0 ? Kind::CutOff : Kind::Pause, node, 0));
      steps.push_back(onBytes(lock(other, slot(), kLevels[below(5)], Way::Answered)));
      steps.push_back(simple(Kind::Finish, node, 0));
      steps.push_back(simple(Kind::Advance, node, 1));
      break;
    }
    default:
      steps.push_back(onBytes(lock(node, first, kWrites[below(3)], Way::Answered)));
      steps.push_back(simple(Kind::Pause, node, 0));
      steps.push_back(onBytes(lock(other, slot(), kLevels[below(5)], Way::Answered)));
      steps.push_back(simple(Kind::Advance, node, 1));
      break;
  }
  return steps;
}

std::vector<Step> DrawHistory(const HistoryConfig& config, size_t length) {
  std::mt19937_64 random(config.seed);
  const auto below = [&random](uint64_t bound) { return static_cast<uint64_t>(random() % bound); };
  static const LockType kLevels[] = {LockType::ConcurrentRead, LockType::ConcurrentWrite, LockType::ProtectedRead,
                                     LockType::ProtectedWrite, LockType::Exclusive};
  std::vector<Step> steps;
  steps.reserve(length);
  while (steps.size() < length) {
    if (below(100) < 8) {
      for (const Step& step : DrawPattern(config, random)) {
        if (steps.size() < length) {
          steps.push_back(step);
        }
      }
      continue;
    }
    Step step;
    step.node = static_cast<int>(below(static_cast<uint64_t>(config.nodes)));
    // Half the steps meet on one file, and half on one node: its handles'
    // ranges meet each other as often as other nodes'.
    step.file = below(2) == 0 ? 0 : static_cast<int>(below(kFiles));
    if (below(2) == 0) {
      step.node = 0;
    }
    step.slot = static_cast<int>(below(kHandleSlots));
    step.pick = static_cast<uint32_t>(below(1000));
    const uint64_t roll = below(100);
    if (roll < 40) {
      step.kind = Kind::Lock;
      step.level = kLevels[below(5)];
      step.range = below(100) < 55;
      if (step.range) {
        step.offset = 10 * below(kRangeSlots);
        step.length = 10 * (1 + below(6));
        step.blocking = below(100) < 40;
        step.overOwnWrite = step.level == LockType::ProtectedRead && below(2) == 0;
      }
      const uint64_t way = below(100);
      step.way = way < 66   ? Way::Answered
                 : way < 76 ? Way::TimesOut
                 : way < 83 ? Way::Withdrawn
                 : way < 89 ? Way::HeldInFetch
                 : way < 95 ? Way::HeldInInvalidation
                            : Way::FailsInvalidation;
    } else if (roll < 52) {
      step.kind = Kind::Close;
    } else if (roll < 59) {
      step.kind = Kind::Unlock;
    } else if (roll < 63) {
      step.kind = Kind::Renew;
    } else if (roll < 75) {
      step.kind = Kind::Advance;
      static const uint32_t kSeconds[] = {1, 1, 5, 5, 31, 31, 131};
      step.seconds = kSeconds[below(7)];
    } else if (roll < 78) {
      step.kind = Kind::CutOff;
    } else if (roll < 80) {
      step.kind = Kind::Restart;
    } else if (roll < 83) {
      step.kind = Kind::Collect;
    } else if (roll < 89) {
      step.kind = Kind::Finish;
    } else if (roll < 93) {
      step.kind = Kind::LetHubGo;
    } else if (roll < 95) {
      step.kind = Kind::Drop;
    } else if (roll < 97) {
      step.kind = Kind::Pause;
    } else if (roll < 99) {
      step.kind = Kind::Pass;
    } else {
      step.kind = Kind::HangFlush;
    }
    steps.push_back(step);
  }
  return steps;
}

bool Writes(LockType level) {
  return level == LockType::ConcurrentWrite || level == LockType::ProtectedWrite || level == LockType::Exclusive;
}

/// One lock a holder has on a file: the whole file, or bytes first..last.
struct Hold {
  NodeId node = 0;
  uint64_t handle = 0;
  int file = 0;
  bool range = false;
  uint64_t first = 0;
  uint64_t last = 0;
  LockType level = LockType::Nil;
};

/// A whole-file lock and a file's range locks are apart: an open's lock and
/// the locks a program takes on bytes of it never meet.
bool Overlap(const Hold& a, const Hold& b) {
  return a.file == b.file && a.range == b.range && (!a.range || (a.first <= b.last && b.first <= a.last));
}

/// As the steps name them: the node by its place, the handle by its slot.
std::ostream& operator<<(std::ostream& out, const Hold& hold) {
  out << "node " << static_cast<int>(hold.node) - kFirstNode;
  if (hold.handle != 0) {
    out << " handle " << (hold.handle - 1) % kHandleSlots;
  }
  out << " file " << hold.file << " ";
  if (hold.range) {
    out << "bytes " << hold.first << ".." << hold.last;
  } else {
    out << "whole";
  }
  return out << " " << hold.level;
}

/// The world one history runs in: a fresh hub and its nodes.
class World {
 public:
  explicit World(const HistoryConfig& config) : config_(config) {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.lockTime = hubClock_;
    options.fileLockingTiming = [this] {
      // Short retries: a refused blocking call polls the store a tenth as
      // often; it still waits, in line, and is granted late.
      FileLockingService::Timing timing = hubTiming_.Make();
      timing.firstRetry = milliseconds(500);
      timing.retryWindow = milliseconds(500);
      return timing;
    };
    options.fileLockSilencePeriodMs = uint64_t{config.collectorSeconds} * 1000;
    hub_ = std::make_unique<TestHub::Hub>(options);
    hubTiming_.OnPoll([this](int) { HoldAtTheHub(); });
    settings_ = std::make_shared<TargetSettings>();
    // Blocking range locks give up after a second of the node's time.
    Config::SettingList list{Config::Setting("FileSystem.IoTimeout", uint32_t{1})};
    if (config.collectorSeconds != 30) {
      list.push_back(Config::Setting("FileLockingGC.Timeout", config.collectorSeconds));
    }
    settings_->Set(list);
    trust_ = config.collectorSeconds != 30
                 ? ClientLockKeeper::LeaseTrustFor(std::chrono::seconds(config.collectorSeconds))
                 : ClientLockKeeper::kDefaultLeaseTrust;
    for (int i = 0; i < config.nodes; ++i) {
      nodes_.push_back(Start(i));
    }
    std::vector<FileId> files;
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(FileOf(i));
    }
    nodes_[0]->LinkFiles(files);
  }

  ~World() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      FinishHeld(static_cast<int>(i));
    }
    LetHubGo();
    hubTiming_.OnPoll(nullptr);
    // The history has ended: the nodes shut down rather than die, which a
    // step does of its own.
    for (const std::unique_ptr<Node>& node : nodes_) {
      Quietly([&] { node->Shutdown(); });
    }
  }

  void Run(const Step& step) {
    ++steps_;
    // A hang ends within a bound of steps: a parked call waits for the
    // tests' deadline at most.
    for (size_t i = 0; i < hangsUntil_.size(); ++i) {
      if (hangsUntil_[i] != 0 && hangsUntil_[i] <= steps_) {
        EndHang(static_cast<int>(i));
      }
    }
    CloseLostHandles();
    switch (step.kind) {
      case Kind::Lock:
        Lock(step);
        break;
      case Kind::Close:
        if (!Busy(step.node, step.file)) {
          Close(step.node, step.file, HandleOf(step.file, step.slot));
        }
        break;
      case Kind::Unlock:
        Unlock(step);
        break;
      case Kind::Renew:
        Quietly([&] { nodes_[step.node]->Renew(); });
        break;
      case Kind::Pass:
        Pass(step.node);
        break;
      case Kind::Drop:
        Drop(step.node);
        break;
      case Kind::Pause:
        Pause(step.node);
        break;
      case Kind::HangFlush:
        nodes_[step.node]->fileSystem->HoldSyncs();
        hangsUntil_.resize(nodes_.size());
        hangsUntil_[step.node] = steps_ + kHangSteps;
        break;
      case Kind::Advance:
        Advance(std::chrono::seconds(step.seconds), -1);
        break;
      case Kind::CutOff:
        Advance(std::chrono::seconds(config_.collectorSeconds + 1), step.node);
        Collect();
        break;
      case Kind::Restart:
        Restart(step);
        break;
      case Kind::Collect:
        Collect();
        break;
      case Kind::Finish:
        FinishHeld(step.node);
        break;
      case Kind::LetHubGo:
        LetHubGo();
        break;
    }
    CloseLostHandles();
  }

  /// What breaks the invariant now, if anything.
  std::optional<std::string> Violation() {
    if (found_) {
      return std::exchange(found_, std::nullopt);
    }
    const std::vector<Hold> table = HubTable();
    for (size_t i = 0; i < table.size(); ++i) {
      for (size_t j = i + 1; j < table.size(); ++j) {
        if (table[i].node != table[j].node && Overlap(table[i], table[j]) &&
            !AreCompatible(table[i].level, table[j].level)) {
          std::ostringstream out;
          out << "the hub's table holds " << table[i] << " beside " << table[j];
          return out.str();
        }
      }
    }
    // The handles of a node whose lease lapsed hold nothing: their writes
    // are refused until the node learns it lost its locks.
    std::vector<Hold> holding;
    for (const Hold& hold : believed_) {
      if (Trusted(hold.node)) {
        holding.push_back(hold);
      }
    }
    for (size_t i = 0; i < holding.size(); ++i) {
      for (size_t j = i + 1; j < holding.size(); ++j) {
        const Hold& a = holding[i];
        const Hold& b = holding[j];
        if ((a.node != b.node || a.handle != b.handle) && Overlap(a, b) && !AreCompatible(a.level, b.level)) {
          std::ostringstream out;
          out << "the handles believe they hold " << a << " beside " << b;
          return out.str();
        }
      }
    }
    for (const Hold& hold : holding) {
      if (Writes(hold.level) && !HubHolds(table, hold)) {
        std::ostringstream out;
        out << "a handle writes without its lock at the hub: " << hold;
        return out.str();
      }
    }
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (std::optional<std::string> what = TableBeyondHub(static_cast<int>(i), table)) {
        return what;
      }
    }
    return UnknownAtHub(table);
  }

  /// What the histories' pauses found: each write a paused node's handle
  /// tried as it woke, and how many of them its lease refused.
  struct PausedWrites {
    uint64_t tried = 0;
    uint64_t refused = 0;
  };
  const PausedWrites& Paused() const { return pausedWrites_; }

 private:
  /// A call of a node that waits: a lock call held in its fetch or its cache
  /// invalidation, or a call behind the node's hanging flushes; `hold` is
  /// what it holds once granted (Nil: nothing).
  struct HeldCall {
    int file = 0;
    Hold hold;
    std::future<bool> answer;
  };

  static FileId FileOf(int file) { return FileId(static_cast<uint64_t>(100 + file), 5); }
  static uint64_t HandleOf(int file, int slot) { return static_cast<uint64_t>(1 + file * kHandleSlots + slot); }
  static NodeId IdOf(int node) { return static_cast<NodeId>(kFirstNode + node); }
  static int IndexOf(NodeId node) { return static_cast<int>(node) - kFirstNode; }

  /// Whether the node's lease says its locks are still its own.
  bool Trusted(NodeId node) const {
    const std::shared_ptr<const FileLockLease>& lease = nodes_[IndexOf(node)]->Lease();
    return lease && lease->Trusted();
  }

  /// Whether the hub's table holds, for the hold's node, a lock of its bytes
  /// that covers its level.
  static bool HubHolds(const std::vector<Hold>& table, const Hold& hold) {
    return std::any_of(table.begin(), table.end(), [&](const Hold& entry) {
      return entry.node == hold.node && entry.file == hold.file && entry.range == hold.range &&
             (!hold.range || (entry.first <= hold.first && hold.last <= entry.last)) &&
             Covers(entry.level, hold.level);
    });
  }

  /// A client lock the node's table holds at a level the hub does not hold
  /// for the node (the same lock, at a level that covers it). A node whose
  /// lease lapsed learns so at its next pass; a file one of the node's calls
  /// is parked in (its fetch or invalidation, or a pass's flush) is between its
  /// changes.
  std::optional<std::string> TableBeyondHub(int node, const std::vector<Hold>& table) {
    if (!Trusted(IdOf(node))) {
      return std::nullopt;
    }
    std::vector<std::pair<ClientLock, LockType>> held;
    if (!Quietly([&] { held = nodes_[node]->HeldClientLocks(); })) {
      return std::nullopt;
    }
    const std::set<FileId> flushing = nodes_[node]->fileSystem->ParkedSyncFiles();
    for (const auto& [lock, level] : held) {
      for (int file = 0; file < kFiles; ++file) {
        if (!(lock.fileId == FileOf(file)) || level == LockType::Nil || Busy(node, file) ||
            flushing.contains(lock.fileId)) {
          continue;
        }
        Hold hold{IdOf(node), 0, file, lock.range.has_value(), 0, 0, level};
        if (lock.range) {
          hold.first = lock.range->start;
          hold.last = lock.range->end;
        }
        const bool held = std::any_of(table.begin(), table.end(), [&](const Hold& entry) {
          return entry.node == hold.node && entry.file == hold.file && entry.range == hold.range &&
                 entry.first == hold.first && entry.last == hold.last && Covers(entry.level, hold.level);
        });
        if (!held) {
          std::ostringstream out;
          out << "a node's table holds a level the hub does not hold for it: " << hold;
          return out.str();
        }
      }
    }
    return std::nullopt;
  }

  /// A lock the hub has held for a node, without the node's table holding
  /// it, for longer than the hub may go on granting a call the node gave up
  /// on, plus two of the ticks its renewals run in: the node does not know
  /// of it, and keeps it from every other node for as long as it renews. A
  /// late grant the node knows it may have got is given back at its first
  /// renewal past that wait; a node that stops renewing loses it to the
  /// collector.
  std::optional<std::string> UnknownAtHub(const std::vector<Hold>& table) {
    const int64_t now = hubClock_->ElapsedMs();
    const int64_t limit = (ClientLockKeeper::kHubLockWait + 2 * Tick()).count();
    std::vector<std::optional<std::vector<std::pair<ClientLock, LockType>>>> tables(nodes_.size());
    std::map<std::tuple<NodeId, int, bool, uint64_t, uint64_t>, int64_t> seen;
    std::optional<std::string> what;
    for (const Hold& entry : table) {
      const int node = IndexOf(entry.node);
      if (node < 0 || static_cast<size_t>(node) >= nodes_.size() || Busy(node, entry.file) ||
          overheld_.contains({entry.node, entry.file})) {
        continue;
      }
      if (!tables[node]) {
        std::vector<std::pair<ClientLock, LockType>> held;
        if (!Quietly([&] { held = nodes_[node]->HeldClientLocks(); })) {
          continue;
        }
        tables[node] = std::move(held);
      }
      const bool known = std::any_of(tables[node]->begin(), tables[node]->end(), [&](const auto& held) {
        const ClientLock& lock = held.first;
        return lock.fileId == FileOf(entry.file) && lock.range.has_value() == entry.range &&
               (!entry.range || (lock.range->start == entry.first && lock.range->end == entry.last));
      });
      if (known) {
        continue;
      }
      const auto key = std::make_tuple(entry.node, entry.file, entry.range, entry.first, entry.last);
      const auto before = unknownSince_.find(key);
      const int64_t since = before == unknownSince_.end() ? now : before->second;
      seen.emplace(key, since);
      if (now - since > limit && !what) {
        std::ostringstream out;
        out << "the hub holds a lock its node has not known of for " << (now - since) / 1000 << " s: " << entry;
        what = out.str();
      }
    }
    unknownSince_ = std::move(seen);
    return what;
  }

  /// The steps time passes in, half the lease's trust: a node that renews at
  /// each never loses its trust.
  milliseconds Tick() const {
    return std::max(milliseconds(500), std::chrono::duration_cast<milliseconds>(trust_) / 2);
  }

  std::unique_ptr<Node> Start(int node) {
    auto started = std::make_unique<Node>(
        *hub_, dir_.Path() / ("node" + std::to_string(node) + "-" + std::to_string(++starts_)), IdOf(node), trust_,
        settings_);
    // A blocking range lock gives up after 7 attempts rather than 56.
    started->clock.waitScale = 8;
    return started;
  }

  /// A call the node refuses by throwing is a lock it did not get.
  template <typename F>
  static bool Quietly(F&& call) {
    try {
      if constexpr (std::is_void_v<decltype(call())>) {
        call();
        return true;
      } else {
        return call();
      }
    } catch (const std::exception&) {
      return false;
    }
  }

  /// Whether any node has a call left waiting, or a pass parked, behind its
  /// hanging flushes.
  bool CallsLeftWaiting() const {
    return std::any_of(waiting_.begin(), waiting_.end(), [](const auto& calls) { return !calls.empty(); }) ||
           std::any_of(parkedPasses_.begin(), parkedPasses_.end(), [](const auto& pass) { return pass.valid(); });
  }

  bool Busy(int node, int file) const {
    if (held_.size() > static_cast<size_t>(node) && held_[node] && held_[node]->file == file) {
      return true;
    }
    return waiting_.size() > static_cast<size_t>(node) &&
           std::any_of(waiting_[node].begin(), waiting_[node].end(),
                       [file](const HeldCall& call) { return call.file == file; });
  }

  /// Runs the node's call of the file; granted, `hold` (unless Nil) is
  /// believed. While the node's flushes hang, a call may wait behind them:
  /// a file whose last handle closed while another node wants it stays
  /// blocked until a pass has flushed it and given its lock back. Such a
  /// call is left waiting, the file busy, until the flushes go on.
  void CallOf(int node, int file, const std::function<bool()>& call, const Hold& hold) {
    if (!nodes_[node]->fileSystem->SyncsHeld()) {
      if (Quietly(call) && hold.level != LockType::Nil) {
        Believe(hold);
      }
      return;
    }
    auto answer = std::async(std::launch::async, [call] { return Quietly(call); });
    if (answer.wait_for(kPassWait) == std::future_status::ready) {
      if (answer.get() && hold.level != LockType::Nil) {
        Believe(hold);
      }
      return;
    }
    waiting_.resize(nodes_.size());
    waiting_[node].push_back(HeldCall{file, hold, std::move(answer)});
  }

  void Lock(const Step& drawn) {
    Node& node = *nodes_[drawn.node];
    const uint64_t handle = HandleOf(drawn.file, drawn.slot);
    Step step = drawn;
    if (step.overOwnWrite) {
      const auto write = std::find_if(believed_.begin(), believed_.end(), [&](const Hold& held) {
        return held.node == IdOf(step.node) && held.handle == handle && held.range &&
               held.level == LockType::ProtectedWrite;
      });
      if (write == believed_.end()) {
        return;
      }
      step.offset = write->first;
      step.length = write->last - write->first + 1 + drawn.length;
    }
    Hold hold{IdOf(step.node), handle, step.file, step.range, step.offset, step.offset + step.length - 1,
              step.level};
    if (!step.range && hold.level == LockType::ConcurrentWrite) {
      hold.level = LockType::ProtectedWrite;  // as the client holds it
    }
    if (Busy(step.node, step.file)) {
      return;
    }
    // A handle's lock is its one whole-file lock, or a range apart from its
    // other ranges, or a read over its own ProtectedWrite (which may reach
    // past it onto other nodes' bytes): each then stands on its own in the
    // believed table, or, over exactly what the write holds, takes its
    // place.
    for (const Hold& other : believed_) {
      if (other.node == hold.node && other.handle == handle && Overlap(other, hold) &&
          !(hold.level == LockType::ProtectedRead && other.level == LockType::ProtectedWrite)) {
        return;
      }
    }
    const FileId file = FileOf(step.file);
    std::stop_source withdrawal;
    const auto call = [&node, file, handle, step, token = withdrawal.get_token()] {
      if (step.range) {
        return node.LockRange(file, handle, step.offset, step.length, step.level,
                              step.blocking || step.way == Way::TimesOut || step.way == Way::Withdrawn
                                  ? WaitType::Blocking
                                  : WaitType::NonBlocking,
                              token);
      }
      return node.LockFile(file, handle, step.level, token);
    };
    Way way = step.way;
    // The hold takes the next retry at the hub, whichever call it is: while
    // calls left waiting may be in their retries there (a blocking call in
    // line behind another node's), it could be theirs, and it would keep
    // them, and whoever collects them, waiting until a step lets it go.
    if ((way == Way::TimesOut || way == Way::Withdrawn) && (hubHolding_ || holdNext_ || CallsLeftWaiting())) {
      way = Way::Answered;
    }
    if ((way == Way::HeldInFetch || way == Way::HeldInInvalidation) &&
        held_.size() > static_cast<size_t>(step.node) && held_[step.node]) {
      way = Way::Answered;
    }
    if (node.fileSystem->SyncsHeld()) {
      way = Way::Answered;
    }
    switch (way) {
      case Way::Answered:
        CallOf(step.node, step.file, call, hold);
        return;
      case Way::FailsInvalidation: {
        node.fileSystem->FailInvalidation(true);
        const bool granted = Quietly(call);
        node.fileSystem->FailInvalidation(false);
        if (granted) {
          Believe(hold);
        }
        return;
      }
      case Way::TimesOut:
      case Way::Withdrawn: {
        if (way == Way::TimesOut) {
          node.CapCallTime(milliseconds(50));
        }
        hubDone_ = false;
        heldAt_ = {IdOf(step.node), step.file};
        heldNodeClock_ = node.clock.time;
        heldNodeSince_ = node.clock.time->ElapsedMs();
        holdNext_ = true;
        auto answer = std::async(std::launch::async, [&] { return Quietly(call); });
        while (answer.wait_for(milliseconds(1)) != std::future_status::ready && !hubHolding_) {
        }
        if (hubHolding_ && way == Way::Withdrawn) {
          withdrawal.request_stop();
        }
        const bool granted = answer.get();
        node.CapCallTime(std::chrono::hours(1));
        if (holdNext_.exchange(false)) {
          // Answered without a retry at the hub: nothing held there.
        } else {
          while (!hubHolding_ && !hubDone_) {
          }
        }
        if (granted) {
          Believe(hold);
        }
        return;
      }
      case Way::HeldInFetch:
      case Way::HeldInInvalidation: {
        const bool fetch = way == Way::HeldInFetch;
        const auto parkedNow = [&node, fetch] {
          return fetch ? node.HubStage().ParkedProcs() : node.fileSystem->ParkedInvalidations();
        };
        if (fetch) {
          node.HubStage().HoldNextProc(FileLockingProcedures::kFetchLockedFiles);
        } else {
          node.fileSystem->HoldInvalidationOf(file);
        }
        const int parked = parkedNow();
        auto answer = std::async(std::launch::async, [call] { return Quietly(call); });
        while (answer.wait_for(milliseconds(1)) != std::future_status::ready && parkedNow() == parked) {
        }
        if (answer.wait_for(milliseconds(0)) == std::future_status::ready) {
          ReleaseHolds(node);
          if (answer.get()) {
            Believe(hold);
          }
          return;
        }
        if (held_.size() <= static_cast<size_t>(step.node)) {
          held_.resize(static_cast<size_t>(step.node) + 1);
        }
        held_[step.node] = std::make_unique<HeldCall>(HeldCall{step.file, hold, std::move(answer)});
        return;
      }
    }
  }

  /// Lets a node's held fetch or invalidation go on.
  static void ReleaseHolds(Node& node) {
    node.HubStage().ReleaseProcs();
    node.fileSystem->ReleaseInvalidations();
  }

  void FinishHeld(int node) {
    EndHang(node);
    if (held_.size() <= static_cast<size_t>(node) || !held_[node]) {
      return;
    }
    std::unique_ptr<HeldCall> call = std::move(held_[node]);
    ReleaseHolds(*nodes_[node]);
    if (call->answer.get()) {
      Believe(call->hold);
    }
  }

  /// A lock a call reports granted is believed unless its node said the
  /// handle's locks were lost before the answer was read (a call left
  /// waiting may be granted and lose its lock before it is collected). A
  /// handle's lock of exactly what it holds already (a read over its own
  /// write) takes the new level there.
  void Believe(const Hold& hold) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (IdOf(static_cast<int>(i)) == hold.node && nodes_[i]->fileSystem->HandleLost(hold.handle)) {
        return;
      }
    }
    const auto same = std::find_if(believed_.begin(), believed_.end(), [&](const Hold& held) {
      return held.node == hold.node && held.handle == hold.handle && held.file == hold.file &&
             held.range == hold.range && (!hold.range || (held.first == hold.first && held.last == hold.last));
    });
    if (same != believed_.end()) {
      same->level = hold.level;
      return;
    }
    believed_.push_back(hold);
  }

  void Close(int node, int file, uint64_t handle) {
    CallOf(
        node, file,
        [at = nodes_[node].get(), file, handle] {
          at->Close(FileOf(file), handle);
          // As the file system forgets a closed handle's loss.
          at->fileSystem->ForgetHandle(handle);
          return true;
        },
        Hold{});
    std::erase_if(believed_, [&](const Hold& hold) {
      return hold.node == IdOf(node) && hold.file == file && hold.handle == handle;
    });
  }

  void Unlock(const Step& step) {
    if (Busy(step.node, step.file)) {
      return;
    }
    const uint64_t handle = HandleOf(step.file, step.slot);
    std::vector<size_t> ranges;
    for (size_t i = 0; i < believed_.size(); ++i) {
      const Hold& hold = believed_[i];
      if (hold.node == IdOf(step.node) && hold.handle == handle && hold.range) {
        ranges.push_back(i);
      }
    }
    if (ranges.empty()) {
      return;
    }
    const size_t at = ranges[step.pick % ranges.size()];
    const Hold hold = believed_[at];
    // Letting go of bytes the handle holds twice would change its other
    // range as well: such a handle lets go of its ranges as it closes.
    for (const size_t other : ranges) {
      if (other != at && Overlap(believed_[other], hold)) {
        return;
      }
    }
    CallOf(
        step.node, step.file,
        [at = nodes_[step.node].get(), hold, handle] {
          at->UnlockRange(FileOf(hold.file), handle, hold.first, hold.last - hold.first + 1);
          return true;
        },
        Hold{});
    believed_.erase(believed_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  /// Time passes in steps of half the lease's trust, so that a node that
  /// renews at each never loses its trust: each node's release pass runs
  /// after each, as the node's own timer runs it, and every node but
  /// `cutOff` renews; a `paused` node does neither.
  void Advance(std::chrono::seconds by, int cutOff, bool paused = false) {
    const milliseconds tick = Tick();
    for (milliseconds passed{0}; passed < by; passed += tick) {
      const milliseconds now = std::min(tick, std::chrono::duration_cast<milliseconds>(by) - passed);
      hubClock_->Advance(now);
      for (auto& node : nodes_) {
        node->clock.time->Advance(now);
      }
      for (size_t i = 0; i < nodes_.size(); ++i) {
        const int at = static_cast<int>(i);
        if (at == cutOff && paused) {
          continue;
        }
        const bool renewed = at != cutOff && Quietly([&] { nodes_[i]->Renew(); });
        Pass(at);
        // A node that renews on time trusts what its handles hold.
        if (renewed && !found_ && !Trusted(IdOf(at))) {
          const auto hold = std::find_if(believed_.begin(), believed_.end(),
                                         [&](const Hold& held) { return held.node == IdOf(at); });
          if (hold != believed_.end()) {
            std::ostringstream out;
            out << "a node that renews on time does not trust its locks: " << *hold;
            found_ = out.str();
          }
        }
      }
      CloseLostHandles();
    }
  }

  /// The node's flushes go on, and its parked passes end.
  void EndHang(int node) {
    nodes_[node]->fileSystem->HoldSyncs(false);
    hangsUntil_.resize(nodes_.size());
    hangsUntil_[node] = 0;
    parkedPasses_.resize(nodes_.size());
    if (parkedPasses_[node].valid()) {
      parkedPasses_[node].get();
    }
    waiting_.resize(nodes_.size());
    for (HeldCall& call : waiting_[node]) {
      if (call.answer.get() && call.hold.level != LockType::Nil) {
        Believe(call.hold);
      }
    }
    waiting_[node].clear();
  }

  /// The node's release pass. While its flushes hang, a pass that parks in
  /// its flush stays there until the node's flushes go on; one that waits
  /// behind another's flush is left waiting as well. Once one is parked, the
  /// node's timer of passes goes on ticking, as it would while its loop of
  /// passes waits in that flush.
  void Pass(int node) {
    Node& at = *nodes_[node];
    if (!at.fileSystem->SyncsHeld()) {
      Quietly([&] { at.Call(&FileLockingInternal::ReleaseDecayedClientLocks); });
      return;
    }
    parkedPasses_.resize(nodes_.size());
    if (parkedPasses_[node].valid()) {
      Quietly([&] { at.Call(&FileLockingInternal::TriggerReleaseClientLocks); });
      return;
    }
    const int parked = at.fileSystem->ParkedSyncs();
    auto pass = std::async(std::launch::async, [&at] {
      return Quietly([&at] { at.Call(&FileLockingInternal::ReleaseDecayedClientLocks); });
    });
    const auto waiting = std::chrono::steady_clock::now() + kPassWait;
    while (pass.wait_for(milliseconds(1)) != std::future_status::ready && at.fileSystem->ParkedSyncs() == parked &&
           std::chrono::steady_clock::now() < waiting) {
    }
    if (pass.wait_for(milliseconds(0)) == std::future_status::ready) {
      pass.get();
      return;
    }
    parkedPasses_[node] = std::move(pass);
  }

  /// The node hears no renewal for longer than its lease is trusted: its
  /// clock alone moves on, and its pass drops its table.
  void Drop(int node) {
    nodes_[node]->clock.time->Advance(trust_ + milliseconds(1));
    Pass(node);
  }

  /// The node's process stops for longer than the collector's wait: its
  /// clock runs on, but it neither renews nor runs a pass, and the collector
  /// runs. As it wakes, before any pass, each of its handles that holds a
  /// write level writes: the write goes through while its lease says its
  /// locks are its own, and must then have its lock at the hub.
  void Pause(int node) {
    Advance(std::chrono::seconds(config_.collectorSeconds + 1), node, true);
    Collect();
    const std::vector<Hold> table = HubTable();
    for (const Hold& hold : believed_) {
      if (hold.node != IdOf(node) || !Writes(hold.level)) {
        continue;
      }
      ++pausedWrites_.tried;
      if (!Trusted(hold.node)) {
        ++pausedWrites_.refused;
        continue;
      }
      if (!HubHolds(table, hold) && !found_) {
        std::ostringstream out;
        out << "a paused node's handle writes after the collector took its lock: " << hold;
        found_ = out.str();
      }
    }
  }

  void Collect() { hub_->ReleaseSilentLockHolders(kKelsum); }

  void Restart(const Step& step) {
    FinishHeld(step.node);
    if (step.pick % 2 == 1) {
      Quietly([&] { nodes_[step.node]->Shutdown(); });
    }
    nodes_[step.node].reset();
    lostSeen_.resize(nodes_.size());
    lostSeen_[step.node] = 0;
    std::erase_if(believed_, [&](const Hold& hold) { return hold.node == IdOf(step.node); });
    nodes_[step.node] = Start(step.node);
  }

  /// The handles of files whose locks a node told its file system it lost
  /// hold nothing from then on: the file system closes them, or they stay
  /// open with their application locks until a step closes them.
  void CloseLostHandles() {
    lostSeen_.resize(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const std::vector<FileId> lost = nodes_[i]->fileSystem->Lost();
      for (size_t k = lostSeen_[i]; k < lost.size(); ++k) {
        for (int file = 0; file < kFiles; ++file) {
          if (!(FileOf(file) == lost[k])) {
            continue;
          }
          std::vector<uint64_t> handles;
          for (const Hold& hold : believed_) {
            if (hold.node == IdOf(static_cast<int>(i)) && hold.file == file) {
              handles.push_back(hold.handle);
            }
          }
          std::erase_if(believed_, [&](const Hold& hold) {
            return hold.node == IdOf(static_cast<int>(i)) && hold.file == file;
          });
          if (config_.closesLostHandles && !Busy(static_cast<int>(i), file)) {
            for (const uint64_t handle : handles) {
              Quietly([&] {
                nodes_[i]->Close(lost[k], handle);
                nodes_[i]->fileSystem->ForgetHandle(handle);
              });
            }
          }
        }
      }
      lostSeen_[i] = lost.size();
    }
  }

  std::vector<Hold> HubTable() {
    std::vector<Hold> table;
    for (const TestHub::HubRecord& record : hub_->MetaStoreRecords(kKelsum)) {
      if (!record.live) {
        continue;
      }
      const ConstTuple key(record.key.GetRange());
      if (key.Size() == 0 || key.Get(0).GetType() != TupleElementType::UInt8 || key.Get(0).GetUInt8() != 9) {
        continue;
      }
      const ClientLockRecord lock = DeserializeClientLockRecord(key, ConstTuple(record.value.GetRange()));
      for (int file = 0; file < kFiles; ++file) {
        if (lock.lock.fileId == FileOf(file)) {
          Hold hold{lock.owner, 0, file, lock.lock.range.has_value(), 0, 0, lock.lockType};
          if (lock.lock.range) {
            hold.first = lock.lock.range->start;
            hold.last = lock.lock.range->end;
          }
          table.push_back(hold);
        }
      }
    }
    return table;
  }

  /// At the hub's retries: the one a held step asked for waits, while the
  /// store serves the other calls, until a later step lets it go on.
  void HoldAtTheHub() {
    if (!holdNext_.exchange(false)) {
      return;
    }
    holdSince_ = hubClock_->ElapsedMs();
    hubHolding_ = true;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (!hubGoOn_ && std::chrono::steady_clock::now() < deadline) {
      ResumableActorHostBase::currentActor->AwaitDelay(0);
    }
    hubGoOn_ = false;
    hubHolding_ = false;
    hubDone_ = true;
  }

  void LetHubGo() {
    if (!hubHolding_) {
      return;
    }
    // A hub gives up on a call long before: what it grants one it held as
    // long or longer is past what the call's node may still count on getting
    // (the node settles the call once that wait has passed, at its end
    // included). Longer on either clock: the node counts on its own, which
    // its waits and its lapses move on alone, where all the machines' clocks
    // move together.
    if (hubClock_->ElapsedMs() - holdSince_ >= ClientLockKeeper::kHubLockWait.count() ||
        (heldNodeClock_ && heldNodeClock_->ElapsedMs() - heldNodeSince_ >= ClientLockKeeper::kHubLockWait.count())) {
      overheld_.insert(heldAt_);
    }
    hubGoOn_ = true;
    while (hubHolding_) {
    }
  }

  HistoryConfig config_;
  TempDir dir_;
  const std::shared_ptr<ManualClock> hubClock_ =
      std::make_shared<ManualClock>(std::chrono::nanoseconds(0), milliseconds(1000000));
  FileLockingTest::VirtualTiming hubTiming_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::shared_ptr<TargetSettings> settings_;
  milliseconds trust_{};
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<HeldCall>> held_;
  std::vector<size_t> lostSeen_;
  std::vector<Hold> believed_;
  /// The locks the hub holds for a node whose table does not hold them, and
  /// the hub's time each was first seen so (UnknownAtHub).
  std::map<std::tuple<NodeId, int, bool, uint64_t, uint64_t>, int64_t> unknownSince_;
  /// The node and file of the call the hub's hold takes, and those of calls
  /// the hold kept past the hub's longest wait, whose late grants the node
  /// cannot know of.
  std::pair<NodeId, int> heldAt_;
  std::set<std::pair<NodeId, int>> overheld_;
  /// The clock of the node whose call the hub's hold takes, and its time
  /// when the call was sent.
  std::shared_ptr<ManualClock> heldNodeClock_;
  int64_t heldNodeSince_ = 0;
  /// Per node, its calls left waiting behind its hanging flushes.
  std::vector<std::vector<HeldCall>> waiting_;
  /// Per node, its pass parked in, or behind, a hanging flush, if any.
  std::vector<std::future<bool>> parkedPasses_;
  /// A break found within a step, before the step's end.
  std::optional<std::string> found_;
  PausedWrites pausedWrites_;
  /// The steps run, and per node the step its flushes hang until (0: they
  /// do not hang).
  size_t steps_ = 0;
  std::vector<size_t> hangsUntil_;
  int starts_ = 0;
  std::atomic<bool> holdNext_{false};
  std::atomic<bool> hubHolding_{false};
  std::atomic<bool> hubDone_{false};
  std::atomic<bool> hubGoOn_{false};
  /// The hub's time its hold took a call.
  std::atomic<int64_t> holdSince_{0};
};

struct Failure {
  size_t step = 0;
  std::string what;
};

/// What the histories ran: the machine's time their first runs took
/// (without the shrinking of a failure), and the writes their paused nodes
/// tried as they woke.
struct Totals {
  double seconds = 0;
  uint64_t tried = 0;
  uint64_t refused = 0;
};

/// Runs `steps` in a fresh world; the first step after which the invariant
/// breaks. `totals`, if given, counts the run. `logged`: each step is printed
/// with what the hub's file-locking service and the nodes' clients logged
/// while it ran, at every level.
std::optional<Failure> RunHistory(const HistoryConfig& config, const std::vector<Step>& steps,
                                  Totals* totals = nullptr, bool logged = false) {
  const auto start = std::chrono::steady_clock::now();
  // ORVIK_LOCK_HISTORY_TRACE: each step as it starts, to tell where a
  // history that does not end stands.
  static const bool trace = std::getenv("ORVIK_LOCK_HISTORY_TRACE") != nullptr;
  // A node's call that does not end within the tests' deadline fails the
  // history at its step, as a break does, and is shrunk as one.
  testing::TestPartResultArray stuck;
  const testing::ScopedFakeTestPartResultReporter intercept(
      testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &stuck);
  const auto ended = [&stuck](size_t step) -> std::optional<Failure> {
    if (stuck.size() == 0) {
      return std::nullopt;
    }
    return Failure{step, "a node's call did not end: " + std::string(stuck.GetTestPartResult(0).message())};
  };
  std::unique_ptr<LogCapture> hubLog;
  std::unique_ptr<LogCapture> clientLog;
  if (logged) {
    hubLog = std::make_unique<LogCapture>("FileLockingService");
    clientLog = std::make_unique<LogCapture>("FileLockingClient");
  }
  auto world = std::make_unique<World>(config);
  std::optional<Failure> failure;
  for (size_t i = 0; i < steps.size() && !failure; ++i) {
    if (trace) {
      std::cout << "seed " << config.seed << " step " << i + 1 << ": " << steps[i] << std::endl;
    }
    world->Run(steps[i]);
    if (logged) {
      std::cout << "step " << i + 1 << ": " << steps[i] << std::endl;
      for (const auto& [capture, side] : {std::pair{hubLog.get(), "hub"}, std::pair{clientLog.get(), "node"}}) {
        for (const auto& [level, text] : capture->Lines()) {
          std::cout << "  " << side << " " << level << " " << text << std::endl;
        }
        capture->Clear();
      }
    }
    failure = ended(i);
    if (std::optional<std::string> what = world->Violation(); what && !failure) {
      failure = Failure{i, *what};
    }
  }
  if (totals != nullptr) {
    totals->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    totals->tried += world->Paused().tried;
    totals->refused += world->Paused().refused;
  }
  world.reset();
  if (!failure && !steps.empty()) {
    failure = ended(steps.size() - 1);
  }
  return failure;
}

/// What kind of break a failure is: its text up to the first colon.
std::string KindOf(const std::string& what) { return what.substr(0, what.find(':')); }

/// Whether `steps` fails `what`'s way; then they end at the step it fails
/// after.
bool FailsAlike(const HistoryConfig& config, std::vector<Step>& steps, const std::string& what) {
  const std::optional<Failure> failure = RunHistory(config, steps);
  if (!failure || KindOf(failure->what) != KindOf(what)) {
    return false;
  }
  steps.resize(failure->step + 1);
  return true;
}

/// The failing history with as many steps left out as still fail the same
/// way, within `budget` of the machine's time: left out in halves, then
/// quarters, down to single steps, and single steps again until none can go.
/// The threads of a history may meet otherwise when it runs again: a shorter
/// history is kept only when it fails the same way twice in a row.
std::vector<Step> Shrink(const HistoryConfig& config, std::vector<Step> steps, const std::string& what,
                         std::chrono::seconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  const auto fails = [&](std::vector<Step>& candidate) {
    return FailsAlike(config, candidate, what) && FailsAlike(config, candidate, what);
  };
  size_t chunk = std::max<size_t>(1, steps.size() / 2);
  while (std::chrono::steady_clock::now() < end) {
    bool shorter = false;
    for (size_t at = 0; at < steps.size() && std::chrono::steady_clock::now() < end;) {
      std::vector<Step> fewer(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(at));
      fewer.insert(fewer.end(), steps.begin() + static_cast<std::ptrdiff_t>(std::min(steps.size(), at + chunk)),
                   steps.end());
      if (fails(fewer)) {
        steps = std::move(fewer);
        shorter = true;
      } else {
        at += chunk;
      }
    }
    if (chunk > 1) {
      chunk /= 2;
    } else if (!shorter) {
      break;
    }
  }
  return steps;
}

/// Runs the seed's history; on a failure, fails the test with the seed and
/// a history that fails when run once more: the shortest found, or, when
/// that one does not fail again, the history as first run. The steps run.
size_t Check(uint64_t seed, size_t length, Totals* totals = nullptr) {
  const HistoryConfig config = ConfigOf(seed);
  std::vector<Step> steps = DrawHistory(config, length);
  const std::optional<Failure> failure = RunHistory(config, steps, totals);
  if (!failure) {
    return steps.size();
  }
  steps.resize(failure->step + 1);
  static const uint64_t budget = [] {
    const char* text = std::getenv("ORVIK_LOCK_HISTORY_SHRINK_SECONDS");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : uint64_t{240};
  }();
  std::vector<Step> shown = Shrink(config, steps, failure->what, std::chrono::seconds(budget));
  static const bool logged = std::getenv("ORVIK_LOCK_HISTORY_LOG") != nullptr;
  std::optional<Failure> again = RunHistory(config, shown, nullptr, logged);
  const auto alike = [&] { return again && KindOf(again->what) == KindOf(failure->what); };
  bool shortest = true;
  if (!alike() && shown.size() != steps.size()) {
    shown = steps;
    shortest = false;
    again = RunHistory(config, shown);
  }
  std::ostringstream out;
  out << "seed " << seed << " (" << config.nodes << " nodes, collector's wait " << config.collectorSeconds
      << " s, lost handles " << (config.closesLostHandles ? "closed" : "kept open") << "): after step "
      << failure->step + 1 << ", " << failure->what << "\n"
      << (shortest ? "shortest history found" : "the shortest history found did not fail again; the history as run")
      << " (" << shown.size() << " steps), ";
  if (alike()) {
    out << "run again: after step " << again->step + 1 << ", " << again->what;
  } else {
    out << "which failed only the first time it ran";
  }
  out << ":";
  for (size_t i = 0; i < shown.size(); ++i) {
    out << "\n  " << i + 1 << ". " << shown[i];
  }
  ADD_FAILURE() << out.str();
  return failure->step + 1;
}

constexpr size_t kHistoryLength = 400;

// Each seed is its own history, with the collector's wait, the number of
// nodes and whether lost handles close drawn from it: seed 1 under 30 s,
// seed 2 under 1 s, seed 3 under 2 s and seed 4 under 10 s. Seed 1 runs
// longer. In seed 710000466 a node dies, at its last step, while a flush of
// its is on its way. In seeds 4200198, 5500065 and 5400184 a call its node
// gave up on is granted late beside a lock of the node's at another level,
// and the node lets go of both; in seeds 3400000006, 4600149 and 4700098 a
// call a node gave up on is held at the hub while that node's blocking
// calls wait out their time.
TEST(LockHistoryTest, NoByteEverHasTwoIncompatibleHoldersNorAHandleAWriteWithoutItsLock) {
  struct Run {
    uint64_t seed;
    size_t steps;
  };
  for (const Run run :
       {Run{1, 200}, Run{2, 70}, Run{3, 70}, Run{4, 70}, Run{710000466, 123}, Run{4200198, 96}, Run{5500065, 55},
        Run{5400184, 290}, Run{3400000006, 172}, Run{4600149, 117}, Run{4700098, 157}}) {
    SCOPED_TRACE(testing::Message() << "seed " << run.seed);
    Check(run.seed, run.steps);
  }
}

// Node 0's open waits at the hub's first retry behind node 1's lock, its
// caller gives up, and node 0 dies and starts again before the hub goes on.
// Node 1 lets go, and the hub's attempt goes on: a grant then would be node
// 0's, whose new run knows nothing of it and renews it from then on.
TEST(LockHistoryTest, ALockCallOfARunThatDiedIsNotLeftWithTheNodesNextRun) {
  const auto step = [](Kind kind, int node, uint32_t seconds = 0) {
    Step made;
    made.kind = kind;
    made.node = node;
    made.seconds = seconds;
    return made;
  };
  const auto open = [&](int node, Way way) {
    Step made = step(Kind::Lock, node);
    made.level = LockType::Exclusive;
    made.way = way;
    return made;
  };
  const std::vector<Step> steps{open(1, Way::Answered),      open(0, Way::TimesOut),     step(Kind::Restart, 0),
                                step(Kind::Close, 1),        step(Kind::Advance, 0, 31), step(Kind::LetHubGo, 0),
                                step(Kind::Advance, 0, 131), step(Kind::Advance, 0, 31), open(2, Way::Answered)};
  const std::optional<Failure> failure = RunHistory(HistoryConfig{}, steps);
  EXPECT_FALSE(failure) << "after step " << failure->step + 1 << ": " << failure->what;
}

// `./dev lock-histories`: seeds one after another from ORVIK_LOCK_HISTORY_SEED
// (default 1) until ORVIK_LOCK_HISTORY_STEPS steps have run or
// ORVIK_LOCK_HISTORY_SECONDS have passed, stopping at the first failure.
TEST(LockHistoryTest, DISABLED_ManyHistories) {
  const auto number = [](const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
  };
  const uint64_t steps = number("ORVIK_LOCK_HISTORY_STEPS", 0);
  const uint64_t seconds = number("ORVIK_LOCK_HISTORY_SECONDS", steps == 0 ? 60 : 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t run = 0;
  Totals totals;
  uint64_t seed = number("ORVIK_LOCK_HISTORY_SEED", 1);
  for (; (steps == 0 || run < steps) && (seconds == 0 || std::chrono::steady_clock::now() < end); ++seed) {
    const size_t length = steps == 0 ? kHistoryLength : std::min<uint64_t>(kHistoryLength, steps - run);
    run += Check(seed, length, &totals);
    std::cout << "seed " << seed << ": " << run << " steps so far" << std::endl;
    if (HasFailure()) {
      break;
    }
  }
  std::cout << run << " steps in histories of seeds up to " << seed << (HasFailure() ? ", failed" : ", all held")
            << ", " << static_cast<uint64_t>(totals.seconds) << " s of running them, "
            << static_cast<uint64_t>(static_cast<double>(run) / std::max(totals.seconds, 1.0))
            << " steps/s; paused nodes' handles tried " << totals.tried << " writes, their leases refused "
            << totals.refused << std::endl;
}

}  // namespace
