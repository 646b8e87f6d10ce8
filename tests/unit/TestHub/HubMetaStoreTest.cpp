// The hub's metadata-store service reached over TLS on 127.0.0.1 with the
// client's own proxy: client slices are applied and stamped with the hub's
// sync time, the sync-time index comes back in the form the synchronisers'
// readers take, conflicts come back as ConflictExtendedException with the
// hub's values, stage and stored procedures answer, and deletion records
// are collected on the hub's GC schedule once their retention has passed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/TupleComparator.h"
#include "HubClient.h"
#include "HubProgram.h"
#include "HubMetaStoreService.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "MetaStore/MetaStoreService/MetaStoreWire.h"
#include "MetaStoreMessages.pb.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Node/EpochManager.h"
#include "Node/EpochProxy.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "ParkingHold.h"
#include "ScopedDebugPoints.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "TempDir.h"
#include "TestHub.h"
#include "BoxedTestSupport.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

using MetaStoreCommonTest::T;
using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;

namespace {

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr NodeId kClient = 7;
constexpr NodeId kOtherClient = 8;
constexpr uint64_t kHourMs = 3600 * 1000;

BoxedKey App(const std::string& name) { return BoxedKey(BoxedIndex::App, T(name)); }

/// A client's App value: the hub time its copy was synced to (none for a
/// key it never fetched), its modification time and its state.
BoxedValue ClientValue(const std::string& value, const Version& sTime, const Version& mTime, uint8_t state = 0) {
  BoxedValue boxed(T(value));
  boxed.SetSecondElement(sTime);
  if (sTime.IsNil()) {
    boxed.ClearSecondElement();
  }
  boxed.SetThirdElement(mTime);
  boxed.SetFourthElementByte(state);
  return boxed;
}

/// A slice of a client's sync-time index, as its synchroniser pushes it:
/// each change under (43, mTime, boxed key) with the whole boxed value as
/// the entry's plain value.
std::unique_ptr<StageKeyRangeData> ClientSlice(const std::vector<std::pair<BoxedKey, BoxedValue>>& changes) {
  std::vector<BoxedKeyValue> entries;
  for (const auto& [key, value] : changes) {
    Tuple inner;
    inner.Append(TupleElement(*value.GetThirdElement()));
    inner.Append(TupleElement(key.GetBoxedTuple()));
    entries.emplace_back(BoxedKey(BoxedIndex::SyncTimeIndex, inner), BoxedValue(value.GetBoxedTuple()));
  }
  auto data = std::make_unique<StageKeyRangeData>(
      BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex),
      std::make_unique<StagePersistentIterator>(std::move(entries), IteratorLimiter::Limits{UINT64_MAX, UINT64_MAX}),
      Tuple());
  data->GetIterator()->MoveFirst();
  return data;
}

std::vector<BoxedKeyValue> Pairs(FetchResult& result) {
  std::vector<BoxedKeyValue> pairs;
  StageIterator* entries = result.GetIterator();
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    pairs.emplace_back(entries->GetKey(), entries->GetValue());
  }
  return pairs;
}

// Sends a metadata-store request body as given, as a peer that does not
// follow the client's encoding would.
class RawRequests {
 public:
  virtual ~RawRequests() = default;
  virtual void Send(std::string body) = 0;
};

class RawMetaStoreProxy final : public ProxyBase<RawRequests> {
 public:
  explicit RawMetaStoreProxy(ActorRef service) : ProxyBase(std::move(service), nullptr, nullptr, 0) {}

  void Send(std::string body) override {
    auto request = CreateRequest();
    request->Envelope().MutableExtension(meta_store_request)->ParsePartialFromString(body);
    static_cast<void>(SendAndAwait(std::move(request), test_support::kDeadline));
  }
};

class HubMetaStoreTest : public ::testing::Test {
 protected:
  void StartHub() {
    HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.gcRetentionPeriodMs = 2 * kHourMs;
    options.gcMarkerIntervalMs = kHourMs;
    options.gcTime = clock_;
    hub_ = std::make_unique<Hub>(options);
  }

