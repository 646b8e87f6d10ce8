// The fetch request builders of the file system: the client's metadata cache
// hands them the key ranges it is about to fetch from the hub, and they turn
// fetches of directory listings and of an entry's parent into one call of a
// stored procedure that the hub's store answers with the records asked for
// and the related ones (sub-directories, the parent's listing and chain).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "MetaStore/Interface/MetaStoreCacheControl.h"

class NodeKvHelper;

/// The budgets of one directories request: the most directories listed (the
/// requested ones included) and the most entries handled.
struct FileSystemRequestLimits {
  uint32_t maxDirs = 100;
  uint32_t maxNodes = 1000;
};

/// Builders keep only what they capture at creation (the shared node helper,
/// the directories builder a copy of the limits) and never touch a store, so
/// copies may be called from any thread.
namespace FileSystemRequestBuilders {

using RequestBuilder = MetaStoreCacheControl::RequestBuilder;

/// Ranges that all begin with a directory-entry key become "GetDirRecursive"
/// (one range) or "GetDirsRecursive" (several, the directories in the order
/// of the ranges, repeats kept) with (snapshot, directory or nested list,
/// maxNodes, maxDirs); anything else is declined.
RequestBuilder GetDirsRequestBuilder(const std::shared_ptr<const NodeKvHelper>& helper,
                                     const FileSystemRequestLimits& limits);
/// One range over an entry's parent links or over one node's own records
/// becomes "GetParentDir" with (snapshot, entry, add-chain flag: 1 from
/// kelsum version 6 on); anything else is declined. A range over two
/// entries is logged at error level and declined. The limits are not kept.
RequestBuilder GetParentRequestBuilder(const std::shared_ptr<const NodeKvHelper>& helper,
                                       const FileSystemRequestLimits& limits);
/// The directories builder, then the parent builder.
std::vector<RequestBuilder> GetAll(const std::shared_ptr<const NodeKvHelper>& helper,
                                   const FileSystemRequestLimits& limits);

}  // namespace FileSystemRequestBuilders
