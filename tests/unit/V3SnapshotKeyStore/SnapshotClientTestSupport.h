// The pieces the tests of the V3 snapshot client side share: a snapshot
// service whose answers the test scripts (reached through the real snapshot
// proxy), a hub-side versioned store whose changes reach the client's store
// as the synchroniser moves them, a client store over a real LMDB file, and
// a snapshot handler that records what it is told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "Service/ServiceBase/ServiceBase.h"
#include "SnapshotRequest.pb.h"
#include "TempDir.h"
#include "ServiceTestSupport.h"
#include "VersionedStoreTestSupport.h"
#include "TestDeadline.h"

namespace snapshot_client_test {

using service_test::Inbox;

/// A user key (9, name): never a snapshot key by the tests' predicate.
inline Tuple LiveKey(const std::string& name) {
  Tuple key;
  key.Append(TupleElement(uint8_t{9})).Append(TupleElement(name));
  return key;
}
/// A user key (2, name): a snapshotted key by the tests' predicate.
inline Tuple SnapKey(const std::string& name) {
  Tuple key;
  key.Append(TupleElement(uint8_t{2})).Append(TupleElement(name));
  return key;
}
inline Tuple Text(const std::string& text) {
  Tuple value;
  value.Append(TupleElement(text));
  return value;
}
/// The tests' rule of snapshotted keys: key space 2.
inline bool IsSnapKey(const ConstTuple& key) { return key.Size() > 0 && key.Get(0).GetUInt8() == 2; }

inline SnapshotInfo Record(uint32_t id, uint64_t hubCounter, uint8_t state = 1, const std::string& label = "") {
  SnapshotInfo info;
  info.id = id;
  info.state = state;
  info.label = label.empty() ? "snap " + std::to_string(id) : label;
  info.version.Add(Version(0, hubCounter));
  info.creationTime = 1000u * id;
  return info;
}

/// What the scripted service answers: the list it holds, unless `failure`
/// is set, which becomes the service's error answer. While `hold` is set,
/// requests wait for HeldSnapshotRequests::Release.
struct ServiceScript {
  ThreadMutex mutex;
  SnapshotList list GUARDED_BY(mutex);
  std::string failure GUARDED_BY(mutex);
  std::vector<SnapshotRequestMsg> seen GUARDED_BY(mutex);
  bool hold GUARDED_BY(mutex) = false;
  /// One item per request received, for tests that wait for one.
  Inbox<int> received;

  void Hold() {
    ThreadMutexLock lock(mutex);
    hold = true;
  }

  void Set(SnapshotList records) {
    ThreadMutexLock lock(mutex);
    list = std::move(records);
  }
  void Fail(std::string text) {
    ThreadMutexLock lock(mutex);
    failure = std::move(text);
  }
  std::vector<SnapshotRequestMsg> Requests() {
    ThreadMutexLock lock(mutex);
    return seen;
  }
};

class HeldSnapshotRequests {
 public:
  virtual ~HeldSnapshotRequests() = default;
  /// Answers the held requests as the script now says and stops holding.
  virtual void Release() = 0;
};

class ScriptedSnapshotService : public ServiceBase<CallableActor<HeldSnapshotRequests>> {
 public:
  explicit ScriptedSnapshotService(std::shared_ptr<ServiceScript> script)
      : ServiceBase(KeyStackUnknown, 100), script_(std::move(script)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    bool hold = false;
    {
      ThreadMutexLock lock(script_->mutex);
      script_->seen.push_back(request->Envelope().GetExtension(snapshot_request));
      hold = script_->hold;
    }
    script_->received.Add(1);
    if (hold) {
      held_.push_back(std::move(request));
      return;
    }
    Answer(std::move(request));
  }

  void Release() override {
    std::string failure;
    {
      ThreadMutexLock lock(script_->mutex);
      script_->hold = false;
      failure = script_->failure;
    }
    for (auto& request : held_) {
      if (failure.empty()) {
        Answer(std::move(request));
        continue;
      }
      auto response = std::make_unique<ResponseMessage>(*request);
      service_detail::SetError(*response, ServiceBaseProto::ResponseError::INVALID_STATE, failure);
      Reply(std::move(response), *request);
    }
    held_.clear();
  }

 private:
  void Answer(std::unique_ptr<RequestMessage> request) {
    SnapshotList list;
    std::string failure;
    {
      ThreadMutexLock lock(script_->mutex);
      list = script_->list;
      failure = script_->failure;
    }
    if (!failure.empty()) {
      ORVIK_THROW(InvalidStateException(failure));
    }
    auto response = std::make_unique<ResponseMessage>(*request);
    for (const SnapshotInfo& info : list) {
      MutableBuffer version;
      info.version.Serialize(&version);
      SnapshotMsg* record = response->Envelope().MutableExtension(snapshot_response)->add_snapshots();
      record->set_id(info.id);
      record->set_state(info.state);
      record->set_label(info.label);
      record->set_version(std::string(version.GetRange().Data(), version.GetRange().Size()));
      record->set_creationtime(info.creationTime);
    }
    Reply(std::move(response), *request);
  }

