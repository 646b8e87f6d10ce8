#include "MetaStore/MetaStore/StageFetchIterator.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "MetaStore/Common/VersionState.h"

namespace VersionSpace {

namespace {

// Index numbers above this one belong to the store's own indices.
constexpr uint8_t kLastApplicationIndex = 20;

}  // namespace

bool FetchFilter::operator()(StageIterator* iterator) const {
  if (iterator->GetKey().GetIndexId() > kLastApplicationIndex) {
    return true;
  }
  const ConstBoxedValue value = iterator->GetValue();
  const std::optional<uint8_t> state = GetVersionState(value);
  if (!state || *state == 0) {
    return true;
  }
  return GetSTimeOrZero(value) > since_;
}

StageFetchIterator::StageFetchIterator(std::unique_ptr<StageIterator> wrapped, const Version& since)
    : FilteredIterator<StageIterator>(std::move(wrapped), FetchFilter(since)) {}

}  // namespace VersionSpace
