/*
 * Turns the key ranges a client's cache is about to fetch into one stored procedure call, or
 * declines by returning an empty FetchRequest. Each builder is a closure that tests the kind of
 * the range keys, reads the ids out of them through the node helper and packs the arguments in the
 * order in which FileSystemProcArgs reads them. The closures keep no state that changes between
 * calls.
 */
#include "Metadata/FileSystemRequestBuilders.h"

#include <cstring>
#include <string>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/StoredProcNames.h"

namespace FileSystemRequestBuilders {

namespace {

ConstTuple Begin(const TupleRange& range) { return ConstTuple(range.start.GetRange()); }
ConstTuple End(const TupleRange& range) { return ConstTuple(range.end.GetRange()); }

// Sized once from the elements' encoded sizes, then written in place.
Tuple CompactTuple(const std::vector<TupleElement>& elements) {
  // Two passes over the same elements: the first adds up the compact sizes, the second writes with
  // AppendCompact. Both must use the compact form, or the reserved size would not be that of the
  // data.
  uint64_t total = 0;
  for (const TupleElement& element : elements) {
    total += element.GetCompactSerializedSize();
  }
  Tuple tuple;
  tuple.Reserve(total);
  for (const TupleElement& element : elements) {
    tuple.AppendCompact(element);
  }
  return tuple;
}

FetchRequest<TupleRange> Procedure(const char* name, Tuple&& arguments) {
  FetchRequest<TupleRange> request;
  request.procName = name;
  request.procParams = std::move(arguments);
  request.kind = 2;
  return request;
}

}  // namespace

RequestBuilder GetDirsRequestBuilder(const std::shared_ptr<const NodeKvHelper>& helper,
                                     const FileSystemRequestLimits& limits) {
  return [helper, limits](const std::vector<TupleRange>& ranges, uint32_t snapshotId) {
    std::vector<TupleElement> directories;
    for (const TupleRange& range : ranges) {
      const ConstTuple begin = Begin(range);
      // One range of another kind declines the whole batch, even when the ranges before it
      // qualified; no partial request is built.
      if (!KvKeyIsKind40(begin)) {
        return FetchRequest<TupleRange>();
      }
      directories.emplace_back(static_cast<const Version&>(helper->GetNodeId(begin)));
    }
    if (directories.empty()) {
      return FetchRequest<TupleRange>();
    }
    if (directories.size() == 1) {
      return Procedure(StoredProcNames::kGetDirRecursive,
                       CompactTuple({TupleElement(snapshotId), directories.front(), TupleElement(limits.maxNodes),
                                     TupleElement(limits.maxDirs)}));
    }
    // The directories travel as one nested tuple, so the call has four elements whether it names
    // two directories or fifty.
    const Tuple list = CompactTuple(directories);
    return Procedure(StoredProcNames::kGetDirsRecursive,
                     CompactTuple({TupleElement(snapshotId), TupleElement(static_cast<const ConstTuple&>(list)),
                                   TupleElement(limits.maxNodes), TupleElement(limits.maxDirs)}));
  };
}

RequestBuilder GetParentRequestBuilder(const std::shared_ptr<const NodeKvHelper>& helper,
                                       const FileSystemRequestLimits& /*limits*/) {
  return [helper](const std::vector<TupleRange>& ranges, uint32_t snapshotId) {
    if (ranges.size() != 1) {
      return FetchRequest<TupleRange>();
    }
    const ConstTuple begin = Begin(ranges.front());
    const ConstTuple end = End(ranges.front());
    // Either end may show that the range lies in a node's own records; the parent-link kind is
    // looked for at the start only.
    const bool qualifies = KvKeyIsKind30(begin) || helper->IsNodeRecordKey(begin) || helper->IsNodeRecordKey(end);
    if (!qualifies) {
      return FetchRequest<TupleRange>();
    }
    const FileId entry = helper->GetNodeId(begin);
    // The size test stands before GetNodeId(end), so that the id is read only from an end key of
    // at least two elements.
    if (!end.IsValid() || end.Size() < 2 || helper->GetNodeId(end) != entry) {
      ORVIK_LOG_ERROR(LoggingSystem::Instance(),
                      "GetParentDir stored procedure does not support ranges for multiple FS entries");
      return FetchRequest<TupleRange>();
    }
    const uint8_t addChain = GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V6 ? 1 : 0;
    return Procedure(StoredProcNames::kGetParentDir,
                     CompactTuple({TupleElement(snapshotId), TupleElement(static_cast<const Version&>(entry)),
                                   TupleElement(addChain)}));
  };
}

std::vector<RequestBuilder> GetAll(const std::shared_ptr<const NodeKvHelper>& helper,
                                   const FileSystemRequestLimits& limits) {
  return {GetDirsRequestBuilder(helper, limits), GetParentRequestBuilder(helper, limits)};
}

}  // namespace FileSystemRequestBuilders
