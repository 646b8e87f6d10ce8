#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"

namespace BlockStore {

const PrefetcherSettings& PrefetcherSettings::Default() {
  static const PrefetcherSettings defaults;
  return defaults;
}

PrefetchUsageStats& PrefetchUsageStats::operator+=(const PrefetchUsageStats& other) {
  productiveBlocks += other.productiveBlocks;
  productiveBytes += other.productiveBytes;
  unproductiveBlocks += other.unproductiveBlocks;
  unproductiveBytes += other.unproductiveBytes;
  totalBytes += other.totalBytes;
  totalBlocks += other.totalBlocks;
  return *this;
}

}  // namespace BlockStore
