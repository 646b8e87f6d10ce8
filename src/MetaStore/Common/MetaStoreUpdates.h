// Update sets: every change to the metadata store travels down the stage
// chain as an ordered set of single-key puts and deletes, each with its new
// boxed value and, where known, the value it replaces. Stages add derived
// updates, filter updates out and merge sets; the persistent adapter turns
// the sets into one write batch.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <iterator>
#include <iosfwd>
#include <memory>
#include <optional>
#include <utility>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

class FetchResult;

/// One put or delete of a boxed key. The operation byte is 1 (put) or 2
/// (delete); a value-initialised UpdateOperation (0) is invalid. For a
/// delete the value is the one handed in with it, or the default deletion
/// value. Copies are deep.
class MetaStoreUpdate {
 public:
  MetaStoreUpdate(UpdateOperation operation, BoxedKey&& key, BoxedValue&& value,
                  std::optional<BoxedValue>&& previous = std::nullopt) noexcept;
  static MetaStoreUpdate Put(BoxedKey&& key, BoxedValue&& value,
                             std::optional<BoxedValue>&& previous = std::nullopt) noexcept;
  static MetaStoreUpdate Delete(BoxedKey&& key, BoxedValue&& value = BoxedValue(),
                                std::optional<BoxedValue>&& previous = std::nullopt) noexcept;
  MetaStoreUpdate(const MetaStoreUpdate&) = default;
  MetaStoreUpdate& operator=(const MetaStoreUpdate&) = default;
  MetaStoreUpdate(MetaStoreUpdate&&) noexcept = default;
  MetaStoreUpdate& operator=(MetaStoreUpdate&&) noexcept = default;
  virtual ~MetaStoreUpdate() = default;

  UpdateOperation GetOperation() const noexcept { return operation_; }
  void SetOperation(UpdateOperation operation) noexcept { operation_ = operation; }
  bool IsPut() const noexcept { return operation_ == UpdateOperation::Put; }
  bool IsDelete() const noexcept { return operation_ == UpdateOperation::Delete; }
  /// The key orders the entry in its set and cannot change while it is there.
  const BoxedKey& GetKey() const noexcept { return key_; }
  const BoxedValue& GetValue() const noexcept { return value_; }
  /// Stages stamp the new value in place (times, state).
  BoxedValue& GetValue() noexcept { return value_; }
  const std::optional<BoxedValue>& GetPreviousValue() const noexcept { return previous_; }
  void SetPreviousValue(std::optional<BoxedValue>&& previous) noexcept { previous_ = std::move(previous); }

 private:
  friend class MetaStoreUpdates;
  // Takes the other's operation, value and previous value; the key stays.
  void TakeChange(MetaStoreUpdate&& other) noexcept;

  UpdateOperation operation_;
  BoxedKey key_;
  BoxedValue value_;
  std::optional<BoxedValue> previous_;
};

/// "put: <key> -> <value> / <previous or <missing>>"; an operation other
/// than put or delete prints "invalid".
std::ostream& operator<<(std::ostream& stream, const MetaStoreUpdate& update);

/// An ordered set of updates, one per key in the boxed key order, with the
/// origin of its changes and, for a set that carries the contents of a key
/// range, that range. Entries are allocated once when inserted; replacing,
/// merging and erasing allocate nothing. Copies are deep; a moved-from set
/// is empty. Belongs to one actor at a time; no lock.
class MetaStoreUpdates {
 public:
  /// Who made the changes; the later stages treat the sets by it.
  enum class UpdateOrigin : uint8_t {
    Local = 0,
    RemoteTime = 1,
    RemoteData = 2,
    ConflictResolution = 3,
    GarbageCollection = 4,
  };

  // The tree of entries, defined where it is used so that the intrusive
  // tree's headers stay out of this one.
  class Tree;
  class ConstIterator;

  /// Empty, no range, origin Local.
  MetaStoreUpdates();
  /// The puts of the result's iterator from its current position on (the
  /// iterator is left at its end), origin RemoteData, range the result's
  /// range.
  explicit MetaStoreUpdates(FetchResult& result);
  MetaStoreUpdates(const MetaStoreUpdates& other);
  MetaStoreUpdates& operator=(const MetaStoreUpdates& other);
  MetaStoreUpdates(MetaStoreUpdates&& other) noexcept;
  MetaStoreUpdates& operator=(MetaStoreUpdates&& other) noexcept;
  ~MetaStoreUpdates();