  ActorRef Proxy() {
    if (client_ == nullptr) {
      client_ = std::make_unique<HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    }
    ActorRef service = client_->Service("KeyStoreService");
    return client_->System().CreateActorOf(client_->System().GetDispatcher(),
                                           "RemoteKeystore" + std::to_string(++proxies_),
                                           [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
  }

  static StageProcResult Invoke(const ActorRef& proxy, const std::string& name, Tuple argument = Tuple()) {
    return CallExternal(0, proxy, &SyncStore::InvokeStageProc, ProcParams(name, std::move(argument)));
  }

  static Version HubTime(const ActorRef& proxy) { return Invoke(proxy, "GetHubTime").value.Get(0).GetVersion(); }

  static ApplyDataResult Push(const ActorRef& proxy, const std::vector<std::pair<BoxedKey, BoxedValue>>& changes,
                              const Version& clientTime) {
    std::unique_ptr<StageKeyRangeData> slice = ClientSlice(changes);
    return CallExternal(0, proxy, &SyncStore::ApplyData, slice.get(), StageStoreTime(Version(), clientTime));
  }

  static FetchResult Fetch(const ActorRef& proxy, const BoxedRange& range, uint64_t maxKeys = UINT64_MAX) {
    return CallExternal(0, proxy, &SyncStore::FetchData,
                        FetchQuery(BoxedRange(range), kNoSnapshotId, maxKeys, UINT64_MAX));
  }

  TempDir dir_;
  const std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::nanoseconds(0), std::chrono::milliseconds(100 * kHourMs));
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<HubClient> client_;
  int proxies_ = 0;
};

TEST_F(HubMetaStoreTest, PushedChangesAreStampedAndComeBackInTheSyncTimeIndex) {
  StartHub();
  ActorRef proxy = Proxy();
  const Version before = HubTime(proxy);
  EXPECT_EQ(before.GetNodeId(), HubNodeId);
  const ApplyDataResult applied = Push(proxy,
                                       {{App("a"), ClientValue("1", Version(), Version(kClient, 1))},
                                        {App("b"), ClientValue("2", Version(), Version(kClient, 1))},
                                        {App("c"), ClientValue("3", Version(), Version(kClient, 2))}},
                                       Version(kClient, 2));
  EXPECT_FALSE(applied.hasConflicts);
  EXPECT_EQ(applied.time.current, HubTime(proxy));
  // The client's sync time is the last transaction time it pushed.
  Tuple node;
  node.Append(TupleElement(uint32_t{kClient}));
  EXPECT_EQ(Invoke(proxy, "GetSyncTime", node).value.Get(0).GetVersion(), Version(kClient, 2));

  // Everything newer than `before`, in slices of two keys that never cut a
  // transaction: the client's two transactions became two hub commits.
  Tuple from;
  from.Append(TupleElement(Version(HubNodeId, before.GetCounter() + 1)));
  from.Append(TupleElement::Min());
  const BoxedRange newer(BoxedKey(BoxedIndex::SyncTimeIndex, from),
                         BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex).GetEnd());
  FetchResult first = Fetch(proxy, newer, 2);
  const std::vector<BoxedKeyValue> entries = Pairs(first);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(GetTransactionTime(entries[0].GetKey()), GetTransactionTime(entries[1].GetKey()));
  EXPECT_TRUE(first.HasNarrowedEnd());
  FetchResult all = Fetch(proxy, newer);
  const std::vector<BoxedKeyValue> index = Pairs(all);
  ASSERT_EQ(index.size(), 3u);
  std::vector<std::string> keys;
  for (const BoxedKeyValue& entry : index) {
    // The readers' form: the entry's plain value is the key's whole value,
    // stamped with the hub time the entry is filed under.
    const ConstBoxedValue value = ConstBoxedValue::Parse(entry.GetValue().Unbox());
    EXPECT_EQ(value.GetSecondElement(), GetTransactionTime(entry.GetKey()));
    EXPECT_EQ(value.GetThirdElement()->GetNodeId(), kClient);
    keys.push_back(GetIndexedKey(entry.GetKey()).ToString());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"[App|1](\"a\")", "[App|1](\"b\")", "[App|1](\"c\")"}));
  EXPECT_LT(GetTransactionTime(index[1].GetKey()), GetTransactionTime(index[2].GetKey()));

  // Another store takes the fetched slice through the synchroniser's own
  // reader and holds the values the client pushed.
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(dir_.Path() / "reader", PersistentKeyStore::ResourcePolicy::Keep);
  std::unique_ptr<MetaStore> reader = TestHub::CreateHubMetaStore(lmdb);
  reader->Open();
  FetchResult again = Fetch(proxy, newer);
  StageKeyRangeData slice(BoxedRange(again.GetRange()), std::move(again.GetIteratorSlot()), Tuple());
  reader->ApplyData(&slice, StageStoreTime(Version(), applied.time.current));
  FetchResult copied =
      reader->FetchData(FetchQuery(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  std::vector<std::string> values;
  for (const BoxedKeyValue& pair : Pairs(copied)) {
    values.push_back(pair.GetValue().Unbox().ToString());
  }
  EXPECT_EQ(values, (std::vector<std::string>{T("1").ToString(), T("2").ToString(), T("3").ToString()}));
  reader->Close();
}

// A hub of 10,000 keys answers a fetch of them all in one answer of many
// small fields, several hundred kilobytes: every fetch of it arrives whole.
TEST_F(HubMetaStoreTest, AFetchOfTenThousandKeysArrivesWholeEveryTime) {
  StartHub();
  ActorRef proxy = Proxy();
  constexpr int kKeys = 10000;
  std::vector<std::pair<BoxedKey, BoxedValue>> changes;
  for (int i = 0; i < kKeys; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "key%05d", i);
    changes.emplace_back(
        App(key), ClientValue(std::string(40, static_cast<char>('a' + i % 26)), Version(), Version(kClient, 1)));
  }
  ASSERT_FALSE(Push(proxy, changes, Version(kClient, 1)).hasConflicts);
  for (int fetch = 0; fetch < 5; ++fetch) {
    FetchResult fetched = Fetch(proxy, BoxedRange::WholeIndex(BoxedIndex::App));
    const std::vector<BoxedKeyValue> pairs = Pairs(fetched);
    ASSERT_EQ(pairs.size(), static_cast<size_t>(kKeys)) << "fetch " << fetch;
    EXPECT_EQ(pairs.back().GetKey().ToString(), changes.back().first.ToString()) << "fetch " << fetch;
  }
}

