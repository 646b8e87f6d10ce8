/*
 * Reclaims bucket objects named by GC markers in the metadata store, one marker at a time. A pass
 * first copies all the markers out, then picks those an earlier pass already found, deletes the
 * objects the layout helper reports as reclaimable, and at the end removes the markers whose
 * object is gone. Object-store calls park the actor's turn, so no store iterator of this code is
 * held across them. The age of a marker is kept in memory only, so a new collector starts counting
 * afresh. A failure on one marker leaves it for a later pass.
 */
#include "HubLayoutGC.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "Actors/CallAsync.h"
#include "AwaitingObjectStore.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "BlockStore/LogStore/ObjectName.h"
#include "BlockStore/LogStore/Writer/LayoutGCHelper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/TupleElementIterator.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/V10/FileLayoutManager.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace TestHub {

namespace {

// Element 0 of every GC-marker key.
constexpr uint8_t kGcMarkerTag = 1;

// Makes an owned copy, needed because the tuple is only a view of bytes held by the iterator.
std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

}  // namespace

// Holds everything that lasts between passes, and keeps the layout and block-store headers out of
// the collector's own header.
class HubLayoutCollector::State {
 public:
  // The accessor is built from options_, not from the parameter, which has been moved from by
  // then. This relies on options_ being declared before accessor_.
  State(MetaStore& store, LayoutGCOptions options)
      : store_(store),
        options_(std::move(options)),
        accessor_(std::make_unique<AwaitingObjectStore>(options_.objectStore)) {}

  LayoutGCResult Collect();

 private:
  struct Marker {
    // The whole key as stored; it serves both to delete the marker and to remember it in
    // firstSeen_.
    std::string key;
    boost::uuids::uuid physId{};
    bool data = false;
  };

  /// The layout manager over the store, made at the first pass that knows
  /// the kelsum's format; false while it is unknown or below V4.
  bool EnsureLayoutManager();
  std::vector<Marker> ReadMarkers();
  /// Reclaims what the marker names; true when its object is gone.
  bool CollectMarker(const Marker& marker, LayoutGCResult* result);
  bool ObjectExists(const boost::uuids::uuid& physId);
  void DeleteMarkers(const std::vector<std::string>& keys);
  BlockStore::Layout::ManagerContext MakeContext();

  MetaStore& store_;
  LayoutGCOptions options_;
  Logger logger_{"HubLayoutGC"};
  // Declared before layouts_, which is built from it, so that it is destroyed after it.
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> helper_;
  std::unique_ptr<FileLayoutManagerBase> layouts_;
  std::unique_ptr<ObjectStoreAccessor> accessor_;
  BlockStore::DescriptorCache descriptors_{BlockStore::kDescriptorCacheCapacity};
  BlockStore::LogStorePerformance performance_;
  uint64_t pass_ = 0;
  uint64_t opId_ = 0;
  // Marker key -> the pass that first found it.
  std::map<std::string, uint64_t> firstSeen_;
};

HubLayoutCollector::HubLayoutCollector(MetaStore& store, LayoutGCOptions options)
    : state_(std::make_unique<State>(store, std::move(options))) {}

// Defined here, where State is complete, as the unique_ptr in the header requires.
HubLayoutCollector::~HubLayoutCollector() = default;

LayoutGCResult HubLayoutCollector::Collect() { return state_->Collect(); }

