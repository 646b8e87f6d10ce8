// The lock manager's answers held to a plain reference: five lists in the
// order granted, every question answered by walking them, over seeded random
// tables of requests on keys of one and two elements (so that prefixes
// order first), with ranges given backwards, ties of lock times and every
// kind of exclusion.
#include "KeyRangeLocking/LockingManager.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KeyRangeLocking/AppLocksManager.h"
#include "KeyStore/Common/TupleRange.h"
#include "LockTestSupport.h"

namespace {

using namespace lock_test;
using KeyRangeLocking::AreCompatible;
using Manager = KeyRangeLocking::LockingManager<LockedInterval>;
using Pred = Manager::RemovePred;

constexpr std::array<LockType, 5> kAscending = {LockType::ConcurrentRead, LockType::ConcurrentWrite,
                                                LockType::ProtectedRead, LockType::ProtectedWrite,
                                                LockType::Exclusive};

size_t Column(LockType type) { return static_cast<size_t>(type) - 1; }

// The manager as a walk over every interval held.
class Reference {
 public:
  std::pair<bool, std::optional<LockedInterval>> CanAcquire(LockType type, const LockedInterval& wanted,
                                                            const Pred& exclude) const {
    if (type == LockType::Nil) {
      return {true, std::nullopt};
    }
    std::optional<LockedInterval> oldest;
    for (LockType held : kAscending) {
      if (AreCompatible(type, held)) {
        continue;
      }
      for (const LockedInterval& interval : bags_[Column(held)]) {
        if ((exclude && exclude(interval)) || !interval.Intersects(wanted)) {
          continue;
        }
        if (!oldest || interval.lockTime < oldest->lockTime) {
          oldest = interval;
        }
        break;
      }
    }
    return {!oldest, oldest};
  }
  bool Lock(const LockedInterval& wanted, LockType type, const Pred& exclude) {
    if (type == LockType::Nil) {
      return true;
    }
    if (!CanAcquire(type, wanted, exclude).first) {
      return false;
    }
    bags_[Column(type)].push_back(wanted);
    return true;
  }
  bool LockReadingUnderOwnWrite(const LockedInterval& wanted, LockType type) {
    if (Lock(wanted, type, {})) {
      return true;
    }
    if (type != LockType::ProtectedRead) {
      return false;
    }
    const auto own = [&](const LockedInterval& held) { return held.owner == wanted.owner; };
    for (const LockedInterval& held : bags_[Column(LockType::ProtectedWrite)]) {
      if (own(held) && held.Intersects(wanted)) {
        return Lock(wanted, type, own);
      }
    }
    return false;
  }
  // The rule of a node's handles: an owner's own locks are no conflict, and
  // its exact range takes the new level.
  bool LockOverOwn(const LockedInterval& wanted, LockType type) {
    const auto own = [&](const LockedInterval& held) { return held.owner == wanted.owner; };
    if (type == LockType::Nil) {
      return true;
    }
    if (!CanAcquire(type, wanted, own).first) {
      return false;
    }
    for (auto& bag : bags_) {
      std::erase_if(bag, [&](const LockedInterval& held) { return own(held) && held.SameRange(wanted); });
    }
    bags_[Column(type)].push_back(wanted);
    return true;
  }
  uint64_t RemoveAll(const Pred& doomed) {
    uint64_t removed = 0;
    for (auto& bag : bags_) {
      const auto before = bag.size();
      std::erase_if(bag, doomed);
      removed += before - bag.size();
    }
    return removed;
  }
  bool UnlockExactRange(const LockOwner& owner, const LockedInterval& range) {
    for (auto type = kAscending.rbegin(); type != kAscending.rend(); ++type) {
      auto& bag = bags_[Column(*type)];
      for (auto it = bag.begin(); it != bag.end(); ++it) {
        if (it->owner == owner && it->SameRange(range)) {
          bag.erase(it);
          return true;
        }
      }
    }
    return false;
  }
  bool Holds(const Pred& predicate) const {
    for (const auto& bag : bags_) {
      for (const LockedInterval& interval : bag) {
        if (predicate(interval)) {
          return true;
        }
      }
    }
    return false;
  }
  std::vector<std::pair<LockedInterval, LockType>> List() const {
    std::vector<std::pair<LockedInterval, LockType>> listed;
    for (LockType type : kAscending) {
      for (const LockedInterval& interval : bags_[Column(type)]) {
        listed.emplace_back(interval, type);
      }
    }
    return listed;
  }

 private:
  std::array<std::vector<LockedInterval>, 5> bags_;
};

std::string Text(const std::vector<std::pair<LockedInterval, LockType>>& listed) {
  std::ostringstream text;
  for (const auto& [interval, type] : listed) {
    text << type << " " << interval << " @" << interval.lockTime << "\n";
  }
  return text.str();
}

std::string Text(const LockedInterval* interval) {
  if (interval == nullptr) {
    return "none";
  }
  std::ostringstream text;
  text << *interval << " @" << interval->lockTime;
  return text.str();
}

std::string Text(const std::optional<LockedInterval>& interval) { return interval ? Text(&*interval) : "none"; }

// Requests drawn from a small world, so that they meet often.
class Requests {
 public:
  explicit Requests(uint32_t seed) : random_(seed) {}

  uint32_t Below(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random_); }

