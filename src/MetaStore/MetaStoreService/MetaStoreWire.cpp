#include "MetaStore/MetaStoreService/MetaStoreWire.h"

#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/MetaStoreService/MetaStoreProxyIterator.h"
#include "MetaStoreMessages.pb.h"
#include "Service/ServiceBase/ServiceMessages.h"

namespace MetaStoreWire {

namespace {

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

ConstTuple View(const std::string& bytes) { return ConstTuple(bytes.data(), bytes.size()); }

}  // namespace

bool UsesVersionMsg() {
  return CurrentKeyStackVersion().load(std::memory_order_relaxed) >= kFirstVersionMsgKeyStack;
}

uint64_t Pack(const Version& version) { return version.ToPackedU64(); }

Version Unpack(uint64_t packed) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>((packed >> (8 * i)) & 0xFF);
  }
  return Version::Deserialize(MemRange(bytes, sizeof(bytes)));
}

void Write(const Version& version, VersionMsg* message) {
  message->set_node_id(version.GetNodeId());
  message->set_counter(version.GetCounter());
}

Version Read(const VersionMsg& message) { return Version(message.node_id(), message.counter()); }

void WriteRequestVersion(const Version& version, MetaStoreRequestMsg* request) {
  if (UsesVersionMsg()) {
    Write(version, request->mutable_version());
  } else {
    request->set_version_packed(Pack(version));
  }
}

void WriteStoreTime(const StoreTime& time, ApplyDataMsg* apply) {
  if (UsesVersionMsg()) {
    Write(time.start, apply->mutable_start_time());
  } else {
    apply->set_start_time_packed(Pack(time.start));
  }
  if (UsesVersionMsg()) {
    Write(time.current, apply->mutable_current_time());
  } else {
    apply->set_current_time_packed(Pack(time.current));
  }
}

void WriteStoreTime(const StoreTime& time, MetaStoreResponseMsg* response) {
  if (UsesVersionMsg()) {
    Write(time.start, response->mutable_start_time());
    Write(time.current, response->mutable_current_time());
  } else {
    response->set_start_time_packed(Pack(time.start));
    response->set_current_time_packed(Pack(time.current));
  }
}

StageStoreTime ReadStoreTime(const MetaStoreResponseMsg& response) {
  if (response.has_start_time() && response.has_current_time()) {
    return StageStoreTime(Read(response.start_time()), Read(response.current_time()), 0);
  }
  if (response.has_start_time_packed() && response.has_current_time_packed()) {
    const Version start = Unpack(response.start_time_packed());
    return StageStoreTime(start, Unpack(response.current_time_packed()), 0);
  }
  ORVIK_THROW(InvalidArgumentException("Unable to deserialize message time."));
}

BoxedRange ReadRange(const KeyRangeMsg& range) {
  return BoxedRange(ConstBoxedKey::Parse(View(range.begin_key())), ConstBoxedKey::Parse(View(range.end_key())));
}

void WriteRange(const BoxedRange& range, KeyRangeMsg* message) {
  message->set_begin_key(Bytes(range.GetBegin().GetBoxedTuple()));
  message->set_end_key(Bytes(range.GetEnd().GetBoxedTuple()));
}

StageKeyRangeData ReadRangeData(const std::shared_ptr<const ResponseMessage>& response, const KeyRangeDataMsg& data,
                                Tuple cursor) {
  StageKeyRangeData result(ReadRange(data.range()), std::make_unique<MetaStoreProxyIterator>(response, data),
                           std::move(cursor));
  if (data.has_narrowed_range()) {
    result.SetRange(ReadRange(data.narrowed_range()));
  }
  return result;
}

std::vector<BoxedKeyValue> ReadConflicts(const ConflictErrorResponseMsg& report) {
  std::vector<BoxedKeyValue> conflicts;
  const ConflictedTransactionMsg& first = report.transactions(0);
  conflicts.reserve(static_cast<size_t>(first.entries_size()));
  for (const ServiceBaseProto::KeyValueMsg& entry : first.entries()) {
    conflicts.emplace_back(View(entry.key()), View(entry.value()));
  }
  return conflicts;
}

}  // namespace MetaStoreWire
