#include "Metadata/Helpers/SetAttribute.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

void SetAttributeHelper::Interface::Validate() const {
  if (helper == nullptr || writer == nullptr) {
    ORVIK_THROW(InvalidConfigException("Invalid configuration."));
  }
}

SetAttributeHelper::SetAttributeHelper(const LinkId& link, const FileId& entry, std::string name,
                                       AttributeVisibility visibility, uint32_t flags, uint64_t position,
                                       std::optional<std::string> hint, Interface interface)
    : link_(link),
      entry_(entry),
      name_(std::move(name)),
      visibility_(visibility),
      flags_(flags),
      position_(position),
      hint_(std::move(hint)),
      interface_(interface),
      merge_((flags & kAttrSetMerge) != 0) {
  interface_.Validate();
}

Tuple SetAttributeHelper::MakeKey(AttributeVisibility visibility) const {
  return interface_.helper->MakeKey(entry_, name_, visibility);
}

bool SetAttributeHelper::UseDataStream(uint64_t totalSize, const AttributeValue& existing) const {
  if (std::holds_alternative<FileId>(existing)) {
    return true;
  }
  if (std::get<MutableBuffer>(existing).Size() != 0) {
    return false;
  }
  return interface_.writer->ShouldUseDataStream(name_, totalSize);
}

MutableBuffer SetAttributeHelper::Merge(MemRange bytes, const MutableBuffer& existing) const {
  const uint64_t end = position_ + bytes.Size();
  MutableBuffer merged;
  if (merge_) {
    merged = existing;
    if (merged.Size() < position_) {
      merged.Fill(0, merged.Size(), position_ - merged.Size());
    }
    if (merged.Size() < end) {
      merged.SetBufferSize(end);
    }
  } else {
    merged.SetBufferSize(end);
    if (position_ != 0) {
      merged.Fill(0, 0, position_);
    }
  }
  if (bytes.Size() != 0) {
    merged.Copy(bytes, position_);
  }
  return merged;
}

Tuple SetAttributeHelper::MakeValue(MemRange bytes, const AttributeValue& existing) const {
  if (bytes.Size() > UINT64_MAX - position_) {
    ORVIK_THROW(InvalidArgumentException("Attribute position and size exceed the largest value"), position_,
                bytes.Size());
  }
  const uint64_t totalSize = position_ + bytes.Size();
  if (!UseDataStream(totalSize, existing)) {
    return interface_.helper->MakeInlineValue(*this, Merge(bytes, std::get<MutableBuffer>(existing)).GetRange());
  }
  FileId stream;
  if (const auto* held = std::get_if<FileId>(&existing)) {
    stream = *held;
  }
  interface_.writer->Write(DataStreamWriteRequest{name_, bytes, position_, merge_, entry_, hint_}, stream);
  return interface_.helper->MakeStreamValue(stream);
}

void ReadValue(DataStreamReaderBase& reader, uint32_t flags, uint64_t position, AttributeValue&& value,
               MutableBuffer* out) {
  const bool bounded = (flags & kAttrReadBounded) != 0;
  if (const auto* stream = std::get_if<FileId>(&value)) {
    reader.Read(DataStreamReadRequest{*stream, position, bounded}, out);
    return;
  }
  MutableBuffer& bytes = std::get<MutableBuffer>(value);
  if (position == 0 && !bounded) {
    *out = std::move(bytes);
    return;
  }
  if (position >= bytes.Size()) {
    out->Reset();
    return;
  }
  uint64_t count = bytes.Size() - position;
  if (bounded && out->Size() < count) {
    count = out->Size();
  }
  if (out->Size() < count) {
    out->SetBufferSize(count);
  }
  if (count != 0) {
    out->Copy(MemRange(bytes.Data() + position, count), 0);
  }
}