TEST_F(HubMetaStoreTest, AConflictingPushFailsWithTheHubsValuesAndAppliesNothing) {
  StartHub();
  ActorRef proxy = Proxy();
  Push(proxy, {{App("k"), ClientValue("first", Version(), Version(kOtherClient, 1))}}, Version(kOtherClient, 1));
  FetchResult stored = Fetch(proxy, BoxedRange::FromKey(App("k")));
  const std::vector<BoxedKeyValue> hubPairs = Pairs(stored);
  ASSERT_EQ(hubPairs.size(), 1u);
  const Version hubTime = *hubPairs[0].GetValue().GetSecondElement();

  // Written without having seen the other client's value.
  try {
    Push(proxy, {{App("k"), ClientValue("second", Version(), Version(kClient, 1))}}, Version(kClient, 1));
    ADD_FAILURE() << "no conflict";
  } catch (const ConflictExtendedException& e) {
    ASSERT_EQ(e.GetConflicts().size(), 1u);
    EXPECT_EQ(e.GetConflicts()[0].GetKey(), App("k"));
    EXPECT_EQ(e.GetConflicts()[0].GetValue().Unbox().ToString(), T("first").ToString());
  }
  FetchResult after = Fetch(proxy, BoxedRange::FromKey(App("k")));
  EXPECT_EQ(Pairs(after)[0].GetValue(), hubPairs[0].GetValue());
  // Having seen it, the change applies.
  Push(proxy, {{App("k"), ClientValue("second", hubTime, Version(kClient, 2))}}, Version(kClient, 2));
  FetchResult applied = Fetch(proxy, BoxedRange::FromKey(App("k")));
  EXPECT_EQ(Pairs(applied)[0].GetValue().Unbox().ToString(), T("second").ToString());
}

