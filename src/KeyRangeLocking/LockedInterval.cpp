/*
 * Decides which lock levels may be held side by side, and compares, orders and prints lock owners
 * and locked key ranges. One table of compatible pairs is the base for the levels: AreCompatible
 * reads it, Covers derives strength from it, and Join finds the weakest sufficient level by asking
 * Covers. Ranges are compared through one shared key order, so Intersects, SameRange and equality
 * agree on which keys are equal.
 */
#include "KeyRangeLocking/LockedInterval.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <ostream>

#include "Common/Tuple/ConstTuple.h"

namespace KeyRangeLocking {

namespace {

// Rows: requested type, columns: held type, both Nil to Exclusive.
constexpr std::array<std::array<bool, 6>, 6> kCompatible = {{
    //  Nil   CR     CW     PR     PW     EX
    {true, true, true, true, true, true},       // Nil
    {true, true, true, true, true, false},      // ConcurrentRead
    {true, true, true, false, false, false},    // ConcurrentWrite
    {true, true, false, true, false, false},    // ProtectedRead
    {true, true, false, false, false, false},   // ProtectedWrite
    {true, false, false, false, false, false},  // Exclusive
}};

int Compare(const ConstTuple& a, const ConstTuple& b) { return ConstTuple::Compare(a, b, true); }

}  // namespace

std::string_view LockTypeName(LockType type) {
  switch (type) {
    case LockType::Nil:
      return "Nil";
    case LockType::ConcurrentRead:
      return "ConcurrentRead";
    case LockType::ConcurrentWrite:
      return "ConcurrentWrite";
    case LockType::ProtectedRead:
      return "ProtectedRead";
    case LockType::ProtectedWrite:
      return "ProtectedWrite";
    case LockType::Exclusive:
      return "Exclusive";
  }
  return {};
}

bool AreCompatible(LockType requested, LockType held) {
  const auto r = static_cast<size_t>(requested);
  const auto h = static_cast<size_t>(held);
  // Values beyond Exclusive name no mode: nothing may coexist with them.
  if (r >= kCompatible.size() || h >= kCompatible.size()) {
    return false;
  }
  return kCompatible[r][h];
}

// Here `strong` covers `weak` when it refuses every level that `weak` refuses. ProtectedRead does
// not cover ConcurrentWrite, for instance: a held ConcurrentWrite refuses a ProtectedRead request,
// which a held ProtectedRead lets in.
bool Covers(LockType strong, LockType weak) {
  static constexpr LockType kLevels[] = {LockType::ConcurrentRead, LockType::ConcurrentWrite,
                                         LockType::ProtectedRead, LockType::ProtectedWrite, LockType::Exclusive};
  return std::all_of(std::begin(kLevels), std::end(kLevels),
                     [&](LockType other) { return AreCompatible(other, weak) || !AreCompatible(other, strong); });
}

LockType Join(LockType a, LockType b) {
  static constexpr LockType kAscending[] = {
      LockType::Nil,           LockType::ConcurrentRead, LockType::ConcurrentWrite,
      LockType::ProtectedRead, LockType::ProtectedWrite, LockType::Exclusive};
  // The list rises, so the first hit is the weakest. For ConcurrentWrite and ProtectedRead, each
  // level below ProtectedWrite fails to cover at least one of the two. Exclusive refuses all the
  // levels Covers tries, so the search ends there at the latest.
  for (const LockType level : kAscending) {
    if (Covers(level, a) && Covers(level, b)) {
      return level;
    }
  }
  return LockType::Exclusive;
}

std::ostream& operator<<(std::ostream& stream, LockType type) { return stream << LockTypeName(type); }

// Ordering by node first keeps one node's owners side by side, which the lookups and removals by
// node in LockedIntervalsBag depend on.
bool operator<(const LockOwner& a, const LockOwner& b) {
  if (a.nodeId != b.nodeId) {
    return a.nodeId < b.nodeId;
  }
  return a.lockId < b.lockId;
}

std::ostream& operator<<(std::ostream& stream, const LockOwner& owner) {
  return stream << "NodeId: " << owner.nodeId << " LockId: " << owner.lockId;
}

LockedInterval::LockedInterval(const LockOwner& lockOwner, const ConstTuple& start, const ConstTuple& end,
                               uint64_t time)
    : owner(lockOwner), startKey(start.GetRange()), endKey(end.GetRange()), lockTime(time) {}

ConstTuple LockedInterval::Start() const { return ConstTuple(startKey.Data(), startKey.Size()); }
ConstTuple LockedInterval::End() const { return ConstTuple(endKey.Data(), endKey.Size()); }

bool LockedInterval::Intersects(const LockedInterval& other) const {
  // (start <= otherStart <= end) or (otherStart <= start <= otherEnd), with
  // the comparison of the two starts shared: conflict checks run this over
  // every held interval. Ranges given backwards keep exactly this meaning.
  const ConstTuple start = Start();
  const ConstTuple otherStart = other.Start();
  const int starts = Compare(start, otherStart);
  // If this range is [5, 1], the first test cannot hold and the second looks at key 5 alone: it
  // meets [2, 9] but not [6, 9]. Two backward ranges never meet, not even equal ones. The tree
  // search in LockedIntervalsBag reproduces these results.
  return (starts <= 0 && Compare(otherStart, End()) <= 0) || (starts >= 0 && Compare(start, other.End()) <= 0);
}

bool LockedInterval::SameRange(const LockedInterval& other) const {
  return Compare(Start(), other.Start()) == 0 && Compare(End(), other.End()) == 0;
}

bool operator==(const LockedInterval& a, const LockedInterval& b) { return a.owner == b.owner && a.SameRange(b); }

std::ostream& operator<<(std::ostream& stream, const LockedInterval& interval) {
  return stream << "Interval [" << interval.Start() << ", " << interval.End() << "] LockOwner " << interval.owner;
}

}  // namespace KeyRangeLocking
