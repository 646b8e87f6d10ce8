/*
 * Carries the uncommitted layout of a file from one write operation to the next, names layout
 * objects and reads them. A starting operation receives the root and two shared pointers through
 * InheritFromPreviousOperation, and AddDescriptor then fills the map they all see.
 * ReleaseCommitted takes an operation's descriptors out of that map after the commit, while
 * TransferToPreviousOperation hands them to an earlier operation instead.
 */
#include "BlockStore/LogStore/LayoutManagerContext.h"

#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/LogStore/ObjectName.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace BlockStore {

std::string MakeObjectName(const boost::uuids::uuid& physId, const std::string& prefix) {
  std::string name = boost::uuids::to_string(physId);
  return prefix.empty() ? name : prefix + "/" + name;
}

void PendingLayout::AddDescriptor(const ObjectLayout::DescriptorId& id,
                                  std::shared_ptr<const ObjectLayout::Descriptor> descriptor) {
  // The shared map gets a copy of the pointer before the other map takes it by move; in the
  // reverse order the shared map would store null.
  pendingDescriptors->emplace(id, descriptor);
  addedDescriptors.emplace(id, std::move(descriptor));
}

const ObjectLayout::Descriptor* PendingLayout::FindPending(const ObjectLayout::DescriptorId& id) const {
  const auto found = pendingDescriptors->find(id);
  return found == pendingDescriptors->end() ? nullptr : found->second.get();
}

void PendingLayout::ReleaseCommitted() {
  // Erasing has to come before the map is replaced below: other operations may still hold this
  // map, and only the keys this operation added may leave it.
  for (const auto& [id, descriptor] : addedDescriptors) {
    pendingDescriptors->erase(id);
  }
  addedDescriptors.clear();
  pendingDescriptors = std::make_shared<DescriptorMap>();
  storedBase = std::make_shared<std::optional<ObjectLayout::Pointer>>();
  rootPointer = ObjectLayout::Pointer();
}

void PendingLayout::TransferToPreviousOperation(PendingLayout& previous) const {
  previous.rootPointer = rootPointer;
  // Where both operations share the pending map, these keys are already in it; listing them as
  // added makes the ReleaseCommitted of `previous` erase them too.
  for (const auto& [id, descriptor] : addedDescriptors) {
    previous.addedDescriptors.emplace(id, descriptor);
  }
  const Logger& root = LoggingSystem::Instance();
  for (const auto& [pointer, file] : gcMarkers) {
    ORVIK_LOG_DEBUG(
        root, ">>> Transfering CG marker to the previous operation: " << boost::uuids::to_string(pointer.physId));
    previous.gcMarkers.emplace(pointer, file);
  }
  previous.writtenBlocks.insert(previous.writtenBlocks.end(), writtenBlocks.begin(), writtenBlocks.end());
  for (const auto& [block, time] : writtenPageTimes) {
    KeepLaterPageTime(previous.writtenPageTimes, block, time);
  }
}

void PendingLayout::InheritFromPreviousOperation(PendingLayout& fresh) const {
  fresh.rootPointer = rootPointer;
  // Only the shared pointers are copied, so both operations see later changes. The added
  // descriptors are left out, which keeps the ReleaseCommitted of `fresh` from erasing keys it did
  // not add.
  fresh.storedBase = storedBase;
  fresh.pendingDescriptors = pendingDescriptors;
}

MemRange ReadPhysicalObject(const ObjectLayout::Pointer& pointer, MutableBuffer* buffer,
                            Layout::ManagerContext* context, ObjectStoreRetryStrategy retry) {
  GetObjectOptions options;
  options.retryStrategy = retry;
  options.cacheOnly = false;
  options.servedByCache = nullptr;
  options.cacheHit = nullptr;
  return context->objectStore->GetObject(context->bucketName, MakeObjectName(pointer.physId, context->objectPrefix),
                                         buffer, 0, options);
}

}  // namespace BlockStore
