/*
 * Answers key-store requests by decoding a protobuf body, running one call on the versioned store
 * and packing the results back as raw bytes. Request times and tuples are checked before the store
 * sees them, and pairs are handed to it as views into the request, so the request must stay alive
 * until the reply. Control calls go straight to the same store. Snapshot creation and deletion are
 * read-then-write sequences on ordinary records of that store, each committed as one batch,
 * flushed and then read back for the answer.
 */
#include "HubKeyStoreService.h"

#include <chrono>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "HubRequestChecks.h"
#include "ConfigManager/Settings/Setting.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "StoreRequestV3.pb.h"

namespace TestHub {

namespace {

// Serializes into a local buffer and copies the bytes out, because the range points into a buffer
// that dies on return. The explicit size keeps zero bytes.
std::string ToBytes(const VersionVector& vector) {
  MutableBuffer bytes;
  vector.Serialize(&bytes);
  const MemRange range = bytes.GetRange();
  return std::string(range.Data(), range.Size());
}

// Copies nothing: the tuple is valid only while the string it was made from lives unchanged.
ConstTuple View(const std::string& bytes) { return ConstTuple(bytes.data(), bytes.size()); }

// The pairs of a request as the store's iterator; views into the request,
// which outlives it.
class RequestPairs : public V3::RawKeyStoreIterator {
 public:
  explicit RequestPairs(const google::protobuf::RepeatedPtrField<V3::KeyValuePairMsg>& pairs) : pairs_(pairs) {}
  // Covers the empty list as well: with no pairs, position 0 is already past the end.
  bool IsValid() override { return position_ < pairs_.size(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override { return View(pairs_.Get(position_).key()); }
  ConstTuple GetValue() const override { return View(pairs_.Get(position_).value()); }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

 private:
  const google::protobuf::RepeatedPtrField<V3::KeyValuePairMsg>& pairs_;
  int position_ = 0;
};

// Starts at the iterator's current position and uses it up, without rewinding. Key and value are
// copied into the message before MoveNext, so the answer does not depend on the iterator
// afterwards.
void AddPairs(V3::RawKeyStoreIterator& source, V3::KeyStoreResponseMsg* answer) {
  for (; source.IsValid(); source.MoveNext()) {
    V3::KeyValuePairMsg* pair = answer->add_pairs();
    const ConstTuple key = source.GetKey();
    const ConstTuple value = source.GetValue();
    pair->set_key(std::string(key.Data(), key.DataSize()));
    pair->set_value(std::string(value.Data(), value.DataSize()));
  }
}

// A bound as a range bound: the tuple bytes as they are, once checked (no
// bytes: an open bound).
MemRange Bound(const std::string& bytes) { return RequestTuple(bytes, "range bound").GetRange(); }

// Strips both ends but leaves inner white space. For two spaces, "a b" and a newline, the first
// kept index is 2 and the last is 4, so substr(2, 3) gives "a b". A label of white space alone
// becomes empty.
std::string TrimLabel(const std::string& label) {
  constexpr const char* kWhiteSpace = " \t\n\r\f\v";
  const size_t first = label.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) {
    return std::string();
  }
  return label.substr(first, label.find_last_not_of(kWhiteSpace) - first + 1);
}

// Wall-clock time, which can be set back while the hub runs, so use it for display and not to
// order records.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

KeyStoreService::KeyStoreService(KeyStackVersion keyStackVersion, std::unique_ptr<V3::VersionedKeyStore>&& store,
                                 KeyStoreSnapshotOptions snapshots, ChangeEpochCheck epochs)
    : ServiceBase(keyStackVersion, 100), store_(std::move(store)), epochs_(std::move(epochs)) {
  // The validator is configured by named settings, here and nowhere else, so both options stay
  // fixed for the service's lifetime. The flag travels as the number 1 or 0.
  snapshotValidator_.ApplySettings({Config::Setting("Snapshots.Enabled", uint32_t{snapshots.enabled ? 1U : 0U}),
                                    Config::Setting("FsMigration.Snapshot", snapshots.protectedSnapshotId)});
}

// Defined here because the header only forward-declares VersionedKeyStore, and destroying the
// unique_ptr needs the complete type.
KeyStoreService::~KeyStoreService() = default;

void KeyStoreService::OnStart() {
  ServiceBase::OnStart();
  store_->Start();
}

void KeyStoreService::OnStop() {
  // The base waits for requests in flight, which still use the store.
  ServiceBase::OnStop();
  store_->Stop(true);
}

// Each case either fills the one response or throws. A throw leaves before Reply, so a half-filled
// answer is not sent from here.
void KeyStoreService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(V3::key_store_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  // A reference into the request, not a copy: the views made from it below rely on the request
  // staying owned by this call.
  const V3::KeyStoreRequestMsg& body = request->Envelope().GetExtension(V3::key_store_request);
  // Every time, tuple and bound the request holds, before the store walks
  // them.
  CheckKeyStoreRequest(body);
  auto response = std::make_unique<ResponseMessage>(*request);
  // Points into the response's envelope, so it must not be used once the response is moved into
  // Reply.
  V3::KeyStoreResponseMsg* answer = response->Envelope().MutableExtension(V3::key_store_response);
  switch (body.type()) {
    case V3::GET_SYNC_TIME_REQUEST:
      answer->set_sync_time(ToBytes(store_->GetSyncTime()));
      break;
    case V3::FETCH_UPDATES_REQUEST: {
      const V3::FetchUpdatesMsg& fetch = body.fetch_updates();
      // Start and end are not const: the answer is filled from them after the fetch, so the client
      // gets whatever values the call leaves there, along with the gcTime that begins empty.
      VersionVector start = RequestTime(fetch.start_time(), "start time");
      VersionVector end = RequestTime(fetch.end_time(), "end time");
      VersionVector gcTime;
      V3::FetchUpdatesOptions options;
      for (const std::string& key : fetch.optional_keys().keys()) {
        options.optionalKeys.emplace_back(RequestTuple(key, "optional key"));
      }
      auto updates = store_->FetchUpdates(start, end, fetch.max_fetch_size(), gcTime, options);
      AddPairs(*updates, answer);
      answer->set_start_time(ToBytes(start));
      // The end of the fetched window goes back as the sync time, the same field that
      // GET_SYNC_TIME_REQUEST fills.
      answer->set_sync_time(ToBytes(end));
      answer->set_gc_time(ToBytes(gcTime));
      break;
    }
    case V3::APPLY_UPDATES_REQUEST: {
      const V3::ApplyUpdatesMsg& apply = body.apply_updates();
      // Needs both a configured check and an epoch in the batch; if one is absent the batch goes
      // on to be applied.
      if (epochs_ && apply.has_epoch()) {
        // An empty optional means the epoch is accepted; a value is the refusal text. This must
        // come before ApplyUpdates, since a refused batch may not change the store.
        if (const std::optional<std::string> refusal =
                epochs_(apply.node_id(), apply.epoch(), apply.epoch_connection())) {
          // The refusal is a response of its own; the one prepared above is dropped by the return.
          Reply(EpochRefusal(*request, *refusal), *request);
          return;
        }
      }
      const VersionVector updateTime = RequestTime(apply.update_time(), "update time");
      const VersionVector endTime = RequestTime(apply.end_time(), "end time");
      RequestPairs pairs(apply.pairs());
      store_->ApplyUpdates(pairs, updateTime, endTime);
      break;
    }
    case V3::FETCH_RANGES_REQUEST: {
      // The ranges point at bound bytes held elsewhere, so the request has to outlive the fetch
      // and the reading of its records.
      std::vector<TupleRange> ranges;
      for (const V3::KeyRangeMsg& range : body.fetch_ranges().ranges()) {
        ranges.emplace_back(Bound(range.start()), Bound(range.end()));
      }
      // Starts empty and is sent back after the fetch, so its content comes from FetchRanges.
      VersionVector syncTime;
      auto records = store_->FetchRanges(ranges, syncTime, V3::FetchRangesOptions());
      AddPairs(*records, answer);
      answer->set_sync_time(ToBytes(syncTime));
      break;
    }
    case V3::APPLY_RANGES_REQUEST: {
      const V3::ApplyRangesMsg& apply = body.apply_ranges();
      const VersionVector syncTime = RequestTime(apply.sync_time(), "sync time");
      RequestPairs pairs(apply.pairs());
      store_->ApplyRanges(pairs, syncTime);
      break;
    }
    case V3::STORED_PROC_REQUEST: {
      if (body.invoke_proc().params() != "GetVersion") {
        ORVIK_THROW(InvalidArgumentException("Unknown stored procedure"));
      }
      // The version pair the server discoverer reads: this store is the
      // hub of key stack 1.
      const Tuple result = ServerVersionInfo(KeyStackV1, UnknownSemVer).ToTuple();
      // The tuple's raw bytes, zero bytes included, which the caller has to read as a tuple again.
      answer->set_proc_result(std::string(result.Data(), result.DataSize()));
      break;
    }
  }
  Reply(std::move(response), *request);
}

// This and the control methods after it, down to SetControlPeer, pass their arguments on unchanged
// and keep no state in the service.
void KeyStoreService::PeriodicFlush() { store_->PeriodicFlush(); }
void KeyStoreService::ScheduleGCIteration(uint64_t delayMs, uint64_t argument) {
  store_->ScheduleGCIteration(delayMs, argument);
}
void KeyStoreService::PerformGCIteration(uint64_t argument) { store_->PerformGCIteration(argument); }
void KeyStoreService::UpdateGCSettings(Settings* settings) { store_->UpdateGCSettings(settings); }
Version KeyStoreService::ApplyFullSyncUpdates(V3::RawKeyStoreIterator& theirs, const VersionVector& updateTime,
                                              const Version& progress, const VersionVector& limit,
                                              V3::FullSyncStats* stats) {
  return store_->ApplyFullSyncUpdates(theirs, updateTime, progress, limit, stats);
}
void KeyStoreService::SetNodeSyncPoint(const VersionVector& point) { store_->SetNodeSyncPoint(point); }
VersionVector KeyStoreService::GetNodeSyncPoint() const { return store_->GetNodeSyncPoint(); }
Version KeyStoreService::GetKeyVersion(const ConstTuple& key) const { return store_->GetKeyVersion(key); }
KeyStoreStats KeyStoreService::GetKeyStoreStats() { return store_->GetKeyStoreStats(); }
V3::VersionedKeyStoreStats KeyStoreService::GetVersionedKeyStoreStats() {
  return store_->GetVersionedKeyStoreStats();
}
std::pair<MutableBuffer, MutableBuffer> KeyStoreService::GetLastInRange(uint8_t kind,
                                                                        const TupleRange& range) const {
  return store_->GetLastInRange(kind, range);
}
void KeyStoreService::AddLocalUpdateHandler(const V3::KeyUpdateHandler& handler) {
  store_->AddLocalUpdateHandler(handler);
}
void KeyStoreService::AddRemoteUpdateHandler(const V3::KeyUpdateHandler& handler) {
  store_->AddRemoteUpdateHandler(handler);
}
void KeyStoreService::ClearLocalRange(const KeyRangeQuery& range) { store_->ClearLocalRange(range); }
void KeyStoreService::SetControlPeer(ActorRef peer) { store_->SetControlPeer(std::move(peer)); }

void KeyStoreService::PutUnlessPresent(const Tuple& key, const Tuple& value) {
  // A range from the key to itself is a point lookup. The iterator is a temporary of this
  // condition and is gone before the batch is written.
  if (store_->GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId))->IsValid()) {
    return;
  }
  auto batch = store_->CreateWriteBatch();
  batch->Put(key, value);
  store_->Commit(batch);
  store_->Flush();
}

// ---- Snapshots of the V3 format -------------------------------------------------

SnapshotList KeyStoreService::CreateSnapshot(const std::string& label) {
  // Shares the path of scheduled snapshots, with the nil uuid as the schedule id.
  return CreateScheduledSnapshot(label, boost::uuids::uuid{});
}

SnapshotList KeyStoreService::CreateScheduledSnapshot(const std::string& label,
                                                      const boost::uuids::uuid& scheduleId) {
  SnapshotInfo info;
  info.label = TrimLabel(label);
  // Nothing is returned to act on, so a refusal has to come as an exception, before any record is
  // written. It judges the trimmed label, which is the one stored.
  snapshotValidator_.ValidateCreation(info.label);
  const Tuple nextIdKey = MakeNextIdKey();
  auto counter =
      store_->GetIterator(KeyRangeQuery(TupleRange(nextIdKey.GetRange(), nextIdKey.GetRange()), kNoSnapshotId));
  // With no counter record the first snapshot gets id 1 and the batch below stores 2; the next
  // creation reads 2 and stores 3.
  info.id = counter->IsValid() ? counter->GetValue().Get(0).GetUInt32() : 1;
  info.state = static_cast<uint8_t>(SnapshotState::ACTIVE);
  // Read before the commit below, so the version does not cover this snapshot's own record.
  info.version = store_->GetSyncTime();
  info.creationTime = NowNs();
  info.scheduleId = scheduleId;
  // The record and the raised counter share one batch. If the record were stored without the
  // counter, the next creation would take the same id and overwrite it.
  auto batch = store_->CreateWriteBatch();
  batch->Put(MakeSnapshotKey(info.id), V3::SnapshotKvHelper().EncodeSnapshotValue(info));
  batch->Put(nextIdKey, MakeNextIdValue(info.id + 1));
  store_->Commit(batch);
  store_->Flush();
  return ListSnapshots();
}

SnapshotList KeyStoreService::DeleteSnapshot(uint32_t id) {
  SnapshotList list = ListSnapshots();
  // Judges the id against the current list and stops the deletion by throwing. The counter stays
  // as it is, so after snapshots 1 to 3 exist and 3 is deleted, the next one is 4.
  snapshotValidator_.FindForDelete(id, list);
  auto batch = store_->CreateWriteBatch();
  batch->Delete(MakeSnapshotKey(id));
  store_->Commit(batch);
  store_->Flush();
  return ListSnapshots();
}

SnapshotList KeyStoreService::ListSnapshots() { return ReadSnapshots(); }

SnapshotStats KeyStoreService::GetSnapshotStats() const {
  SnapshotStats stats;
  // Counted by reading and decoding the records again, so the cost grows with their number.
  stats.snapshotCount = ReadSnapshots().size();
  return stats;
}

SnapshotList KeyStoreService::ReadSnapshots() const {
  const V3::SnapshotKvHelper helper;
  SnapshotList list;
  // Reads the store's current state, not a snapshot of it. The order of the list is simply the
  // iterator's key order.
  auto records = store_->GetIterator(KeyRangeQuery(MakeSnapshotsRange(), kNoSnapshotId));
  for (; records->IsValid(); records->MoveNext()) {
    // Keys in the range that are not snapshot records are passed over, because the decoder is
    // meant for records only.
    if (IsSnapshotRecordKey(records->GetKey())) {
      list.push_back(helper.DecodeSnapshot(records->GetKey(), records->GetValue()));
    }
  }
  return list;
}

}  // namespace TestHub
