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
/// forwarded call first calls `Derived::EnterForwardedCall()` and keeps what
/// it returns until the call has ended (a scope object such as a guard); the
/// one of this base returns an empty object. Takes no lock: as safe to call
/// from several threads as the store it forwards to and Derived's two hooks.
template <typename Derived, typename Base = KeyStore>
class ForwardingKeyStore : public Base {
 public:
  MemRange Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().Get(key, buffer, snapshot);
  }
  bool Exists(MemRange key, const SnapshotHandle* snapshot) const override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().Exists(key, snapshot);
  }
  std::optional<MemRange> FindInPlace(MemRange key, const SnapshotHandle* snapshot) const override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().FindInPlace(key, snapshot);
  }
  std::optional<MemRange> Lookup(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().Lookup(key, buffer, snapshot);
  }
  void Put(MemRange key, MemRange value) override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    Self().ForwardTarget().Put(key, value);
  }
  void Delete(MemRange key) override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    Self().ForwardTarget().Delete(key);
  }
  std::shared_ptr<WriteBatch> CreateWriteBatch() override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().CreateWriteBatch();
  }
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    Self().ForwardTarget().CommitWrites(std::move(batch));
  }
  std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range, const SnapshotHandle* snapshot) override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().GetIterator(range, snapshot);
  }
  std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range,
                                                              const SnapshotHandle* snapshot) override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().GetReverseIterator(range, snapshot);
  }
  std::unique_ptr<SnapshotHandle> CreateSnapshot() override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().CreateSnapshot();
  }
  KeyStoreSummaryStats GetStats() override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().GetStats();
  }
  void ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    Self().ForwardTarget().ReleaseSnapshot(std::move(handle));
  }
  void Flush() override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    Self().ForwardTarget().Flush();
  }
  std::shared_ptr<KeyComparator> GetComparator() override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().GetComparator();
  }
  KeyStoreStats GetCounters() override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().GetCounters();
  }
  void DeleteAll() override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    Self().ForwardTarget().DeleteAll();
  }
  void Backup(const boost::filesystem::path& destination) override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    Self().ForwardTarget().Backup(destination);
  }
  void Quiesce() override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    Self().ForwardTarget().Quiesce();
  }
  void Reconfigure(const Config::SettingList& settings) override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    Self().ForwardTarget().Reconfigure(settings);
  }
  uint32_t GetMaxKeySize() const override {
    [[maybe_unused]] auto scope = Self().EnterForwardedCall();
    return Self().ForwardTarget().GetMaxKeySize();
  }

 protected:
  /// What a forwarded call of a wrapper without a hook of its own keeps.
  struct NoScope {};
  static NoScope EnterForwardedCall() { return {}; }

  const Derived& Self() const { return static_cast<const Derived&>(*this); }
};
