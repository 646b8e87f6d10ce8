/*
 * Serves storage calls straight from nested maps, bucket name to objects and key to bytes, with no
 * I/O. Operations on objects and on existing buckets look the bucket up through FindBucket first
 * and turn its null into BucketNotFoundException. PutObject replaces the bytes inside an existing
 * Object instead of the Object itself, which is how the first put's time lasts. Listings keep no
 * state here: the caller's context carries the marker from page to page. The maps have no lock, so
 * they must not be reached from several threads at once.
 */
#include "ObjectStore/MemObjectStore/MemObjectStore.h"

#include <algorithm>
#include <utility>

#include "Actors/ActorHost.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Profile/Profiler.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"

// A trace line that starts with the operation's qualified name.
#define MEM_STORE_TRACE(...) \
  ORVIK_LOG_TRACE(GetStoreLogger(), ExtractFunctionName(__PRETTY_FUNCTION__) << __VA_ARGS__)

namespace {

// The clock's own tick differs between platforms, so the cast fixes the unit. Signed 64-bit
// nanoseconds reach to the year 2262.
int64_t NanosecondsSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

ObjectInfo InfoOf(const std::string& key, const MemObjectStore::Object& object) {
  return ObjectInfo{key, NanosecondsSinceEpoch(object.created), object.Size()};
}

}  // namespace

MemObjectStore::MemObjectStore(const std::string& bucketName) {
  // With an empty name the store starts without buckets, and puts fail until CreateBucket is
  // called.
  if (!bucketName.empty()) {
    GetOrCreateBucket(bucketName);
  }
}

ObjectStore::Type MemObjectStore::GetType() const { return Type::Memory; }

std::string MemObjectStore::ConstructBucketName(std::string prefix, std::string kelsumId) const {
  return BucketNameHelper::ConstructBucketName(std::move(prefix), std::move(kelsumId));
}

bool MemObjectStore::BucketExists(const std::string& bucket, const std::string& /*objectPrefix*/) {
  return FindBucket(bucket) != nullptr;
}

void MemObjectStore::CreateBucket(const std::string& bucket, const std::string& /*objectPrefix*/) {
  MEM_STORE_TRACE(" bucket=" << bucket);
  GetOrCreateBucket(bucket);
}

void MemObjectStore::EmptyBucket(const std::string& bucket) {
  MEM_STORE_TRACE(" bucket=" << bucket);
  const std::shared_ptr<ObjectMap> objects = FindBucket(bucket);
  if (objects == nullptr) {
    ORVIK_THROW(BucketNotFoundException());
  }
  // The map is cleared in place, so the bucket itself stays and BucketExists still answers true.
  objects->clear();
}

void MemObjectStore::DeleteBucket(const std::string& bucket, const std::string& /*objectPrefix*/) {
  MEM_STORE_TRACE(" bucket=" << bucket);
  const std::shared_ptr<ObjectMap> objects = FindBucket(bucket);
  if (objects == nullptr) {
    ORVIK_THROW(BucketNotFoundException());
  }
  // Tested before the erase, which would otherwise drop the objects together with the bucket;
  // callers run EmptyBucket first.
  if (!objects->empty()) {
    ORVIK_THROW(BucketNotEmptyException("Bucket is not empty!", 1));
  }
  buckets_.erase(bucket);
}

MemRange MemObjectStore::GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer,
                                   uint64_t offset, GetObjectOptions /*options*/) {
  MEM_STORE_TRACE(" bucket=" << bucket << ", key=" << key << ", len=" << buffer->Size() << ", offset=" << offset);
  // This is the private two-argument overload. It throws for a missing bucket itself, so null here
  // means that only the key is missing.
  const std::shared_ptr<Object> object = GetObject(bucket, key);
  if (object == nullptr) {
    ORVIK_THROW(ObjectNotFoundException());
  }
  // Must come before the subtraction below: for a size of 10 and an offset of 12 the unsigned
  // difference would wrap to a huge number, and the copy would run past the object.
  if (offset >= object->Size()) {
    return MemRange(buffer->Data(), 0);
  }
  // An object of 100 bytes read from offset 90 into a buffer of 64 gives min(10, 64) = 10; from
  // offset 0 it gives 64.
  const uint64_t length = std::min(object->Size() - offset, buffer->Size());
  // Only an empty buffer gets here with 0, since the offset is below the size by now.
  if (length == 0) {
    return MemRange(buffer->Data(), 0);
  }
  return buffer->Copy(MemRange(object->Data() + offset, length), 0, length);
}

void MemObjectStore::PutObject(const std::string& bucket, const std::string& key, MemRange data,
                               ObjectStoreRetryStrategy /*strategy*/) {
  MEM_STORE_TRACE(" bucket=" << bucket << ", key=" << key << ", len=" << data.Size());
  // GetOrCreateObject would quietly create a missing bucket, so the bucket has to be checked
  // first.
  if (FindBucket(bucket) == nullptr) {
    ORVIK_THROW(BucketNotFoundException());
  }
  // Sized before the copy, so that a failed allocation leaves the object as
  // it was and an overwrite with less data leaves nothing of the old bytes.
  MutableBuffer content(data);
  const std::shared_ptr<Object> object = GetOrCreateObject(bucket, key);
  // The cast assigns the buffer part alone. An Object cannot be assigned as a whole, because its
  // `created` is const.
  static_cast<MutableBuffer&>(*object) = std::move(content);
}

ObjectInfo MemObjectStore::HeadObject(const std::string& bucket, const std::string& key) {
  MEM_STORE_TRACE(" bucket=" << bucket << ", key=" << key);
  const std::shared_ptr<Object> object = GetObject(bucket, key);
  if (object == nullptr) {
    ORVIK_THROW(ObjectNotFoundException());
  }
  return InfoOf(key, *object);
}