  Tuple Key() {
    Tuple key = lock_test::Key(Below(24));
    if (Below(3) == 0) {
      key.Append(TupleElement(Below(4)));
    }
    return key;
  }
  LockOwner Owner() { return LockOwner{1 + Below(3), Below(3)}; }
  LockType Type() { return static_cast<LockType>(Below(6)); }
  LockedInterval Interval() {
    Tuple first = Key();
    // Mostly in order; now and then backwards or a single key.
    Tuple last = Below(8) == 0 ? first : Key();
    if (Below(10) != 0 && ConstTuple::Compare(first, last, true) > 0) {
      std::swap(first, last);
    }
    return LockedInterval(Owner(), first, last, Below(4));
  }
  Pred Exclusion(const LockOwner& owner) {
    switch (Below(3)) {
      case 0:
        return {};
      case 1:
        return [node = owner.nodeId](const LockedInterval& held) { return held.owner.nodeId == node; };
      default:
        return [owner](const LockedInterval& held) { return held.owner == owner; };
    }
  }

 private:
  std::mt19937 random_;
};

template <typename Tested, typename LockCall, typename ReferenceLockCall>
void RunTable(uint32_t seed, Tested& manager, LockCall lock, ReferenceLockCall referenceLock) {
  Reference reference;
  Requests requests(seed);
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << "\n" << Text(reference.List()));
    const LockedInterval wanted = requests.Interval();
    const LockOwner& owner = wanted.owner;
    switch (requests.Below(10)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const LockType type = requests.Type();
        const Pred exclude = requests.Exclusion(owner);
        ASSERT_EQ(lock(manager, wanted, type, exclude), referenceLock(reference, wanted, type, exclude));
        break;
      }
      case 4: {
        const LockType type = static_cast<LockType>(1 + requests.Below(5));
        const Pred exclude = requests.Exclusion(owner);
        const auto [granted, conflict] = manager.CanAcquireLock(type, wanted, exclude);
        const auto [expected, expectedConflict] = reference.CanAcquire(type, wanted, exclude);
        ASSERT_EQ(granted, expected);
        // The same interval, owner and time: the first of its bag.
        ASSERT_EQ(Text(conflict), Text(expectedConflict));
        break;
      }
      case 5:
        ASSERT_EQ(manager.UnlockExactRange(owner, wanted.Start(), wanted.End()),
                  reference.UnlockExactRange(owner, wanted));
        break;
      case 6:
        manager.UnlockAllWithinRange(owner, TupleRange(wanted.Start().GetRange(), wanted.End().GetRange()));
        reference.RemoveAll(
            [&](const LockedInterval& held) { return held.owner == owner && held.Intersects(wanted); });
        break;
      case 7:
        if (requests.Below(4) == 0) {
          manager.Unlock(owner);
          reference.RemoveAll([&](const LockedInterval& held) { return held.owner == owner; });
        } else {
          ASSERT_EQ(manager.HasActiveLocks(owner),
                    reference.Holds([&](const LockedInterval& held) { return held.owner == owner; }));
        }
        break;
      case 8:
        if (requests.Below(8) == 0) {
          ASSERT_EQ(manager.Unlock(owner.nodeId), reference.RemoveAll([&](const LockedInterval& held) {
            return held.owner.nodeId == owner.nodeId;
          }));
        } else {
          ASSERT_EQ(manager.HasActiveLocks(owner.nodeId),
                    reference.Holds([&](const LockedInterval& held) { return held.owner.nodeId == owner.nodeId; }));
        }
        break;
      default:
        break;
    }
    ASSERT_EQ(Text(manager.ListLockedRanges()), Text(reference.List()));
  }
}

TEST(LockingManagerDifferentialTest, AnswersAsAWalkOverEveryLockWouldOverRandomRequests) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Manager manager;
    RunTable(
        seed, manager,
        [](Manager& m, const LockedInterval& wanted, LockType type, const Pred& exclude) {
          return m.Lock(wanted, type, exclude);
        },
        [](Reference& r, const LockedInterval& wanted, LockType type, const Pred& exclude) {
          return r.Lock(wanted, type, exclude);
        });
    if (HasFatalFailure()) {
      return;
    }
  }
}

// The rule of the file-lock managers, which the lock manager keeps for its
// subclasses.
class FileLockRule : public Manager {
 public:
  using Manager::LockReadingUnderOwnWrite;
};

TEST(LockingManagerDifferentialTest, TheFileLockRuleAnswersAsTheWalkOverRandomRequests) {
  for (uint32_t seed = 101; seed <= 130; ++seed) {
    FileLockRule manager;
    RunTable(
        seed, manager,
        [](FileLockRule& m, const LockedInterval& wanted, LockType type, const Pred&) {
          return m.LockReadingUnderOwnWrite(wanted, type);
        },
        [](Reference& r, const LockedInterval& wanted, LockType type, const Pred&) {
          return r.LockReadingUnderOwnWrite(wanted, type);
        });
    if (HasFatalFailure()) {
      return;
    }
  }
}

TEST(LockingManagerDifferentialTest, TheHandlesRuleAnswersAsTheWalkOverRandomRequests) {
  for (uint32_t seed = 131; seed <= 160; ++seed) {
    AppLocksManager manager;
    RunTable(
        seed, manager,
        [](AppLocksManager& m, const LockedInterval& wanted, LockType type, const Pred&) {
          return m.Lock(wanted, type);
        },
        [](Reference& r, const LockedInterval& wanted, LockType type, const Pred&) {
          return r.LockOverOwn(wanted, type);
        });
    if (HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace
