#include "MetaStore/MetaStoreService/MetaStoreProxyIterator.h"

#include <utility>

#include "MetaStoreMessages.pb.h"
#include "Service/ServiceBase/ServiceMessages.h"

MetaStoreProxyIterator::MetaStoreProxyIterator(std::shared_ptr<const ResponseMessage> response,
                                               const KeyRangeDataMsg& data)
    : response_(std::move(response)), data_(&data) {}

MetaStoreProxyIterator::~MetaStoreProxyIterator() = default;

bool MetaStoreProxyIterator::IsValid() { return position_ >= 0 && position_ < data_->entries_size(); }

bool MetaStoreProxyIterator::HasMore() { return data_->has_narrowed_range(); }

ConstBoxedKey MetaStoreProxyIterator::GetKey() const {
  const std::string& bytes = data_->entries(position_).key();
  return ConstBoxedKey::Parse(ConstTuple(bytes.data(), bytes.size()));
}

ConstBoxedValue MetaStoreProxyIterator::GetValue() const {
  const std::string& bytes = data_->entries(position_).value();
  return ConstBoxedValue::Parse(ConstTuple(bytes.data(), bytes.size()));
}

void MetaStoreProxyIterator::MoveNext() {
  if (IsValid()) {
    ++position_;
  }
}

void MetaStoreProxyIterator::MoveLast() { position_ = data_->entries_size() - 1; }

void MetaStoreProxyIterator::MovePrev() {
  if (IsValid()) {
    --position_;
  }
}

uint64_t MetaStoreProxyIterator::GetCount() { return static_cast<uint64_t>(data_->entries_size()); }
