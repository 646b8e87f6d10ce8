// The iterator of a fetch: what a peer that last saw a given version needs
// of a stored range. Live entries and the entries of the store's own indices
// always pass; deletion markers pass only when they are newer than that
// version, since older ones the peer already knows.
#pragma once

#include <memory>

#include "Common/BasicTypes/Version.h"
#include "MetaStore/MetaStore/FilteredIterator.h"

namespace VersionSpace {

/// The fetch predicate over the since version F: accepts an entry whose
/// key's index number is above 20, or whose value's deletion state is 0 or
/// not set, or whose sTime (the nil version when absent) orders after F in
/// the version order (node first, then counter).
class FetchFilter {
 public:
  explicit FetchFilter(const Version& since) noexcept : since_(since) {}
  bool operator()(StageIterator* iterator) const;

 private:
  Version since_;
};

/// A filtered stage iterator with the fetch predicate; positioned on its
/// first accepted entry at construction.
class StageFetchIterator final : public FilteredIterator<StageIterator> {
 public:
  StageFetchIterator(std::unique_ptr<StageIterator> wrapped, const Version& since);
};

}  // namespace VersionSpace