  /// Inserts the update in key order, or, when the set holds the key already,
  /// gives that entry the update's operation, value and previous value (a
  /// debug message "Overwriting an existing update " on the root logger says
  /// which). Returns the entry now in the set.
  MetaStoreUpdate& Insert(MetaStoreUpdate&& update);
  MetaStoreUpdate& AddPut(BoxedKey&& key, BoxedValue&& value, std::optional<BoxedValue>&& previous = std::nullopt);
  MetaStoreUpdate& AddPut(BoxedKeyValue&& entry, std::optional<BoxedValue>&& previous = std::nullopt);
  // An entry is also a key: this overload keeps (entry, previous) from
  // reading as (key, value).
  MetaStoreUpdate& AddPut(BoxedKeyValue&& entry, BoxedValue&& previous) {
    return AddPut(std::move(entry), std::optional<BoxedValue>(std::move(previous)));
  }
  /// A delete that carries the entry's value.
  MetaStoreUpdate& AddDelete(BoxedKeyValue&& entry, std::optional<BoxedValue>&& previous = std::nullopt);
  /// A delete whose value is the default deletion value.
  MetaStoreUpdate& AddDelete(BoxedKey&& key, std::optional<BoxedValue>&& previous = std::nullopt);

  /// Removes, in key order, every entry for which the predicate holds.
  void EraseIf(const std::function<bool(const MetaStoreUpdate&)>& predicate);
  /// Moves the other set's entries into this one; where both hold a key, this
  /// set's entry stays and the other's is dropped. The other set ends empty;
  /// its range and origin stay.
  void MergeFrom(MetaStoreUpdates& other);
  /// Drops every entry; the range and the origin stay.
  void Clear() noexcept;

  uint64_t GetCount() const noexcept { return count_; }
  bool IsEmpty() const noexcept { return count_ == 0; }
  /// The entry of the key, or null.
  MetaStoreUpdate* Find(const ConstBoxedKey& key);
  const MetaStoreUpdate* Find(const ConstBoxedKey& key) const;
  /// Whether some entry's key is in index 1 ("App").
  bool HasAppUpdates() const;

  const std::optional<BoxedRange>& GetRange() const noexcept { return range_; }
  void SetRange(const BoxedRange& range);
  UpdateOrigin GetOrigin() const noexcept { return origin_; }
  void SetOrigin(UpdateOrigin origin) noexcept { origin_ = origin; }

  /// Key order. Entries may be changed through the iterator (not their keys).
  ConstIterator begin() const noexcept;
  ConstIterator end() const noexcept;

  /// Forward iteration over the entries in key order.
  class ConstIterator {
   public:
    using value_type = MetaStoreUpdate;
    using difference_type = std::ptrdiff_t;
    using reference = MetaStoreUpdate&;
    using pointer = MetaStoreUpdate*;
    using iterator_category = std::forward_iterator_tag;

    ConstIterator() = default;
    MetaStoreUpdate& operator*() const noexcept { return *entry_; }
    MetaStoreUpdate* operator->() const noexcept { return entry_; }
    ConstIterator& operator++() noexcept;
    ConstIterator operator++(int) noexcept {
      ConstIterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const ConstIterator& other) const noexcept { return entry_ == other.entry_; }
    bool operator!=(const ConstIterator& other) const noexcept { return entry_ != other.entry_; }

   private:
    friend class MetaStoreUpdates;
    ConstIterator(const Tree* tree, MetaStoreUpdate* entry) noexcept : tree_(tree), entry_(entry) {}
    const Tree* tree_ = nullptr;
    MetaStoreUpdate* entry_ = nullptr;
  };

 private:
  uint64_t count_ = 0;
  std::unique_ptr<Tree> tree_;
  std::optional<BoxedRange> range_;
  UpdateOrigin origin_ = UpdateOrigin::Local;
};

/// "Local", "RemoteTime", "RemoteData", "ConflictResolution" (any value
/// above 3).
std::ostream& operator<<(std::ostream& stream, MetaStoreUpdates::UpdateOrigin origin);
/// "{\n", each entry's text and "\n" in key order, "}\n".
std::ostream& operator<<(std::ostream& stream, const MetaStoreUpdates& updates);