// A client that walks up from an entry another client made, as a user does
// from the root of a directory shared with it, fetches the entry's parent
// link from the hub: the hub derives it from the directory entry pushed, in
// the shape of the entry's own format.
TEST_F(HubMetaStoreTest, ThePushedDirectoryEntryOfEachFormatGetsItsParentLinkInItsOwnShape) {
  StartHub();
  ActorRef proxy = Proxy();
  const std::vector<KelsumVersion> formats{KelsumVersion::V4, KelsumVersion::V6, KelsumVersion::V10,
                                           KelsumVersion::Latest};
  uint64_t counter = 0;
  for (const KelsumVersion format : formats) {
    SCOPED_TRACE(format.Value());
    const std::unique_ptr<NodeKvHelper> helper = NodeKvHelper::Create(format);
    const FileId parent(100 + counter, kClient);
    const FileId directory(200 + counter, kClient);
    ++counter;
    const std::string name = "sealed name " + std::to_string(counter);
    const std::string hash(32, static_cast<char>('a' + counter));
    const std::string key = "wrapped key";
    KvEntryFields fields;
    fields.encryptedName = MemRange(name.data(), name.size());
    fields.linkId = LinkId(directory);
    fields.fileId = directory;
    fields.type = FsEntry::Type::Dir;
    fields.wrappedEntryKey = MemRange(key.data(), key.size());
    fields.wrappedFwdKey = MemRange(key.data(), key.size());
    fields.wrappedBwdKey = MemRange(key.data(), key.size());
    BoxedValue value(helper->Fwd().MakeValue(fields));
    value.SetThirdElement(Version(kClient, counter));
    value.SetFourthElementByte(0);
    const BoxedKey entryKey(BoxedIndex::App, helper->MakeChildKey(parent, MemRange(hash.data(), hash.size())));
    Push(proxy, {{entryKey, value}}, Version(kClient, counter));

    const MutableBufferPair links = helper->MakeParentLinkRange(directory);
    FetchResult fetched =
        Fetch(proxy, BoxedRange(ConstTuple(links.first.GetRange()), ConstTuple(links.second.GetRange())));
    const std::vector<BoxedKeyValue> found = Pairs(fetched);
    ASSERT_EQ(found.size(), 1u);
    FileId linkParent;
    FileId linked;
    MutableBuffer tag;
    helper->ParseChildKeyWithSuffix(found[0].GetKey().Unbox(), &linkParent, &linked, &tag);
    EXPECT_EQ(linkParent, parent);
    EXPECT_EQ(linked, directory);
    MutableBuffer linkName;
    helper->Bwd().ParseValue(found[0].GetValue().Unbox(), KvValueOutputs{.encryptedName = &linkName});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(linkName.GetRange().Data()), linkName.Size()), name);
  }
}

TEST_F(HubMetaStoreTest, StoredProceduresAnswerAndUnknownOnesFailTheirCallOnly) {
  StartHub();
  ActorRef proxy = Proxy();
  Push(proxy, {{App("k"), ClientValue("v", Version(), Version(kClient, 1))}}, Version(kClient, 1));
  // The version stage's procedure: the state of a stored key.
  Tuple key;
  key.Append(TupleElement(T("k")));
  const StageProcResult state = Invoke(proxy, "GetKeyState", key);
  EXPECT_EQ(state.value.Get(0).GetUInt8(), 0u);
  EXPECT_EQ(state.storeTime.current, HubTime(proxy));
  EXPECT_EQ(ServerVersionInfo::FromTuple(Invoke(proxy, "GetVersion").value).keyStackVersion, KeyStackUnknown);
  EXPECT_EQ(Invoke(proxy, "GetGCTime").value.Get(0).GetVersion().GetCounter(), 0u);
  // The caller's mistakes come back as such, with the hub's reason.
  const Thrown unknown = ThrownBy<InvalidArgumentException>([&] { Invoke(proxy, "NoSuchProcedure"); });
  EXPECT_NE(unknown.message.find("Stored procedure does not exist"), std::string::npos) << unknown.message;
  const Thrown tooFew = ThrownBy<InvalidArgumentException>([&] { Invoke(proxy, "GetKeyState"); });
  EXPECT_NE(tooFew.message.find("elementIndex too big"), std::string::npos) << tooFew.message;
  EXPECT_NO_THROW(HubTime(proxy));
}

// Only what changed the store waits for the disk: the times every client
// asks for at its start and every pull are answered without a flush.
TEST_F(HubMetaStoreTest, ReadOnlyRequestsAreNotFlushedAndAPushIs) {
  StartHub();
  ActorRef proxy = Proxy();
  const uint64_t before = hub_->MetaStoreFlushCount(kKelsum);
  HubTime(proxy);
  Tuple node;
  node.Append(TupleElement(uint32_t{kClient}));
  Invoke(proxy, "GetSyncTime", node);
  Fetch(proxy, BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex));
  EXPECT_EQ(hub_->MetaStoreFlushCount(kKelsum), before);
  Push(proxy, {{App("k"), ClientValue("v", Version(), Version(kClient, 1))}}, Version(kClient, 1));
  EXPECT_EQ(hub_->MetaStoreFlushCount(kKelsum), before + 1);
}

