// Sibling prefetching of the client's metadata cache: when the cache fetches
// the entries of a directory from the hub, the prefetcher asks it, in one
// request, for the entry ranges of that directory's sibling directories (the
// other sub-directories of its parent) that it does not hold yet, up to the
// configured number. It reads only what the cache holds and writes nothing.
#pragma once

#include <memory>
#include <vector>

#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Interface/CachePrefetcher.h"
#include "Metadata/FileSystemPrefetcherConfig.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

/// Called on the metadata-store actor's turn; no lock and no mutable state of
/// its own. The cache owns it and sets its context.
class FileSystemPrefetcher final : public CachePrefetcher {
 public:
  FileSystemPrefetcher(const FileSystemPrefetcherLimits& limits, std::shared_ptr<const NodeKvHelper> nodeKvHelper);
  ~FileSystemPrefetcher() override;

  /// A fetch whose range begins at a directory-entry key (2, directory, 40,
  /// ...) of a directory other than the root: the directory's parent is the
  /// first parent link the cache holds; every sub-directory of the parent but
  /// this one whose entries the cache does not hold gives a range, in key
  /// order, up to the limit; the ranges go to the cache in one request.
  /// Children are keyed by their directory's LinkId, so both the fetched
  /// directory and its siblings are named by their LinkIds. A sibling record
  /// that does not decode is passed over: another client's bad record must
  /// not fail the fetch that triggered the prefetch.
  void PrepareRequest(const KeyRangeQuery& query) override;

 private:
  const FileSystemPrefetcherLimits limits_;
  // The kelsum's node helper, shared with the file-system actor: the keys
  // and the forward part that reads the directory-entry values.
  const std::shared_ptr<const NodeKvHelper> nodeKvHelper_;
};

/// The prefetchers of a kelsum: exactly one FileSystemPrefetcher.
std::vector<std::unique_ptr<CachePrefetcher>> CreateFileSystemPrefetchers(
    std::shared_ptr<const NodeKvHelper> nodeKvHelper, const FileSystemPrefetcherLimits& limits);
