// The entries of one fetched range, read straight out of the hub's answer.
#pragma once

#include <cstdint>
#include <memory>

#include "MetaStore/Common/Iterators/StageIterator.h"

class KeyRangeDataMsg;
class ResponseMessage;

/// Walks the `entries` of a KeyRangeDataMsg inside an answer without copying
/// them. Every iterator made from one answer shares it, so the answer lives
/// as long as the last of them (also on another actor than the proxy: the
/// sharing count is atomic). The keys and values handed out view the
/// answer's bytes. One user at a time.
class MetaStoreProxyIterator : public StageBidirectionalIterator {
 public:
  /// `data` lies inside `response`.
  MetaStoreProxyIterator(std::shared_ptr<const ResponseMessage> response, const KeyRangeDataMsg& data);
  ~MetaStoreProxyIterator() override;

  bool IsValid() override;
  /// True when the answer narrowed the range.
  bool HasMore() override;
  bool IsOffline() override { return false; }
  /// Only while IsValid; a malformed key or value comes out bad.
  ConstBoxedKey GetKey() const override;
  /// Empty bytes read as a deletion.
  ConstBoxedValue GetValue() const override;
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override;
  void MoveLast() override;
  void MovePrev() override;
  uint64_t GetCount() override;
  uint32_t GetTag() override { return kNoIteratorTag; }
  void SetMarked(bool /*marked*/) override {}

 private:
  std::shared_ptr<const ResponseMessage> response_;
  const KeyRangeDataMsg* data_;
  int32_t position_ = 0;
};