bool HubLayoutCollector::State::EnsureLayoutManager() {
  // Built once and then kept; until that succeeds, each pass tries again.
  if (layouts_ != nullptr) {
    return true;
  }
  if (!GetKelsumContext().IsKelsumVersionKnown()) {
    return false;
  }
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  if (version < KelsumVersion::V4) {
    // Their markers live in the key store, in a form of their own.
    return false;
  }
  helper_ = ObjectLayout::LayoutKvHelper::Create(version);
  // The store is the service's and outlives this collector.
  std::shared_ptr<TupleKeyStore> store(std::shared_ptr<TupleKeyStore>(), &store_);
  // Captures this, which stays valid because State lives on the heap at a fixed address and owns
  // the layout manager that holds the lambda.
  FileLayoutManagerCommon::SnapshotIterator snapshots = [this](const KeyRangeQuery& query) {
    return store_.GetPhysicalSnapshotIterator(query);
  };
  // V4 up to and including V10 take the V10 manager, and later formats take the other one; V3 has
  // already returned false above.
  if (version <= KelsumVersion::V10) {
    layouts_ = std::make_unique<V10::FileLayoutManager>(std::move(store), std::move(snapshots), *helper_);
  } else {
    layouts_ = std::make_unique<FileLayoutManager>(std::move(store), std::move(snapshots), *helper_);
  }
  return true;
}