TEST_F(HubMetaStoreTest, DeletionRecordsAreCollectedOnceTheirRetentionHasPassed) {
  StartHub();
  ActorRef proxy = Proxy();
  Push(proxy, {{App("gone"), ClientValue("v", Version(), Version(kClient, 1))}}, Version(kClient, 1));
  FetchResult live = Fetch(proxy, BoxedRange::FromKey(App("gone")));
  const Version seen = *Pairs(live)[0].GetValue().GetSecondElement();
  Push(proxy, {{App("gone"), ClientValue("v", seen, Version(kClient, 2), 1)}}, Version(kClient, 2));
  const Version deletedAt = HubTime(proxy);
  FetchResult deleted = Fetch(proxy, BoxedRange::FromKey(App("gone")));
  ASSERT_EQ(Pairs(deleted).size(), 1u);
  EXPECT_EQ(Pairs(deleted)[0].GetValue().GetFourthElementByte(), uint8_t{1});

  // The marker after the deletion; an hour later it is not old enough.
  clock_->Advance(std::chrono::milliseconds(kHourMs));
  hub_->CollectMetaStoreMetadata(kKelsum);
  clock_->Advance(std::chrono::milliseconds(kHourMs));
  hub_->CollectMetaStoreMetadata(kKelsum);
  FetchResult kept = Fetch(proxy, BoxedRange::FromKey(App("gone")));
  EXPECT_EQ(Pairs(kept).size(), 1u);
  // Two hours after it: collected up to the marker's hub time.
  clock_->Advance(std::chrono::milliseconds(kHourMs));
  hub_->CollectMetaStoreMetadata(kKelsum);
  FetchResult collected = Fetch(proxy, BoxedRange::FromKey(App("gone")));
  EXPECT_TRUE(Pairs(collected).empty());
  const Version gcTime = Invoke(proxy, "GetGCTime").value.Get(0).GetVersion();
  EXPECT_GE(gcTime.GetCounter(), deletedAt.GetCounter());
  EXPECT_EQ(Invoke(proxy, "GetHubTime").storeTime.start, gcTime);

  // The store, the collection point and the hub time outlive a restart.
  const Version hubTime = HubTime(proxy);
  client_.reset();
  hub_.reset();
  StartHub();
  ActorRef again = Proxy();
  EXPECT_EQ(Invoke(again, "GetGCTime").value.Get(0).GetVersion(), gcTime);
  EXPECT_GE(HubTime(again).GetCounter(), hubTime.GetCounter());
  FetchResult afterRestart = Fetch(again, BoxedRange::FromKey(App("gone")));
  EXPECT_TRUE(Pairs(afterRestart).empty());
}

// The hub program collects on its own schedule: nobody asks it to here.
TEST_F(HubMetaStoreTest, TheHubProgramCollectsDeletionRecordsOnItsOwnOnceTheirRetentionHasPassed) {
  test_support::HubProgram program(ORVIK_TEST_HUB_PROGRAM, (dir_.Path() / "program").string(), kKelsum,
                                   {"--gc-retention", "300", "--gc-marker-interval", "100"});
  ASSERT_NE(program.Port(), 0) << "the hub program did not start";
  client_ = std::make_unique<HubClient>(program.CaPem(), kKelsum, program.Port());
  ActorRef proxy = Proxy();
  Push(proxy, {{App("gone"), ClientValue("v", Version(), Version(kClient, 1))}}, Version(kClient, 1));
  FetchResult live = Fetch(proxy, BoxedRange::FromKey(App("gone")));
  const Version seen = *Pairs(live)[0].GetValue().GetSecondElement();
  Push(proxy, {{App("gone"), ClientValue("v", seen, Version(kClient, 2), 1)}}, Version(kClient, 2));
  const Version deletedAt = HubTime(proxy);
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  bool collected = false;
  while (!collected && std::chrono::steady_clock::now() < deadline) {
    // Each look is a round trip to the hub, which paces the loop.
    FetchResult found = Fetch(proxy, BoxedRange::FromKey(App("gone")));
    collected = Pairs(found).empty();
  }
  EXPECT_TRUE(collected) << "the deletion record is never collected";
  EXPECT_GE(Invoke(proxy, "GetGCTime").value.Get(0).GetVersion().GetCounter(), deletedAt.GetCounter());
}

