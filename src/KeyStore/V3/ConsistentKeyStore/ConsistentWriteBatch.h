// Write batches of the consistent key store. Besides its puts and deletes a
// batch carries the value every touched key had before the batch, so that
// the store can keep its checksum up to date from the batch alone, without
// reading the store at commit time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/KeyComparator.h"
#include "KeyStore/Common/KeyRuns.h"
#include "KeyStore/Common/KeyStore.h"

class DbWriteBatch;

namespace V3 {

/// The value a key had before the batch: present with exactly these bytes,
/// or absent when the key did not exist.
using OptionalValue = std::optional<MemRange>;

/// A batch of one consistent store. Created only by its store's
/// CreateWriteBatch and committed once by that store. Not synchronised: one
/// caller at a time (the key-store actor in the system).
class ConsistentWriteBatchBase {
 public:
  /// (operation, key, value for a put, previous value). The ranges point into
  /// the batch and are valid during the call only.
  using Visitor = std::function<void(KeyStoreOperation, MemRange key, OptionalValue value, OptionalValue previous)>;

  virtual ~ConsistentWriteBatchBase() = default;

  /// Puts the key with the value; `previous` as OptionalValue.
  virtual void Put(MemRange key, MemRange value, OptionalValue previous) = 0;
  /// Deletes the key; `previous` is the value it had before the batch (a
  /// deleted key always existed).
  virtual void Delete(MemRange key, MemRange previous) = 0;
  /// The entries of the underlying batch, one per distinct key.
  virtual uint64_t Size() = 0;
  /// Calls the visitor once per entry of the underlying batch, in key order.
  virtual void Visit(const Visitor& visitor) const = 0;
  /// The batch of the underlying store that holds the operations.
  virtual const std::shared_ptr<WriteBatch>& GetUnderlyingBatch() const = 0;
};

/// The checksumming store's batch: records the previous value of each key at
/// its first operation and refuses a later statement that contradicts it with
/// AssertionFailedException (wrapped). A call that throws, for whatever
/// reason, leaves the batch as it was before the call, so the recorded
/// previous values and the underlying entries always pair up one to one.
class ConsistentWriteBatch : public ConsistentWriteBatchBase {
 public:
  /// Over an empty batch of the underlying store, ordered by that store's
  /// comparator.
  ConsistentWriteBatch(std::shared_ptr<WriteBatch> batch, std::shared_ptr<KeyComparator> comparator);
  ~ConsistentWriteBatch() override;

  /// "Conflicting operations in write batch (put)!" when `previous` is given
  /// for a key first put as new; "Passed two different old values for the
  /// same key in put operation!" when it differs from the recorded one.
  void Put(MemRange key, MemRange value, OptionalValue previous) override;
  /// "Conflicting operations in write batch (delete)!" when the key was
  /// recorded as new or with another previous value. A delete after a put of
  /// the same key replaces the put.
  void Delete(MemRange key, MemRange previous) override;
  uint64_t Size() override;
  void Visit(const Visitor& visitor) const override;
  const std::shared_ptr<WriteBatch>& GetUnderlyingBatch() const override { return batch_; }
  /// The underlying batch when it keeps the previous values as the notes of
  /// its entries (see Visit), else null.
  const DbWriteBatch* GetNotedBatch() const { return noted_; }

 private:
  struct Order {
    int operator()(MemRange a, MemRange b) const { return comparator->Compare(a, b); }
    const KeyComparator* comparator;
  };
  // Each key the batch holds with the value it had before the batch, when
  // the underlying batch cannot keep it.
  using Keys = KeyRuns<OptionalValue, Order>;

  MemRange Copy(MemRange bytes);
  // The previous value as the note of the underlying entry, in the arena.
  const OptionalValue* Note(OptionalValue previous);

  std::shared_ptr<WriteBatch> batch_;
  // The underlying batch when it is the database batch: it then keeps each
  // key's previous value as the note of its entry, so a write looks its key
  // up once, and keys_ stays empty. Otherwise null.
  DbWriteBatch* noted_;
  std::shared_ptr<KeyComparator> comparator_;
  // Keys and previous values live until the batch dies and are never
  // changed, so they come from one growing arena. Declared before the keys
  // that use it.
  std::pmr::monotonic_buffer_resource arena_;
  Keys keys_;
};

/// The batch of the store without checksum: previous values are ignored.
class ConsistentWriteBatchAdapter : public ConsistentWriteBatchBase {
 public:
  explicit ConsistentWriteBatchAdapter(std::shared_ptr<WriteBatch> batch);
  ~ConsistentWriteBatchAdapter() override;

  void Put(MemRange key, MemRange value, OptionalValue previous) override;
  void Delete(MemRange key, MemRange previous) override;
  uint64_t Size() override;
  /// A put as (1, key, value, absent), a delete as (2, key, absent, empty).
  void Visit(const Visitor& visitor) const override;
  const std::shared_ptr<WriteBatch>& GetUnderlyingBatch() const override { return batch_; }

 private:
  std::shared_ptr<WriteBatch> batch_;
};

}  // namespace V3