// Copies each marker into owned values, so the result stays usable while the store changes during
// parked calls.
std::vector<HubLayoutCollector::State::Marker> HubLayoutCollector::State::ReadMarkers() {
  Tuple prefix;
  prefix.AppendCompact(TupleElement(kGcMarkerTag));
  // Keep this pair in a local: the query's range is built from its two buffers.
  const MutableBufferPair range = KvPrefixRange(prefix);
  std::vector<Marker> markers;
  // Read whole before any call parks the turn: the store changes meanwhile.
  for (auto found = store_.GetIterator(
           KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
       found->IsValid(); found->MoveNext()) {
    const ConstTuple key = found->GetKey();
    // Clients wrote these: one that does not parse is left alone.
    try {
      // The iterator starts on the tag. The steps below lead to element 1, the file, 2, the
      // version, 3, the object's id, and 4, its kind.
      TupleElementIterator elements(key);
      elements.Next();  // the file
      elements.Next();  // the pointer's version
      elements.Next();
      Marker marker;
      marker.physId = elements.Get().GetUuid();
      elements.Next();
      // Kind 0 names a block object; any other value is treated as a descriptor object.
      marker.data = elements.Get().GetUInt8() == 0;
      marker.key = Bytes(key);
      // Reached only when every element has been read, so a marker that fails halfway adds nothing
      // and the loop goes on with the next key.
      markers.push_back(std::move(marker));
    } catch (const std::exception& e) {
      ORVIK_LOG_WARNING(logger_, "Skipping a GC marker that does not parse: " << e.what());
    }
  }
  return markers;
}

// Lends out pointers to members of State, so a context must not outlive it. Each call takes a new
// operation id, starting at 1, while the descriptor cache is shared by all of them.
BlockStore::Layout::ManagerContext HubLayoutCollector::State::MakeContext() {
  BlockStore::Layout::ManagerContext context;
  context.opId = ++opId_;
  context.bucketName = options_.bucket;
  context.objectPrefix = options_.objectPrefix;
  context.logger = &logger_;
  context.descriptorCache = &descriptors_;
  context.objectStore = accessor_.get();
  context.fileLayoutManager = layouts_.get();
  context.performance = &performance_;
  return context;
}

// Only a not-found answer counts as absent. Other errors pass to the caller, because taking an
// unreachable bucket for a missing object would drop a marker that is still needed.
bool HubLayoutCollector::State::ObjectExists(const boost::uuids::uuid& physId) {
  try {
    AwaitCallInCurrentActor(options_.objectStore, &ObjectStore::HeadObject, options_.bucket,
                            BlockStore::MakeObjectName(physId, options_.objectPrefix));
    return true;
  } catch (const ObjectNotFoundException&) {
    return false;
  }
}

// The object may be gone because this call deleted it or because it was already missing. The
// bucket is asked only in the second case, which also clears markers left by a pass that stopped
// between deleting objects and deleting markers.
bool HubLayoutCollector::State::CollectMarker(const Marker& marker, LayoutGCResult* result) {
  BlockStore::Layout::ManagerContext context = MakeContext();
  const BlockStore::CandidateObjectCollection candidates =
      marker.data ? BlockStore::LayoutGCHelper::GetReclaimCandidatesForBlockObject(marker.physId, &context)
                  : BlockStore::LayoutGCHelper::GetReclaimCandidatesForDescriptorObject(marker.physId, &context);
  std::set<boost::uuids::uuid> deleted;
  for (const BlockStore::CandidateObject& candidate : candidates) {
    // A candidate can be listed twice: for A, B, A the second A is skipped and two deletions are
    // counted.
    if (!deleted.insert(candidate.physId).second) {
      continue;
    }
    AwaitCallInCurrentActor(options_.objectStore, &ObjectStore::DeleteObject, options_.bucket,
                            BlockStore::MakeObjectName(candidate.physId, options_.objectPrefix));
    // Counted after each successful call and straight into the pass's result, so deletions made
    // before a later failure still show.
    ++result->objectsDeleted;
  }
  // The marker leads nowhere once its object is gone; while the object
  // stays (a snapshot or a root the hub has not heard of yet still reaches
  // it), a later pass looks again.
  return deleted.count(marker.physId) != 0 || !ObjectExists(marker.physId);
}

void HubLayoutCollector::State::DeleteMarkers(const std::vector<std::string>& keys) {
  // Avoids committing and flushing an empty batch when nothing was reclaimed.
  if (keys.empty()) {
    return;
  }
  std::shared_ptr<TupleWriteBatch> batch = store_.CreateWriteBatch();
  for (const std::string& key : keys) {
    batch->Delete(ConstTuple(key));
  }
  store_.Commit(batch);
  store_.Flush();
}

LayoutGCResult HubLayoutCollector::State::Collect() {
  LayoutGCResult result;
  // The null check comes first, so without a bucket the layout manager is not even built. Such a
  // pass returns zeros and does not advance the pass number.
  if (options_.objectStore == nullptr || !EnsureLayoutManager()) {
    return result;
  }
  const uint64_t pass = ++pass_;
  const std::vector<Marker> markers = ReadMarkers();
  result.markers = markers.size();
  std::map<std::string, uint64_t> seen;
  // Points into markers, which is const and outlives this list, so the pointers hold while calls
  // park the turn.
  std::vector<const Marker*> due;
  for (const Marker& marker : markers) {
    const auto known = firstSeen_.find(marker.key);
    // A marker first found in pass 3 has first equal to 3 and is not due, as 3 < 3 is false; in
    // pass 4 it keeps the 3 and becomes due.
    const uint64_t first = known == firstSeen_.end() ? pass : known->second;
    seen.emplace(marker.key, first);
    if (first < pass) {
      due.push_back(&marker);
    }
  }
  // Markers gone from the store are forgotten.
  firstSeen_ = std::move(seen);
  std::vector<std::string> done;
  for (const Marker* marker : due) {
    ++result.examined;
    try {
      if (CollectMarker(*marker, &result)) {
        done.push_back(marker->key);
      }
    } catch (const ActorStoppedException&) {
      // Rethrown ahead of the general handler so that a stopping actor ends the pass at once
      // instead of going on to the next marker.
      throw;
    } catch (const std::exception& e) {
      // A broken layout or an unreachable bucket: the marker stays.
      ORVIK_LOG_WARNING(logger_, "Collecting the objects of a GC marker failed: " << e.what());
    }
  }
  // Comes after the objects are deleted. In the other order, a stop in between could leave an
  // object that no marker names any more.
  DeleteMarkers(done);
  for (const std::string& key : done) {
    // Forgets the removed keys, so a marker written again under the same key waits a full pass
    // like a new one.
    firstSeen_.erase(key);
  }
  result.markersDeleted = done.size();
  // A pass that removed nothing stays out of the log.
  if (result.objectsDeleted != 0 || result.markersDeleted != 0) {
    ORVIK_LOG_NOTICE(logger_, "Layout GC: " << result.objectsDeleted << " objects and " << result.markersDeleted
                                            << " of " << result.markers << " GC markers removed");
  }
  return result;
}

}  // namespace TestHub
