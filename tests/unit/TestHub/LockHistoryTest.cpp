// Random histories of the whole file-locking system: 3 to 5 nodes against the
// hub for tests, on virtual time, each step drawn from a seed. After every
// step no byte may have two incompatible holders, neither in the hub's table
// nor in what the nodes' handles believe they hold, and no handle may write
// without its node holding the lock at the hub. A failure names the seed and
// the shortest history found that still fails.
//
// The fixed seeds run with the unit tests; `./dev lock-histories` runs the
// same histories for longer (ORVIK_LOCK_HISTORY_STEPS or _SECONDS, and
// ORVIK_LOCK_HISTORY_SEED, the first seed; ORVIK_LOCK_HISTORY_TRACE prints
// each step as it starts).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ResumableActorHostBase.h"
#include "FileSystem/Locking/FileLockingClient.h"
#include "HubLockingNode.h"
#include "KeyRangeLocking/ClientLock.h"
#include "KeyRangeLocking/LockedInterval.h"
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

enum class Kind : uint8_t { Lock, Close, Unlock, Renew, Advance, CutOff, Restart, Collect, Finish, LetHubGo };
/// How a lock call goes: answered; held at the hub's first retry until the
/// caller's wait for the answer ends, or until the caller withdraws it; or
/// granted and held in its cache invalidation until a later step.
enum class Way : uint8_t { Answered, TimesOut, Withdrawn, HeldInInvalidation };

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
      static const char* const kWays[] = {"", ", times out at the hub", ", withdrawn at the hub",
                                          ", held in its invalidation"};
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
      return out << node << "'s lock held in its invalidation goes on";
    case Kind::LetHubGo:
      return out << "the hub's held attempt goes on";
  }
  return out;
}

struct HistoryConfig {
  uint64_t seed = 0;
  int nodes = 3;
  /// The collector's wait; below 30 s the kelsum's settings give it.
  uint32_t collectorSeconds = 30;
};

HistoryConfig ConfigOf(uint64_t seed) {
  HistoryConfig config;
  config.seed = seed;
  config.nodes = 3 + static_cast<int>(seed % 3);
  config.collectorSeconds = seed % 4 == 3 ? 10 : 30;
  return config;
}

