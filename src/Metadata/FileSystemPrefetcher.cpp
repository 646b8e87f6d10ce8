/*
 * Guesses that a client listing one directory will soon list its neighbours, and turns one listing
 * fetch into a batched request for theirs. PrepareRequest steps from the fetched directory to its
 * parent link, then over the parent's children, and hands the uncached ranges to the context.
 * Every lookup uses the triggering query's snapshot, so the ranges belong to the same view as the
 * fetch. Any step that finds nothing ends the work quietly.
 */
#include "Metadata/FileSystemPrefetcher.h"

#include <optional>
#include <utility>

#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace {

/// The Version element at the index of a record key, when there is one.
std::optional<FileId> IdAt(const ConstTuple& key, uint64_t index) {
  // The index counts from zero, so a key of 3 elements has nothing at index 3 and gives nullopt.
  if (!key.IsValid() || key.Size() <= index) {
    return std::nullopt;
  }
  const TupleElement element = KvElementAt(key, index);
  if (element.GetType() != TupleElementType::Version) {
    return std::nullopt;
  }
  return FileId(element.GetVersion());
}

KeyRangeQuery RangeQuery(const MutableBufferPair& range, uint32_t snapshotId) {
  return KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), snapshotId);
}

}  // namespace

FileSystemPrefetcher::FileSystemPrefetcher(const FileSystemPrefetcherLimits& limits,
                                           std::shared_ptr<const NodeKvHelper> nodeKvHelper)
    : limits_(limits), nodeKvHelper_(std::move(nodeKvHelper)) {}

FileSystemPrefetcher::~FileSystemPrefetcher() = default;

void FileSystemPrefetcher::PrepareRequest(const KeyRangeQuery& query) {
  CachePrefetcherContext* context = GetContext();
  // The limit is tested below only after a range has been added, so a limit of 0 has to be caught
  // here or one range could still go out.
  if (limits_.maxSiblings == 0 || context == nullptr) {
    return;
  }
  // The begin key of a directory's listing: (2, directory, 40, "__min__").
  const ConstTuple trigger(query.start.GetRange());
  if (!KvKeyIsKind40(trigger)) {
    return;
  }
  const std::optional<FileId> directory = IdAt(trigger, 1);
  if (!directory || directory->IsRoot()) {
    return;
  }
  const uint32_t snapshot = query.snapshotId;

  const auto parents = context->GetIterator(RangeQuery(nodeKvHelper_->MakeParentLinkRange(*directory), snapshot));
  if (!parents || !parents->IsValid()) {
    return;
  }
  // In a parent-link key the parent's id is the element at index 3, after the child's own id at
  // index 1.
  const std::optional<FileId> parent = IdAt(parents->GetKey(), 3);
  if (!parent) {
    return;
  }

  std::vector<TupleRange> ranges;
  for (auto siblings = context->GetIterator(RangeQuery(nodeKvHelper_->MakeChildrenRange(*parent), snapshot));
       siblings && siblings->IsValid(); siblings->MoveNext()) {
    FsEntry::Type type = FsEntry::Type::None;
    LinkId sibling;
    try {
      nodeKvHelper_->Fwd().ParseValue(siblings->GetValue(), KvValueOutputs{.linkId = &sibling, .type = &type});
    } catch (const KeyValueParseException&) {
      continue;
    }
    if (type != FsEntry::Type::Dir || sibling == *directory) {
      continue;
    }
    const MutableBufferPair children = nodeKvHelper_->MakeChildrenRange(sibling);
    TupleRange range(children.first.GetRange(), children.second.GetRange());
    if (context->IsRangeCached(range, snapshot) == 0) {
      // The range views `children`: it needs bytes of its own.
      ranges.emplace_back(std::move(range));
    }
    // Counts collected ranges, not siblings visited. With a limit of 2 and siblings A (cached), B,
    // C and D, the request holds B and C, and D is not looked at.
    if (ranges.size() >= limits_.maxSiblings) {
      break;
    }
  }
  if (!ranges.empty()) {
    context->Prefetch(ranges, snapshot, PrefetchContext());
  }
}

std::vector<std::unique_ptr<CachePrefetcher>> CreateFileSystemPrefetchers(
    std::shared_ptr<const NodeKvHelper> nodeKvHelper, const FileSystemPrefetcherLimits& limits) {
  std::vector<std::unique_ptr<CachePrefetcher>> prefetchers;
  prefetchers.push_back(std::make_unique<FileSystemPrefetcher>(limits, std::move(nodeKvHelper)));
  return prefetchers;
}
