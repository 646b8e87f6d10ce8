// The hub's snapshot service reached over TLS on 127.0.0.1 with the client's
// own snapshot proxy, on the hub's metadata store: a snapshot keeps the state
// of its time while clients write on, a second client reads it through the
// metadata-store proxy's fetches, deleting one folds its copies into the
// next older snapshot or removes them with the oldest without touching live
// data, and the store's refusals reach the client with their texts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "Common/Tuple/TupleComparator.h"
#include "HubClient.h"
#include "HubMetaStoreService.h"
#include "LogCapture.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/SnapshotKeyListener.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "SnapshotRequest.pb.h"
#include "TempDir.h"
#include "TestHub.h"
#include "TestDeadline.h"

using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;

namespace {

constexpr char kKelsum[] = "5a9a0e55-0000-4000-8000-00000000beef";
constexpr NodeId kClient = 7;

Tuple Plain(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

BoxedKey App(const std::string& name) { return BoxedKey(BoxedIndex::App, Plain(name)); }

/// Every App key: (1, __min__) to (1, __max__).
BoxedRange AllApp() { return BoxedRange::WholeIndex(BoxedIndex::App); }

/// The view of snapshot `id` over every App key.
BoxedRange SnapshotView(uint32_t id) {
  const BoxedRange live = AllApp();
  return BoxedRange(MakeSnapshotViewKey(id, live.GetBegin()), MakeSnapshotViewKey(id, live.GetEnd()));
}

/// "key=value" of the string keys of fetched or read pairs whose value is
/// live; snapshot keys are unwrapped first.
using Entries = std::vector<std::string>;
void AddEntry(const ConstBoxedKey& boxedKey, const ConstBoxedValue& value, Entries* entries) {
  const BoxedKey key = IsSnapshotKey(boxedKey) ? UnwrapSnapshotKey(boxedKey) : BoxedKey(boxedKey);
  const ConstTuple plain = key.Unbox();
  // The snapshot records live beside the data; the tests follow the string
  // keys.
  if (plain.Size() == 0 || plain.Get(0).GetType() != TupleElementType::String) {
    return;
  }
  if (value.GetFourthElementByte().value_or(0) != 0 || value.Unbox().Size() == 0) {
    return;
  }
  entries->push_back(plain.Get(0).TextAsString() + "=" + value.Unbox().Get(0).TextAsString());
}

// Sends a request envelope with the snapshot part given as bytes, or
// without one, as a peer that does not follow the client's encoding would.
class RawRequests {
 public:
  virtual ~RawRequests() = default;
  /// Empty `body`: no snapshot part at all.
  virtual void Send(std::string body) = 0;
};

class RawSnapshotProxy final : public ProxyBase<RawRequests> {
 public:
  explicit RawSnapshotProxy(ActorRef service) : ProxyBase(std::move(service), nullptr, nullptr, 0) {}

  void Send(std::string body) override {
    auto request = CreateRequest();
    if (!body.empty()) {
      request->Envelope().MutableExtension(snapshot_request)->ParsePartialFromString(body);
    }
    static_cast<void>(SendAndAwait(std::move(request), test_support::kDeadline));
  }
};

class HubSnapshotTest : public ::testing::Test {
 protected:
  void StartHub(HubOptions options = {}, const std::string& directory = "hub") {
    options.stateDirectory = dir_.Path() / directory;
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<Hub>(options);
    writer_ = std::make_unique<HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    const ActorRef snapshots = writer_->Service("SnapshotService");
    snapshots_ = writer_->System().CreateActorOf(writer_->System().GetDispatcher(), "SnapshotProxy", [snapshots] {
      return CreateSnapshotProxy(snapshots, nullptr, nullptr);
    });
    metaStore_ = MetaStoreProxyOf(*writer_);
  }

  static ActorRef MetaStoreProxyOf(HubClient& client) {
    const ActorRef service = client.Service("KeyStoreService");
    return client.System().CreateActorOf(client.System().GetDispatcher(), "RemoteKeystore",
                                         [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
  }

  SnapshotList Create(const std::string& label) {
    return CallExternal(0, snapshots_, &SnapshotManagerBase::CreateSnapshot, label);
  }
  SnapshotList Delete(uint32_t id) { return CallExternal(0, snapshots_, &SnapshotManagerBase::DeleteSnapshot, id); }
  SnapshotList List() { return CallExternal(0, snapshots_, &SnapshotManagerBase::ListSnapshots); }

  /// The text of the failure `action` ends in; "" when it succeeds.
  template <typename Action>
  static std::string FailureOf(Action&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      return GetOriginalExceptionMessage(e);
    }
    return "";
  }

  /// The client writes the keys as its synchroniser would push them: each
  /// over the hub's current value (state 1: deleted).
  void Write(const std::map<std::string, std::string>& values, uint8_t state = 0) {
    std::vector<BoxedKeyValue> entries;
    ++clientTime_;
    for (const auto& [key, value] : values) {
      BoxedValue boxed(Plain(value));
      const std::optional<Version> seen = HubTimeOf(key);
      if (seen) {
        boxed.SetSecondElement(*seen);
      }
      boxed.SetThirdElement(Version(kClient, clientTime_));
      boxed.SetFourthElementByte(state);
      Tuple inner;
      inner.Append(TupleElement(Version(kClient, clientTime_)));
      inner.Append(TupleElement(App(key).GetBoxedTuple()));
      entries.emplace_back(BoxedKey(BoxedIndex::SyncTimeIndex, inner), BoxedValue(boxed.GetBoxedTuple()));
    }
    StageKeyRangeData slice(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex),
                            std::make_unique<StagePersistentIterator>(
                                std::move(entries), IteratorLimiter::Limits{UINT64_MAX, UINT64_MAX}),
                            Tuple());
    slice.GetIterator()->MoveFirst();
    const ApplyDataResult applied = CallExternal(0, metaStore_, &SyncStore::ApplyData, &slice,
                                                 StageStoreTime(Version(), Version(kClient, clientTime_)));
    ASSERT_FALSE(applied.hasConflicts);
  }

  std::optional<Version> HubTimeOf(const std::string& key) {
    FetchResult found = Fetch(metaStore_, BoxedRange::FromKey(App(key)));
    StageIterator* entries = found.GetIterator();
    entries->MoveFirst();
    if (!entries->IsValid()) {
      return std::nullopt;
    }
    return entries->GetValue().GetSecondElement();
  }

  static FetchResult Fetch(const ActorRef& proxy, const BoxedRange& range) {
    return CallExternal(0, proxy, &SyncStore::FetchData,
                        FetchQuery(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  }

  static Entries Fetched(const ActorRef& proxy, const BoxedRange& range) {
    FetchResult result = Fetch(proxy, range);
    Entries entries;
    StageIterator* pairs = result.GetIterator();
    for (pairs->MoveFirst(); pairs->IsValid(); pairs->MoveNext()) {
      AddEntry(pairs->GetKey(), pairs->GetValue(), &entries);
    }
    return entries;
  }

  void StopHub() {
    snapshots_.reset();
    metaStore_.reset();
    writer_.reset();
    hub_.reset();
  }

  /// Stops the hub and opens its metadata store as the hub builds it.
  std::unique_ptr<MetaStore> StopAndOpenHubStore() {
    StopHub();
    return OpenHubStore();
  }

  /// The stopped hub's metadata store, as the hub builds it.
  std::unique_ptr<MetaStore> OpenHubStore() {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "hub" / "metastore" / kKelsum, PersistentKeyStore::ResourcePolicy::Keep);
    std::unique_ptr<MetaStore> store = TestHub::CreateHubMetaStore(lmdb_);
    store->Open();
    return store;
  }

  /// Every stored snapshot copy, as "<snapshot id>:key=value".
  Entries StoredCopies() {
    Entries copies;
    for (auto it = lmdb_->GetIterator(KeyRange(), nullptr); it->IsValid(); it->MoveNext()) {
      const ConstBoxedKey key = ConstBoxedKey::Parse(ConstTuple(it->Key()));
      if (key.GetIndexId() != BoxedIndex::SnapPhys) {
        continue;
      }
      Entries one;
      AddEntry(key, ConstBoxedValue::Parse(ConstTuple(it->Value())), &one);
      for (const std::string& entry : one) {
        copies.push_back(std::to_string(GetSnapshotKeyId(key)) + ":" + entry);
      }
    }
    return copies;
  }

  static Entries Read(MetaStore& store, uint32_t snapshotId) {
    const BoxedRange all = AllApp();
    Entries entries;
    auto it = store.GetIterator(
        KeyRangeQuery(TupleRange(all.GetBegin().Unbox().GetRange(), all.GetEnd().Unbox().GetRange()), snapshotId));
    for (; it->IsValid(); it->MoveNext()) {
      if (it->GetValue().Size() == 0) {
        continue;
      }
      AddEntry(BoxedKey(BoxedIndex::App, it->GetKey()), BoxedValue(it->GetValue()), &entries);
    }
    return entries;
  }

  TempDir dir_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<HubClient> writer_;
  ActorRef snapshots_;
  ActorRef metaStore_;
  uint64_t clientTime_ = 0;
  std::shared_ptr<LMDBStore> lmdb_;
};

TEST_F(HubSnapshotTest, ASnapshotKeepsTheStateOfItsTimeForTheHubAndForASecondClient) {
  StartHub();
  EXPECT_TRUE(List().empty());
  Write({{"a", "1"}, {"b", "1"}, {"c", "1"}});
  const SnapshotList created = Create("before");
  ASSERT_EQ(created.size(), 1u);
  const SnapshotInfo snapshot = created.back();
  EXPECT_EQ(snapshot.label, "before");
  EXPECT_EQ(snapshot.state, static_cast<uint8_t>(SnapshotState::ACTIVE));
  EXPECT_GT(snapshot.version.Get(HubNodeId), 0u);
  EXPECT_GT(snapshot.creationTime, 0u);

  Write({{"a", "2"}, {"d", "1"}});
  Write({{"a", "3"}});
  Write({{"b", ""}}, 1);
  EXPECT_EQ(Fetched(metaStore_, AllApp()), (Entries{"a=3", "c=1", "d=1"}));

  // Another client, its own connection and proxy: the snapshot's view,
  // fetched from the hub, shows the values of the snapshot's time.
  HubClient reader(hub_->CaPem(), kKelsum, hub_->Port());
  const ActorRef readerProxy = MetaStoreProxyOf(reader);
  EXPECT_EQ(Fetched(readerProxy, SnapshotView(snapshot.id)), (Entries{"a=1", "b=1", "c=1"}));
  EXPECT_EQ(Fetched(readerProxy, AllApp()), (Entries{"a=3", "c=1", "d=1"}));
  // Its list is the writer's.
  const SnapshotList listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, snapshot.id);
  EXPECT_EQ(listed[0].version, snapshot.version);

  // The hub itself reads the same, after a stop too.
  std::unique_ptr<MetaStore> hubStore = StopAndOpenHubStore();
  EXPECT_EQ(Read(*hubStore, snapshot.id), (Entries{"a=1", "b=1", "c=1"}));
  EXPECT_EQ(Read(*hubStore, kNoSnapshotId), (Entries{"a=3", "c=1", "d=1"}));
  ASSERT_EQ(hubStore->ListSnapshots().size(), 1u);
  EXPECT_EQ(hubStore->ListSnapshots()[0].label, "before");
}

TEST_F(HubSnapshotTest, DeletingFoldsCopiesIntoTheOlderSnapshotOrDropsThemWithTheOldestLiveDataUntouched) {
  StartHub();
  Write({{"a", "1"}, {"b", "1"}});
  const uint32_t older = Create("older").back().id;
  Write({{"a", "2"}});
  const uint32_t newer = Create("newer").back().id;
  Write({{"a", "3"}, {"b", "2"}});

  // The newer snapshot's copy of b (unchanged since the older one) moves to
  // the older one; its copy of a (newer than the older one) goes.
  const SnapshotList afterNewer = Delete(newer);
  ASSERT_EQ(afterNewer.size(), 1u);
  EXPECT_EQ(afterNewer[0].id, older);
  EXPECT_EQ(Fetched(metaStore_, SnapshotView(older)), (Entries{"a=1", "b=1"}));
  EXPECT_EQ(Fetched(metaStore_, AllApp()), (Entries{"a=3", "b=2"}));

  // A new snapshot after it takes the next id, never the deleted one's.
  const uint32_t latest = Create("latest").back().id;
  EXPECT_GT(latest, newer);
  Write({{"a", "4"}});
  EXPECT_EQ(Delete(older).size(), 1u);
  EXPECT_EQ(Fetched(metaStore_, SnapshotView(latest)), (Entries{"a=3", "b=2"}));
  EXPECT_EQ(Fetched(metaStore_, AllApp()), (Entries{"a=4", "b=2"}));

  std::unique_ptr<MetaStore> hubStore = StopAndOpenHubStore();
  EXPECT_EQ(StoredCopies(), (Entries{std::to_string(latest) + ":a=3"}));
  EXPECT_EQ(Read(*hubStore, kNoSnapshotId), (Entries{"a=4", "b=2"}));
}

TEST_F(HubSnapshotTest, ADeletionOfMoreCopiesThanOneBatchFinishes) {
  StartHub();
  // More copies than the store commits at once (512): the deletion yields
  // the hub's metadata-store actor between its batches.
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
  for (int i = 0; i < 600; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);
    before[key] = "old";
    after[key] = "new";
  }
  Write(before);
  const uint32_t id = Create("big").back().id;
  Write(after);
  EXPECT_EQ(Fetched(metaStore_, SnapshotView(id)).size(), 600u);
  EXPECT_TRUE(Delete(id).empty());
  const Entries live = Fetched(metaStore_, AllApp());
  ASSERT_EQ(live.size(), 600u);
  EXPECT_EQ(live.front(), "k1000=new");
  StopAndOpenHubStore();
  EXPECT_TRUE(StoredCopies().empty());
}

/// Fails the deletion at the first copy it drops.
class FailingListener final : public SnapshotKeyListener {
 public:
  void OnSnapshotKeyDropped(const SnapshotKeyPair& /*pair*/) override { throw std::runtime_error("stopped here"); }
  void OnBatchCommitted() override {}
};

TEST_F(HubSnapshotTest, ADeletionAStopInterruptedIsFinishedWhenTheHubStarts) {
  StartHub();
  Write({{"a", "1"}, {"b", "1"}});
  const uint32_t id = Create("interrupted").back().id;
  Write({{"a", "2"}, {"b", "2"}});
  {
    // The deletion stops after marking the record, before any copy is gone.
    std::unique_ptr<MetaStore> store = StopAndOpenHubStore();
    MetaStoreSetupParams setup;
    setup.snapshotKeyListenerFactory = [](MetaStore*) { return std::make_unique<FailingListener>(); };
    store->SetUp(setup);
    EXPECT_THROW(store->DeleteSnapshot(id), std::runtime_error);
    store->Flush();
    ASSERT_EQ(store->ListSnapshots().size(), 1u);
    EXPECT_EQ(store->ListSnapshots()[0].state, static_cast<uint8_t>(SnapshotState::DELETING));
    store.reset();
    EXPECT_EQ(StoredCopies(), (Entries{std::to_string(id) + ":a=1", std::to_string(id) + ":b=1"}));
    lmdb_->Close();
    lmdb_.reset();
  }
  LogCapture log("MetaStore.Snapshot");
  StartHub();
  ASSERT_TRUE(log.WaitFor("Snapshot " + std::to_string(id) + " deleted.")) << log.Joined();
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Fetched(metaStore_, AllApp()), (Entries{"a=2", "b=2"}));
  StopAndOpenHubStore();
  EXPECT_TRUE(StoredCopies().empty());
}