void MemObjectStore::DeleteObject(const std::string& bucket, const std::string& key) {
  MEM_STORE_TRACE(" bucket=" << bucket << ", key=" << key);
  const std::shared_ptr<ObjectMap> objects = FindBucket(bucket);
  if (objects == nullptr) {
    ORVIK_THROW(BucketNotFoundException());
  }
  // The erase reports how many entries it removed, 0 or 1, which saves a separate lookup.
  if (objects->erase(key) == 0) {
    ORVIK_THROW(ObjectNotFoundException());
  }
}

std::vector<ObjectInfo> MemObjectStore::ListObjects(const std::string& bucket, const std::string& prefix,
                                                    ListObjectsContext* context) {
  MEM_STORE_TRACE(" bucket=" << bucket << ", prefix=" << prefix);
  const std::shared_ptr<ObjectMap> objects = FindBucket(bucket);
  if (objects == nullptr) {
    ORVIK_THROW(BucketNotFoundException());
  }
  // upper_bound starts strictly after the marker, so the last key of the previous page is not
  // repeated, and the walk goes on correctly even if that key has been deleted since.
  auto it =
      context != nullptr && !context->marker.empty() ? objects->upper_bound(context->marker) : objects->begin();
  std::vector<ObjectInfo> page;
  for (; it != objects->end(); ++it) {
    if (!prefix.empty() && !it->first.starts_with(prefix)) {
      continue;
    }
    page.push_back(InfoOf(it->first, *it->second));
    // Checked after the push, so a full page has exactly kListPageSize entries. 30 matching keys
    // come as 25 and 5; 25 keys come as a page marked truncated, then an empty one that ends the
    // listing.
    if (page.size() == kListPageSize) {
      if (context != nullptr) {
        context->truncated = true;
        context->marker = it->first;
      }
      return page;
    }
  }
  // The walk ran out of keys. Clearing the marker lets the same context begin a new listing from
  // the first key.
  if (context != nullptr) {
    context->truncated = false;
    context->marker.clear();
  }
  return page;
}

void MemObjectStore::Reconfigure(const ConnectionParams& params) { parameters_ = params; }

void MemObjectStore::SetConcurrency(const ObjectStoreConcurrency& /*concurrency*/) {}

void MemObjectStore::ResetConnections() {}

ObjectStoreConfig::ConnectionParams MemObjectStore::GetConnectionParams() const { return parameters_; }

void MemObjectStore::Ping() {}

void MemObjectStore::CheckConnectionState() {}

void MemObjectStore::ClockTick() {}

ObjectStorePerformance MemObjectStore::GetPerformance() const { return ObjectStorePerformance{}; }

ObjectStoreInfo MemObjectStore::GetInfo() {
  ObjectStoreInfo info;
  info.accessible = false;
  return info;
}

ConnectionState MemObjectStore::GetConnectionState() const { return ConnectionState::Initial; }

void MemObjectStore::SetGetConfig(const ObjectStoreSchedulerConfig& /*config*/) {}

void MemObjectStore::SetPutConfig(const ObjectStoreSchedulerConfig& /*config*/) {}

void MemObjectStore::SetMaxRetryTime(uint64_t /*milliseconds*/) {}

void MemObjectStore::Connect() {}

void MemObjectStore::Disconnect() {}

void MemObjectStore::TryReconfigureProxySettings() {}

void MemObjectStore::OnProxyResolved() {}

void MemObjectStore::ChangedRemoteCacheConfiguration(
    const std::optional<RemoteCacheConfiguration>& /*configuration*/) {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

std::shared_ptr<MemObjectStore::ObjectMap> MemObjectStore::FindBucket(const std::string& bucket) const {
  const auto found = buckets_.find(bucket);
  return found == buckets_.end() ? nullptr : found->second;
}

std::shared_ptr<MemObjectStore::ObjectMap> MemObjectStore::GetOrCreateBucket(const std::string& bucket) {
  // operator[] inserts a null pointer for a new name, and the reference lets the assignment below
  // fill that slot without a second lookup.
  std::shared_ptr<ObjectMap>& objects = buckets_[bucket];
  if (objects == nullptr) {
    objects = std::make_shared<ObjectMap>();
  }
  return objects;
}

std::shared_ptr<MemObjectStore::Object> MemObjectStore::GetOrCreateObject(const std::string& bucket,
                                                                          const std::string& key) {
  // The reference outlives the temporary pointer to the bucket because buckets_ keeps the map
  // alive.
  std::shared_ptr<Object>& object = (*GetOrCreateBucket(bucket))[key];
  if (object == nullptr) {
    // Constructing the Object stamps its creation time, so this runs once per key until the key is
    // deleted.
    object = std::make_shared<Object>();
  }
  return object;
}

std::shared_ptr<MemObjectStore::Object> MemObjectStore::GetObject(const std::string& bucket,
                                                                  const std::string& key) const {
  const std::shared_ptr<ObjectMap> objects = FindBucket(bucket);
  if (objects == nullptr) {
    ORVIK_THROW(BucketNotFoundException());
  }
  const auto found = objects->find(key);
  return found == objects->end() ? nullptr : found->second;
}

const Logger& MemObjectStore::GetStoreLogger() const {
  if (GetHost() != nullptr) {
    return GetHost()->GetLogger();
  }
  // Used by a store that has no host; built on first use and shared by such stores.
  static const Logger kDefault("ObjectStore");
  return kDefault;
}
