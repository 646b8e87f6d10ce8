// Limits on how many entries and bytes an iterator delivers.
#pragma once

#include <cstdint>
#include <utility>

class BoxedKeyValue;

/// Decides, entry by entry, whether an iterator may still take one.
class IteratorLimiterBase {
 public:
  virtual ~IteratorLimiterBase() = default;
  /// Whether the entry may be taken; a taken entry is counted.
  virtual bool Admit(const BoxedKeyValue& entry) = 0;
  /// Bytes (key plus value) counted so far.
  virtual uint64_t GetSize() = 0;
  /// Entries counted so far.
  virtual uint64_t GetCount() = 0;
};

/// A count and a byte limit. At least two entries always pass, so that a
/// limited read still makes progress past its cursor; after that the first
/// entry offered once either limit is met or passed is refused (the last
/// entry taken may carry the bytes over the limit).
class IteratorLimiter : public IteratorLimiterBase {
 public:
  /// (maxCount, maxBytes).
  using Limits = std::pair<uint64_t, uint64_t>;

  explicit IteratorLimiter(const Limits& limits) noexcept : maxCount_(limits.first), maxBytes_(limits.second) {}

  bool IsLimitReached() const noexcept;
  /// Counts the entry, whatever the limits.
  void Account(const BoxedKeyValue& entry);

  bool Admit(const BoxedKeyValue& entry) override;
  uint64_t GetSize() override { return totalBytes_; }
  uint64_t GetCount() override { return count_; }

 private:
  uint64_t maxCount_;
  uint64_t maxBytes_;
  uint64_t count_ = 0;
  uint64_t totalBytes_ = 0;
};