TEST_F(HubSnapshotTest, TheStoresRefusalsReachTheClientWithTheirTexts) {
  struct Case {
    const char* name;
    bool enabled;
    uint32_t protectedId;
    std::string label;     // created first when not empty
    uint32_t deleteId;     // then deleted
    std::string expected;  // the failure
    size_t listedAfter;
  };
  const std::vector<Case> cases = {
      {"disabled", false, 0, "refused", 0, "Snapshots are disabled", 0},
      {"protected", true, 1, "kept", 1, "Snapshot is protected", 1},
      {"unknown id", true, 0, "", 9, "Snapshot does not exist", 0},
      {"bad label", true, 0, "bad!", 0,
       "Invalid snapshot label (allowed chars: a-z, A-Z, 0-9, '-_ ()', max size 40).", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopHub();
    HubOptions options;
    options.snapshotsEnabled = c.enabled;
    options.protectedSnapshotId = c.protectedId;
    StartHub(options, c.name);
    std::string failure = c.label.empty() ? "" : FailureOf([&] { Create(c.label); });
    if (failure.empty()) {
      failure = FailureOf([&] { Delete(c.deleteId); });
    }
    EXPECT_EQ(failure, c.expected);
    EXPECT_EQ(List().size(), c.listedAfter);
    // The service goes on serving.
    Write({{"k", "v"}});
    EXPECT_EQ(Fetched(metaStore_, AllApp()), (Entries{"k=v"}));
  }
}

TEST_F(HubSnapshotTest, RequestsThatDoNotDecodeFailAsInvalidArguments) {
  StartHub();
  const ActorRef service = writer_->Service("SnapshotService");
  const ActorRef raw = writer_->System().CreateActorOf(writer_->System().GetDispatcher(), "RawSnapshots",
                                                       [service] { return new RawSnapshotProxy(service); });
  // (body, failure): no snapshot part; a type number the service does not
  // know (7), which parses as no type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Unsupported message type"},
      {std::string("\x08\x07", 2), "Unsupported snapshot request"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(expected);
    try {
      CallExternal(0, raw, &RawRequests::Send, body);
      ADD_FAILURE() << "served";
    } catch (const InvalidArgumentException& e) {
      EXPECT_NE(std::string(GetOriginalExceptionMessage(e)).find(expected), std::string::npos)
          << GetOriginalExceptionMessage(e);
    }
  }
  // The service goes on serving.
  EXPECT_TRUE(List().empty());
}

}  // namespace