TEST_F(HubMetaStoreTest, APausedApplyWaitsWhileTheHubServesOtherCalls) {
  StartHub();
  ActorRef proxy = Proxy();
  ActorRef other = Proxy();
  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  for (const char* condition : {"EnablePauseServerApplyUpdates", "PauseServerApplyUpdates"}) {
    control->ResetCondition(condition);
  }
  control->SetCondition("EnablePauseServerApplyUpdates", 1);
  control->SetCondition("PauseServerApplyUpdates", std::nullopt);
  ScopedAction reset([&] { control->ResetCondition("PauseServerApplyUpdates"); });
  LogCapture log("MetaStore.ServerSynchronizer");
  std::unique_ptr<StageKeyRangeData> slice =
      ClientSlice({{App("k"), ClientValue("v", Version(), Version(kClient, 1))}});
  std::future<ApplyDataResult> pushed =
      MakeExternalCall(0, proxy, &SyncStore::ApplyData, slice.get(), StageStoreTime(Version(), Version(kClient, 1)));
  ASSERT_TRUE(log.WaitFor("ApplyData called for range: "));
  // The hub answers others meanwhile; the paused apply has not gone on.
  const Version during = HubTime(other);
  EXPECT_EQ(pushed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  FetchResult nothingYet = Fetch(other, BoxedRange::FromKey(App("k")));
  EXPECT_TRUE(Pairs(nothingYet).empty());
  control->ResetCondition("PauseServerApplyUpdates");
  EXPECT_GT(pushed.get().time.current.GetCounter(), during.GetCounter());
  FetchResult applied = Fetch(other, BoxedRange::FromKey(App("k")));
  EXPECT_EQ(Pairs(applied).size(), 1u);
}

TEST_F(HubMetaStoreTest, RequestsThatDoNotDecodeFailAsInvalidArguments) {
  StartHub();
  ActorRef proxy = Proxy();
  ActorRef service = client_->Service("KeyStoreService");
  ActorRef raw = client_->System().CreateActorOf(client_->System().GetDispatcher(), "RawMetaStore",
                                                 [service] { return new RawMetaStoreProxy(service); });
  // An eight-byte integer cut short.
  Tuple number;
  number.Append(TupleElement(uint64_t{7}));
  const std::string badTuple(number.Data(), 3);
  // Well formed, but no boxed key: no index number first.
  const std::string notAKey(T("a").Data(), T("a").DataSize());
  const std::string goodKey = std::string(App("a").GetBoxedTuple().Data(), App("a").GetBoxedTuple().DataSize());
  std::vector<MetaStoreRequestMsg> requests;
  {
    MetaStoreRequestMsg fetch;
    fetch.set_type(MetaStoreRequestMsg::FETCH_DATA_REQUEST);
    fetch.mutable_fetch_keys()->mutable_range()->set_begin_key(badTuple);
    fetch.mutable_fetch_keys()->mutable_range()->set_end_key(goodKey);
    requests.push_back(fetch);
  }
  {
    MetaStoreRequestMsg fetch;
    fetch.set_type(MetaStoreRequestMsg::FETCH_DATA_REQUEST);
    fetch.mutable_fetch_keys()->mutable_range()->set_begin_key(goodKey);
    fetch.mutable_fetch_keys()->mutable_range()->set_end_key(notAKey);
    requests.push_back(fetch);
  }
  {
    MetaStoreRequestMsg apply;
    apply.set_type(MetaStoreRequestMsg::APPLY_DATA_REQUEST);
    KeyRangeMsg* range = apply.mutable_apply_data()->mutable_data()->mutable_range();
    range->set_begin_key(goodKey);
    range->set_end_key(goodKey);
    ServiceBaseProto::KeyValueMsg* entry = apply.mutable_apply_data()->mutable_data()->add_entries();
    entry->set_key(goodKey);
    entry->set_value(badTuple);
    requests.push_back(apply);
  }
  {
    // No store time at all.
    MetaStoreRequestMsg apply;
    apply.set_type(MetaStoreRequestMsg::APPLY_DATA_REQUEST);
    KeyRangeMsg* range = apply.mutable_apply_data()->mutable_data()->mutable_range();
    range->set_begin_key(goodKey);
    range->set_end_key(goodKey);
    requests.push_back(apply);
  }
  {
    MetaStoreRequestMsg invoke;
    invoke.set_type(MetaStoreRequestMsg::INVOKE_PROCEDURE_REQUEST);
    invoke.mutable_invoke_proc()->set_proc_name("GetHubTime");
    invoke.mutable_invoke_proc()->set_params(badTuple);
    requests.push_back(invoke);
  }
  for (const MetaStoreRequestMsg& request : requests) {
    EXPECT_THROW(CallExternal(0, raw, &RawRequests::Send, request.SerializePartialAsString()),
                 InvalidArgumentException)
        << request.type();
  }
  // The service goes on serving.
  EXPECT_EQ(HubTime(proxy).GetNodeId(), HubNodeId);
}

}  // namespace