  std::shared_ptr<ServiceScript> script_;
  // Owned by the service's turns.
  std::vector<std::unique_ptr<RequestMessage>> held_;
};

/// Records the entries it is told, in order, on the thread that tells them.
class RecordingHandler : public SnapshotObservable::Handler {
 public:
  explicit RecordingHandler(std::shared_ptr<Inbox<SnapshotObservable::SnapshotEntry>> inbox, int identity = 0)
      : inbox_(std::move(inbox)), identity_(identity) {}
  void Handle(SnapshotObservable::SnapshotEntry entry) override { inbox_->Add(std::move(entry)); }
  bool IsSame(const SnapshotObservable::Handler* other) const override {
    const auto* same = dynamic_cast<const RecordingHandler*>(other);
    return same != nullptr && same->inbox_ == inbox_ && same->identity_ == identity_;
  }

 private:
  std::shared_ptr<Inbox<SnapshotObservable::SnapshotEntry>> inbox_;
  int identity_;
};

/// The hub's side of the V3 key store (node 0, in memory): snapshot records
/// are ordinary keys (5, 1, id) written there and carried to the client by
/// FetchUpdates / ApplyUpdates.
class HubSide {
 public:
  HubSide() : side_(0, 0) {}

  void WriteRecord(const SnapshotInfo& info) {
    auto batch = side_.store->CreateWriteBatch();
    batch->Put(MakeSnapshotKey(info.id), V3::SnapshotKvHelper().EncodeSnapshotValue(info));
    side_.store->Commit(batch);
  }
  void DeleteRecord(uint32_t id) {
    auto batch = side_.store->CreateWriteBatch();
    batch->Delete(MakeSnapshotKey(id));
    side_.store->Commit(batch);
  }
  void Put(const Tuple& key, const Tuple& value) {
    auto batch = side_.store->CreateWriteBatch();
    batch->Put(key, value);
    side_.store->Commit(batch);
  }
  /// The hub's own counter: how far its changes have gone.
  uint64_t Counter() { return side_.store->GetSyncTime().Get(0); }

  /// What the client (whose knowledge is `known`) lacks; `known` and `end`
  /// are set as the synchroniser sets them.
  std::unique_ptr<V3::RawKeyStoreIterator> Fetch(VersionVector& known, VersionVector& end) {
    VersionVector gcTime;
    return side_.store->FetchUpdates(known, end, 0, gcTime, V3::FetchUpdatesOptions());
  }

 private:
  versioned_test::Side side_;
};

/// A client's consistent store over a real LMDB file.
inline std::shared_ptr<V3::ConsistentKeyStore> OpenConsistentStore(const boost::filesystem::path& directory) {
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
  return std::make_shared<V3::ConsistentKeyStore>(
      V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), true, NodeInfo()));
}

inline std::unique_ptr<V3::VersionedKeyStore> MakeVersionedStore(std::shared_ptr<V3::ConsistentKeyStore> store,
                                                                 NodeId node) {
  V3::VersionedKeyStoreParams params;
  params.store = std::move(store);
  params.nodeId = node;
  return std::make_unique<V3::VersionedKeyStore>(std::move(params));
}

/// Stores the physical snapshot key of `userKey` in snapshot `snapshotId`
/// (with its index entry) as synchronisation leaves it. `visibleAt` is the
/// hub counter of the kept value; `marker` 1 keeps `value`, 2 marks the key
/// as absent from the snapshot.
inline void PutPhysical(V3::ConsistentKeyStoreBase& store, uint32_t snapshotId, const Tuple& userKey,
                        const Tuple& value, uint64_t visibleAt, uint8_t marker = 1) {
  const auto operation = static_cast<KeyStoreOperation>(marker);
  const Tuple key =
      V3::MakeTaggedKey(snapshotId, userKey, Version(0, visibleAt + 100), Version(0, visibleAt), operation);
  store.Put(key.GetRange(), value.GetRange(), std::nullopt);
  const Tuple index = V3::MakeIndexKey(Version(0, visibleAt + 100), userKey, Version(0, visibleAt), snapshotId);
  const char byte = V3::IndexValueByte(operation);
  store.Put(index.GetRange(), MemRange(&byte, 1), std::nullopt);
}

/// The stored records of key space 3 (physical snapshot keys) and the
/// index entries that carry a tag, counted.
inline size_t CountPhysical(V3::ConsistentKeyStoreBase& store, uint32_t snapshotId) {
  Tuple begin;
  begin.Append(TupleElement(uint8_t{3})).Append(TupleElement(snapshotId)).Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement(uint8_t{3})).Append(TupleElement(snapshotId)).Append(TupleElement::Max());
  size_t count = 0;
  for (auto it = store.GetIterator(KeyRange(begin.GetRange(), end.GetRange())); it->IsValid(); it->MoveNext()) {
    ++count;
  }
  return count;
}

/// One actor system on two workers with the scripted service and the real
/// snapshot proxy in front of it; stopped with the fixture.
class SnapshotServiceFixture : public ::testing::Test {
 protected:
  SnapshotServiceFixture() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    service_ = system_.CreateActorOf(system_.GetDispatcher(), "SnapshotService",
                                     [this] { return new ScriptedSnapshotService(script_); });
    proxy_ = system_.CreateActorOf(system_.GetDispatcher(), "SnapshotProxy",
                                   [this] { return CreateSnapshotProxy(service_, nullptr, nullptr); });
  }
  ~SnapshotServiceFixture() override { system_.Stop(test_support::kDeadline); }

  keystore_test::TempDir dir_;
  HubSide hub_;
  std::shared_ptr<ServiceScript> script_ = std::make_shared<ServiceScript>();
  ActorSystem system_;
  ActorRef service_;
  ActorRef proxy_;
};

}  // namespace snapshot_client_test