/// A few steps in a row that lead where single steps seldom meet, each a
/// step as any other (the shrinker leaves out what does not matter):
/// - a lock call that times out behind another node's lock and is granted
///   late, once the other node lets go; a later lock call of the file held in
///   its invalidation past the hub's longest wait; a third node's lock;
/// - a handle's ProtectedWrite range beside another handle's write range of
///   the same node, and a read over the first reaching onto the second.
std::vector<Step> DrawPattern(const HistoryConfig& config, std::mt19937_64& random) {
  const auto below = [&random](uint64_t bound) { return static_cast<uint64_t>(random() % bound); };
  static const LockType kWholeLevels[] = {LockType::ConcurrentRead, LockType::ProtectedRead,
                                          LockType::ProtectedWrite, LockType::Exclusive};
  static const LockType kWrites[] = {LockType::ConcurrentWrite, LockType::ProtectedWrite, LockType::Exclusive};
  const auto node = static_cast<int>(below(static_cast<uint64_t>(config.nodes)));
  const int other = (node + 1 + static_cast<int>(below(static_cast<uint64_t>(config.nodes - 1)))) % config.nodes;
  const int file = static_cast<int>(below(kFiles));
  const auto slot = [&] { return static_cast<int>(below(kHandleSlots)); };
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
  const auto simple = [&](Kind kind, int at, uint32_t seconds) {
    Step step;
    step.kind = kind;
    step.node = at;
    step.file = file;
    step.seconds = seconds;
    return step;
  };
  std::vector<Step> steps;
  if (below(2) == 0) {
    const int holder = slot();
    const int third = (node + 1 + static_cast<int>(below(static_cast<uint64_t>(config.nodes - 1)))) % config.nodes;
    steps.push_back(lock(other, holder, LockType::Exclusive, Way::Answered));
    steps.push_back(lock(node, slot(), kWholeLevels[below(4)], Way::TimesOut));
    Step close = simple(Kind::Close, other, 0);
    close.slot = holder;
    steps.push_back(close);
    steps.push_back(simple(Kind::Advance, node, 5));
    steps.push_back(simple(Kind::LetHubGo, node, 0));
    steps.push_back(lock(node, slot(), kWholeLevels[below(4)], Way::HeldInInvalidation));
    steps.push_back(simple(Kind::Advance, node, 131));
    steps.push_back(lock(third, slot(), LockType::Exclusive, Way::Answered));
    steps.push_back(simple(Kind::Finish, node, 0));
    return steps;
  }
  const int writer = slot();
  const int beside = (writer + 1 + static_cast<int>(below(kHandleSlots - 1))) % kHandleSlots;
  Step write = lock(node, writer, LockType::ProtectedWrite, Way::Answered);
  write.range = true;
  write.offset = 10 * below(kRangeSlots / 2);
  write.length = 10 * (1 + below(3));
  Step next = lock(node, beside, kWrites[below(3)], Way::Answered);
  next.range = true;
  next.offset = write.offset + write.length + 10 * below(2);
  next.length = 10 * (1 + below(3));
  Step read = lock(node, writer, LockType::ProtectedRead, Way::Answered);
  read.range = true;
  read.overOwnWrite = true;
  read.length = next.offset + next.length - write.offset - write.length;
  steps.push_back(write);
  steps.push_back(next);
  steps.push_back(read);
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
    if (below(100) < 4) {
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
    if (roll < 42) {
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
      step.way = way < 70   ? Way::Answered
                 : way < 80 ? Way::TimesOut
                 : way < 87 ? Way::Withdrawn
                            : Way::HeldInInvalidation;
    } else if (roll < 54) {
      step.kind = Kind::Close;
    } else if (roll < 62) {
      step.kind = Kind::Unlock;
    } else if (roll < 67) {
      step.kind = Kind::Renew;
    } else if (roll < 80) {
      step.kind = Kind::Advance;
      static const uint32_t kSeconds[] = {1, 1, 5, 5, 31, 31, 131};
      step.seconds = kSeconds[below(7)];
    } else if (roll < 83) {
      step.kind = Kind::CutOff;
    } else if (roll < 85) {
      step.kind = Kind::Restart;
    } else if (roll < 88) {
      step.kind = Kind::Collect;
    } else if (roll < 95) {
      step.kind = Kind::Finish;
    } else {
      step.kind = Kind::LetHubGo;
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

std::ostream& operator<<(std::ostream& out, const Hold& hold) {
  out << "node " << hold.node;
  if (hold.handle != 0) {
    out << " handle " << hold.handle;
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
  }

  void Run(const Step& step) {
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
    for (size_t i = 0; i < believed_.size(); ++i) {
      for (size_t j = i + 1; j < believed_.size(); ++j) {
        const Hold& a = believed_[i];
        const Hold& b = believed_[j];
        if ((a.node != b.node || a.handle != b.handle) && Overlap(a, b) && !AreCompatible(a.level, b.level)) {
          std::ostringstream out;
          out << "the handles believe they hold " << a << " beside " << b;
          return out.str();
        }
      }
    }
    for (const Hold& hold : believed_) {
      if (!Writes(hold.level)) {
        continue;
      }
      const bool locked = std::any_of(table.begin(), table.end(), [&](const Hold& entry) {
        return entry.node == hold.node && entry.file == hold.file && entry.range == hold.range &&
               (!hold.range || (entry.first <= hold.first && hold.last <= entry.last)) &&
               Covers(entry.level, hold.level);
      });
      if (!locked) {
        std::ostringstream out;
        out << "a handle writes without its lock at the hub: " << hold;
        return out.str();
      }
    }
    return std::nullopt;
  }

 private:
  /// A lock call of a node held in its cache invalidation.
  struct HeldCall {
    int file = 0;
    Hold hold;
    std::future<bool> answer;
  };

  static FileId FileOf(int file) { return FileId(static_cast<uint64_t>(100 + file), 5); }
  static uint64_t HandleOf(int file, int slot) { return static_cast<uint64_t>(1 + file * kHandleSlots + slot); }
  static NodeId IdOf(int node) { return static_cast<NodeId>(2 + node); }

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

  bool Busy(int node, int file) const {
    return held_.size() > static_cast<size_t>(node) && held_[node] && held_[node]->file == file;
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
    // believed table.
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
    if ((way == Way::TimesOut || way == Way::Withdrawn) && (hubHolding_ || holdNext_)) {
      way = Way::Answered;
    }
    if (way == Way::HeldInInvalidation && held_.size() > static_cast<size_t>(step.node) && held_[step.node]) {
      way = Way::Answered;
    }
    switch (way) {
      case Way::Answered:
        if (Quietly(call)) {
          believed_.push_back(hold);
        }
        return;
      case Way::TimesOut:
      case Way::Withdrawn: {
        if (way == Way::TimesOut) {
          node.CapCallTime(milliseconds(50));
        }
        hubDone_ = false;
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
          believed_.push_back(hold);
        }
        return;
      }
      case Way::HeldInInvalidation: {
        node.fileSystem->HoldInvalidationOf(file);
        const int parked = node.fileSystem->ParkedInvalidations();
        auto answer = std::async(std::launch::async, [call] { return Quietly(call); });
        while (answer.wait_for(milliseconds(1)) != std::future_status::ready &&
               node.fileSystem->ParkedInvalidations() == parked) {
        }
        if (answer.wait_for(milliseconds(0)) == std::future_status::ready) {
          node.fileSystem->ReleaseInvalidations();
          if (answer.get()) {
            believed_.push_back(hold);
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

  void FinishHeld(int node) {
    if (held_.size() <= static_cast<size_t>(node) || !held_[node]) {
      return;
    }
    std::unique_ptr<HeldCall> call = std::move(held_[node]);
    nodes_[node]->fileSystem->ReleaseInvalidations();
    if (call->answer.get()) {
      believed_.push_back(call->hold);
    }
  }

  void Close(int node, int file, uint64_t handle) {
    Quietly([&] { nodes_[node]->Close(FileOf(file), handle); });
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
    Quietly(
        [&] { nodes_[step.node]->UnlockRange(FileOf(hold.file), handle, hold.first, hold.last - hold.first + 1); });
    believed_.erase(believed_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  /// Time passes in steps of half the lease's trust, so that a node that
  /// renews at each never loses its trust: each node's release pass runs
  /// after each, as the node's own timer runs it, and every node but
  /// `cutOff` renews.
  void Advance(std::chrono::seconds by, int cutOff) {
    const milliseconds tick = std::max(milliseconds(500), std::chrono::duration_cast<milliseconds>(trust_) / 2);
    for (milliseconds passed{0}; passed < by; passed += tick) {
      const milliseconds now = std::min(tick, std::chrono::duration_cast<milliseconds>(by) - passed);
      hubClock_->Advance(now);
      for (auto& node : nodes_) {
        node->clock.time->Advance(now);
      }
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (static_cast<int>(i) != cutOff) {
          Quietly([&] { nodes_[i]->Renew(); });
        }
        Quietly([&] { nodes_[i]->Call(&FileLockingInternal::ReleaseDecayedClientLocks); });
      }
      CloseLostHandles();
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
  /// hold nothing from then on: the file system closes them.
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
          if (!Busy(static_cast<int>(i), file)) {
            for (const uint64_t handle : handles) {
              Quietly([&] { nodes_[i]->Close(lost[k], handle); });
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
  int starts_ = 0;
  std::atomic<bool> holdNext_{false};
  std::atomic<bool> hubHolding_{false};
  std::atomic<bool> hubDone_{false};
  std::atomic<bool> hubGoOn_{false};
};

struct Failure {
  size_t step = 0;
  std::string what;
};

/// What the histories ran: the machine's time their first runs took
/// (without the shrinking of a failure).
struct Totals {
  double seconds = 0;
};

/// Runs `steps` in a fresh world; the first step after which the invariant
/// breaks. `totals`, if given, counts the run.
std::optional<Failure> RunHistory(const HistoryConfig& config, const std::vector<Step>& steps,
                                  Totals* totals = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  // ORVIK_LOCK_HISTORY_TRACE: each step as it starts, to tell where a
  // history that does not end stands.
  static const bool trace = std::getenv("ORVIK_LOCK_HISTORY_TRACE") != nullptr;
  World world(config);
  std::optional<Failure> failure;
  for (size_t i = 0; i < steps.size() && !failure; ++i) {
    if (trace) {
      std::cout << "seed " << config.seed << " step " << i + 1 << ": " << steps[i] << std::endl;
    }
    world.Run(steps[i]);
    if (std::optional<std::string> what = world.Violation()) {
      failure = Failure{i, *what};
    }
  }
  if (totals != nullptr) {
    totals->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  std::vector<Step> shown = Shrink(config, steps, failure->what, std::chrono::seconds(240));
  std::optional<Failure> again = RunHistory(config, shown);
  const auto alike = [&] { return again && KindOf(again->what) == KindOf(failure->what); };
  bool shortest = true;
  if (!alike() && shown.size() != steps.size()) {
    shown = steps;
    shortest = false;
    again = RunHistory(config, shown);
  }
  std::ostringstream out;
  out << "seed " << seed << " (" << config.nodes << " nodes, collector's wait " << config.collectorSeconds
      << " s): after step " << failure->step + 1 << ", " << failure->what << "\n"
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

// Each seed is its own history; seed 3 runs under a collector's wait of 10 s
// that the kelsum's settings give. Seed 1 runs longer: it meets a read over
// a handle's own ProtectedWrite that reaches another handle's write range
// (step 46), and a give-back of a failed call falling due while a later call
// of the file is held in its invalidation (step 180).
TEST(LockHistoryTest, NoByteEverHasTwoIncompatibleHoldersNorAHandleAWriteWithoutItsLock) {
  struct Run {
    uint64_t seed;
    size_t steps;
  };
  for (const Run run : {Run{1, 200}, Run{2, 70}, Run{3, 70}, Run{4, 70}}) {
    SCOPED_TRACE(testing::Message() << "seed " << run.seed);
    Check(run.seed, run.steps);
  }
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
            << static_cast<uint64_t>(static_cast<double>(run) / std::max(totals.seconds, 1.0)) << " steps/s"
            << std::endl;
}

}  // namespace