namespace {

class HubChangeEpochTest : public HubMetaStoreTest {
 protected:
  ActorRef Epochs() {
    ActorRef service = client_->Service("EpochService");
    return client_->System().CreateActorOf(
        client_->System().GetDispatcher(), "RemoteEpochService" + std::to_string(++proxies_),
        [service] { return new EpochProxy(service, nullptr, nullptr, [](const std::string&) {}); });
  }

  /// The node's epoch manager over `epochs`, its file in the test's folder;
  /// the chain breaks it reports are counted.
  std::shared_ptr<EpochManager> Manager(const ActorRef& epochs) {
    EpochManagerParams params;
    params.rootFolder = dir_.Path().string();
    params.nodeId = kClient;
    params.epochService = epochs;
    params.observer = [this](const std::string&) { ++broken_; };
    return std::make_shared<EpochManager>(params);
  }

  /// A client's push of one change that carries the epoch parameters.
  static MetaStoreRequestMsg Apply(uint64_t epoch, uint64_t connection, const std::string& name) {
    MetaStoreRequestMsg apply;
    apply.set_type(MetaStoreRequestMsg::APPLY_DATA_REQUEST);
    ApplyDataMsg* body = apply.mutable_apply_data();
    body->set_node_id(kClient);
    body->set_epoch(epoch);
    body->set_connection_id(connection);
    std::unique_ptr<StageKeyRangeData> slice =
        ClientSlice({{App(name), ClientValue(name, Version(), Version(kClient, epoch))}});
    MetaStoreWire::WriteRange(slice->GetRange(), body->mutable_data()->mutable_range());
    for (StageIterator* pairs = slice->GetIterator(); pairs->IsValid(); pairs->MoveNext()) {
      ServiceBaseProto::KeyValueMsg* entry = body->mutable_data()->add_entries();
      entry->set_key(
          std::string(pairs->GetKey().GetBoxedTuple().Data(), pairs->GetKey().GetBoxedTuple().DataSize()));
      entry->set_value(
          std::string(pairs->GetValue().GetBoxedTuple().Data(), pairs->GetValue().GetBoxedTuple().DataSize()));
    }
    MetaStoreWire::WriteStoreTime(StoreTime{Version(), Version(kClient, epoch)}, body);
    return apply;
  }

