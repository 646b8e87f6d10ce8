// The base of key stores that stand in front of another one and pass most
// operations on to it unchanged: a wrapper writes only what it does
// differently, and an operation added to the store interface is forwarded
// by every wrapper at once.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "KeyStore/Common/KeyStore.h"

/// Passes every operation of `Base` (KeyStore, or PersistentKeyStore through
/// ForwardingPersistentKeyStore) on to `Derived::ForwardTarget()` and returns
/// its result unchanged; Derived overrides what it does otherwise. Each
/// forwarded call runs inside `Derived::RunForwardedCall(call)`, which calls
/// `call()` once and returns what it returns (a wrapper may act around it,
/// for example on an exception that escapes it); the one of this base just
/// calls it. Takes no lock: as safe to call from several threads as the
/// store it forwards to and Derived's two hooks.
template <typename Derived, typename Base = KeyStore>
class ForwardingKeyStore : public Base {
 public:
  MemRange Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().Get(key, buffer, snapshot); });
  }
  bool Exists(MemRange key, const SnapshotHandle* snapshot) const override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().Exists(key, snapshot); });
  }
  std::optional<MemRange> FindInPlace(MemRange key, const SnapshotHandle* snapshot) const override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().FindInPlace(key, snapshot); });
  }
  std::optional<MemRange> Lookup(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().Lookup(key, buffer, snapshot); });
  }
  void Put(MemRange key, MemRange value) override {
    Self().RunForwardedCall([&] { Self().ForwardTarget().Put(key, value); });
  }
  void Delete(MemRange key) override {
    Self().RunForwardedCall([&] { Self().ForwardTarget().Delete(key); });
  }
  std::shared_ptr<WriteBatch> CreateWriteBatch() override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().CreateWriteBatch(); });
  }
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override {
    Self().RunForwardedCall([&] { Self().ForwardTarget().CommitWrites(std::move(batch)); });
  }
  std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range, const SnapshotHandle* snapshot) override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().GetIterator(range, snapshot); });
  }
  std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range,
                                                              const SnapshotHandle* snapshot) override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().GetReverseIterator(range, snapshot); });
  }
  std::unique_ptr<SnapshotHandle> CreateSnapshot() override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().CreateSnapshot(); });
  }
  KeyStoreSummaryStats GetStats() override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().GetStats(); });
  }
  void ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) override {
    Self().RunForwardedCall([&] { Self().ForwardTarget().ReleaseSnapshot(std::move(handle)); });
  }
  void Flush() override {
    Self().RunForwardedCall([&] { Self().ForwardTarget().Flush(); });
  }
  std::shared_ptr<KeyComparator> GetComparator() override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().GetComparator(); });
  }
  KeyStoreStats GetCounters() override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().GetCounters(); });
  }
  void DeleteAll() override {
    Self().RunForwardedCall([&] { Self().ForwardTarget().DeleteAll(); });
  }
  void Backup(const boost::filesystem::path& destination) override {
    Self().RunForwardedCall([&] { Self().ForwardTarget().Backup(destination); });
  }
  void Quiesce() override {
    Self().RunForwardedCall([&] { Self().ForwardTarget().Quiesce(); });
  }
  void Reconfigure(const Config::SettingList& settings) override {
    Self().RunForwardedCall([&] { Self().ForwardTarget().Reconfigure(settings); });
  }
  uint32_t GetMaxKeySize() const override {
    return Self().RunForwardedCall([&] { return Self().ForwardTarget().GetMaxKeySize(); });
  }

 protected:
  /// How a wrapper without a hook of its own runs a forwarded call.
  template <typename Call>
  static decltype(auto) RunForwardedCall(Call&& call) {
    return std::forward<Call>(call)();
  }

  const Derived& Self() const { return static_cast<const Derived&>(*this); }
};
