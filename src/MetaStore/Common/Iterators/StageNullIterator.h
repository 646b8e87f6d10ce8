// The stage iterator over nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "MetaStore/Common/Iterators/StageIterator.h"

/// Never valid; moving does nothing; reading throws InvalidStateException
/// "The current state is not valid for this operation.". Its tag is 0.
class StageNullIterator final : public StageBidirectionalIterator {
 public:
  static std::unique_ptr<StageIterator> CreateForward();
  static std::unique_ptr<StageReverseIterator> CreateReverse();
  static std::unique_ptr<StageBidirectionalIterator> CreateBidirectional();

  bool IsValid() override { return false; }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstBoxedKey GetKey() const override;
  ConstBoxedValue GetValue() const override;
  void MoveFirst() override {}
  void MoveNext() override {}
  void MoveLast() override {}
  void MovePrev() override {}
  uint64_t GetCount() override { return 0; }
  uint32_t GetTag() override { return 0; }
  void SetMarked(bool) override {}
};