  int broken_ = 0;
};

TEST_F(HubChangeEpochTest, ChangesCarryTheirEpochIntoTheNodesChainSoThatTheNextHandshakeHolds) {
  StartHub();
  ActorRef proxy = Proxy();
  ActorRef epochs = Epochs();
  std::shared_ptr<EpochManager> manager = Manager(epochs);
  manager->PerformHandshake();
  CallExternal(0, proxy, &ProxyEpochControl::SetEpochManager, manager);
  // Each push takes the node's next epoch (2, then 3).
  Push(proxy, {{App("a"), ClientValue("1", Version(), Version(kClient, 1))}}, Version(kClient, 1));
  Push(proxy, {{App("b"), ClientValue("2", Version(), Version(kClient, 2))}}, Version(kClient, 2));
  // The node's next link starts from the epoch its pushes left.
  Manager(Epochs())->PerformHandshake();
  EXPECT_EQ(broken_, 0);
}

TEST_F(HubChangeEpochTest, AnAnswerLateWithAnEarlierEpochLeavesTheChainWhereTheLaterChangesTookIt) {
  StartHub();
  ActorRef proxy = Proxy();
  std::shared_ptr<EpochManager> manager = Manager(Epochs());
  manager->PerformHandshake();
  CallExternal(0, proxy, &ProxyEpochControl::SetEpochManager, manager);
  // The first push's answer is held on the proxy's actor before its epoch is
  // acknowledged, as a slow answer would be, while the proxy sends others.
  static const std::shared_ptr<ParkingHold> hold = ParkingHold::Register("HoldAnsweredApply");
  hold->Hold();
  ScopedAction released([&] { hold->Release(); });
  const uint64_t parkedBefore = hold->Parked();
  ScopedDebugPoints points;
  points.Arm("MetaStoreProxy.Apply.Answered", hold->GetName(), 1);
  std::unique_ptr<StageKeyRangeData> slow =
      ClientSlice({{App("a"), ClientValue("1", Version(), Version(kClient, 1))}});
  std::future<ApplyDataResult> late =
      MakeExternalCall(0, proxy, &SyncStore::ApplyData, slow.get(), StageStoreTime(Version(), Version(kClient, 1)));
  ASSERT_TRUE(test_support::PollFor([&] { return hold->Parked() == parkedBefore + 1; }));
  const auto [held, heldAcknowledged] = manager->LoadEpoch();
  ASSERT_FALSE(heldAcknowledged);
  // A second push carries the same open epoch and acknowledges it; a third
  // takes the next one.
  Push(proxy, {{App("b"), ClientValue("2", Version(), Version(kClient, 2))}}, Version(kClient, 2));
  Push(proxy, {{App("c"), ClientValue("3", Version(), Version(kClient, 3))}}, Version(kClient, 3));
  ASSERT_EQ(manager->LoadEpoch(), std::make_tuple(held + 1, true));
  hold->Release();
  ASSERT_EQ(late.wait_for(test_support::kDeadline), std::future_status::ready);
  late.get();
  EXPECT_EQ(manager->LoadEpoch(), std::make_tuple(held + 1, true)) << "the late answer moved the epoch back";
  // The node's next link starts where the hub's chain stands.
  Manager(Epochs())->PerformHandshake();
  EXPECT_EQ(broken_, 0);
}

TEST_F(HubChangeEpochTest, AChangeUnderAnOldConnectionOrWithAnOlderEpochIsRefusedAndAppliesNothing) {
  StartHub();
  ActorRef proxy = Proxy();
  ActorRef epochs = Epochs();
  const uint64_t first = CallExternal(0, epochs, &EpochBase::ConnectEpoch, kClient, uint64_t{0});
  EXPECT_EQ(CallExternal(0, epochs, &EpochBase::ReportEpoch, kClient, uint64_t{5}, first), 0u);
  const uint64_t second = CallExternal(0, epochs, &EpochBase::ConnectEpoch, kClient, uint64_t{5});
  ActorRef service = client_->Service("KeyStoreService");
  ActorRef raw = client_->System().CreateActorOf(client_->System().GetDispatcher(), "RawMetaStore",
                                                 [service] { return new RawMetaStoreProxy(service); });
  const struct {
    uint64_t epoch;
    uint64_t connection;
    const char* text;
  } refused[] = {{6, first, "Out of date epoch connection"}, {4, second, "Out of date epoch"}};
  for (const auto& change : refused) {
    const Thrown thrown = ThrownBy<EpochServiceException>([&] {
      CallExternal(0, raw, &RawRequests::Send,
                   Apply(change.epoch, change.connection, "refused").SerializePartialAsString());
    });
    EXPECT_EQ(thrown.message, change.text) << change.epoch;
  }
  FetchResult fetched = Fetch(proxy, BoxedRange::WholeIndex(BoxedIndex::App));
  EXPECT_TRUE(Pairs(fetched).empty());
  // The epoch held, or a higher one, under the latest connection is taken.
  CallExternal(0, raw, &RawRequests::Send, Apply(5, second, "five").SerializePartialAsString());
  CallExternal(0, raw, &RawRequests::Send, Apply(7, second, "seven").SerializePartialAsString());
  EXPECT_EQ(CallExternal(0, epochs, &EpochBase::ReportEpoch, kClient, uint64_t{8}, second), 7u);
  FetchResult taken = Fetch(proxy, BoxedRange::WholeIndex(BoxedIndex::App));
  EXPECT_EQ(Pairs(taken).size(), 2u);
}

}  // namespace
