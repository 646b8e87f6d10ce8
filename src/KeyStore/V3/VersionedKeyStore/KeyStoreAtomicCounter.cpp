#include "KeyStore/V3/VersionedKeyStore/KeyStoreAtomicCounter.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

namespace {

constexpr const char* kNodeIndex = "NodeIndex";

Tuple ValueOf(int64_t value) {
  Tuple tuple;
  tuple.Append(TupleElement(static_cast<uint64_t>(value)));
  return tuple;
}

}  // namespace

KeyStoreAtomicCounter::KeyStoreAtomicCounter(ConsistentKeyStoreBase* store, int64_t initialValue,
                                             const std::map<std::string, int64_t>& defaults)
    : Logger("KeyStoreAtomicCounter"),
      store_(store),
      initialValue_(initialValue),
      defaults_(defaults),
      nodeIdReservedCount_(GetMaxNodeIdReservedCount(), *this) {}

KeyStoreAtomicCounter::~KeyStoreAtomicCounter() = default;

void KeyStoreAtomicCounter::Load() {
  Tuple low = MakeMetaKey(MetaRecord::AtomicCounter);
  low.Append(TupleElement::Min());
  Tuple high = MakeMetaKey(MetaRecord::AtomicCounter);
  high.Append(TupleElement::Max());
  auto iterator = store_->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
  for (; iterator->IsValid(); iterator->MoveNext()) {
    const ConstTuple key(iterator->Key());
    if (key.Size() < 3) {
      ORVIK_THROW(AssertionFailedException());
    }
    const ConstTuple value(iterator->Value());
    cache_[key.Get(2).TextAsString()] = static_cast<int64_t>(value.Get(0).GetUInt64());
  }
  iterator.reset();
  for (const auto& [name, value] : defaults_) {
    if (cache_.count(name) == 0) {
      Write(name, value, std::nullopt);
      cache_[name] = value;
    }
  }
}

std::optional<int64_t> KeyStoreAtomicCounter::GetCached(const std::string& name) const {
  auto found = cache_.find(name);
  if (found == cache_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void KeyStoreAtomicCounter::Write(const std::string& name, int64_t value, std::optional<int64_t> previous) {
  const Tuple key = MakeAtomicCounterKey(name);
  const Tuple newValue = ValueOf(value);
  if (previous.has_value()) {
    const Tuple old = ValueOf(*previous);
    store_->Put(key.GetRange(), newValue.GetRange(), old.GetRange());
  } else {
    store_->Put(key.GetRange(), newValue.GetRange(), std::nullopt);
  }
  store_->Flush();
}

std::optional<int64_t> KeyStoreAtomicCounter::Change(const std::string& name,
                                                     const std::function<int64_t(int64_t)>& step) {
  std::optional<int64_t> previous;
  auto found = cache_.find(name);
  if (found != cache_.end()) {
    previous = found->second;
  } else {
    found = cache_.emplace(name, initialValue_).first;
  }
  const int64_t current = found->second;
  const int64_t next = step(current);
  if (name == kNodeIndex && next > static_cast<int64_t>(nodeIdReservedCount_.GetFirstReservedNodeId())) {
    return std::nullopt;
  }
  Write(name, next, previous);
  found->second = next;
  return current;
}

int64_t KeyStoreAtomicCounter::Exchange(const std::string& name, int64_t value) {
  const std::optional<int64_t> old = Change(name, [value](int64_t) { return value; });
  if (!old.has_value()) {
    return -1;
  }
  ORVIK_LOG_INFO(*this, "Counter " << name << " swapped from  " << *old << " to " << value);
  return *old;
}

int64_t KeyStoreAtomicCounter::Increment(const std::string& name, int64_t delta) {
  int64_t next = 0;
  const int64_t old = Change(name, [&](int64_t current) {
                        next = static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(delta));
                        return next;
                      }).value_or(-1);
  if (old == -1) {
    ORVIK_LOG_ERROR(*this, "Counter " << name << " failed to increment");
  } else {
    ORVIK_LOG_INFO(*this, "Counter " << name << " incremented to " << next);
  }
  return old;
}

int64_t KeyStoreAtomicCounter::ClampToMin(const std::string& name, int64_t lowerBound) {
  int64_t next = 0;
  const int64_t old = Change(name, [&](int64_t current) {
                        next = current < lowerBound ? lowerBound : current;
                        return next;
                      }).value_or(-1);
  if (old == -1) {
    ORVIK_LOG_ERROR(*this, "Counter " << name << " failed to clamp");
  } else {
    ORVIK_LOG_INFO(*this, "Counter " << name << " clamped to lower bound " << lowerBound << " and equals " << next);
  }
  return old;
}

void KeyStoreAtomicCounter::SetNodeIdReservedCount(int64_t count) {
  // The low 32 bits as an unsigned count: a negative count is clamped down.
  nodeIdReservedCount_.Set(static_cast<uint32_t>(count));
}

}  // namespace V3
