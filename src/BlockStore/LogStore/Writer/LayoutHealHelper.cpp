/*
 * Recovers the descriptors of an older-layout object in two phases tied together by a
 * HealingStrategy. The prepare phase reads the descriptor region, parses it and then loads the
 * data region, handing both on in a HealingData. The heal phase works from that HealingData: it
 * checks the wanted descriptor, rewrites the object, caches the descriptors and answers the one
 * asked for. The validators report a bad layout by throwing, and the LayoutHealHelper methods
 * catch every std::exception and turn it into a result, so a new check can simply throw.
 */
#include "BlockStore/LogStore/Writer/LayoutHealHelper.h"

#include <string>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "BlockStore/LogStore/Helpers/LayoutReadHelper.h"
#include "BlockStore/LogStore/ObjectName.h"
#include "BlockStore/LogStore/Writer/LayoutCommonHelper.h"
#include "BlockStore/LogStore/Writer/LayoutWriteHelper.h"

namespace BlockStore {

namespace {

using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

// The answer for each path that leaves healing undone; only the full path through
// PrepareV2ToV3Healing sets applicable.
HealingData NotApplicable() { return HealingData{}; }

std::string BriefMessage(const std::exception& error) { return GetExceptionMessage(error); }

// Offsets count from the start of the object, and only bytes from dataOffset on are carried into
// the healed object. With dataOffset 4096, a pointer at 4000 throws and one at 4096 passes.
void ValidateBlockPointersOffset(const Pointer& pointer,
                                 const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                 uint64_t dataOffset) {
  for (const Descriptor& descriptor : descriptors) {
    for (const Pointer& inner : descriptor.Pointers()) {
      // Pointers into other physical objects are skipped, since their offsets have nothing to do
      // with this object's dataOffset.
      if (inner.type == Pointer::Data && inner.physId == pointer.physId && inner.data.offset < dataOffset) {
        ORVIK_THROW(BrokenLayoutException("Block pointer offset is invalid"), "offset=", inner.data.offset,
                    "dataBlocksOffset=", dataOffset);
      }
    }
  }
}

void ValidateDescriptorBounds(const Pointer& pointer,
                              const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                              const Layout::ManagerContext* context) {
  // Indexes are zero-based: with 3 descriptors, index 2 passes and index 3 throws.
  if (pointer.descr.index >= descriptors.size()) {
    ORVIK_THROW(BrokenLayoutException("Descriptor index out of bounds"), "opId=", context->opId,
                "physId=", boost::uuids::to_string(pointer.physId), "index=", pointer.descr.index,
                "size=", static_cast<uint64_t>(descriptors.size()));
  }
}

void ValidateDescriptorNotEmpty(const Pointer& pointer,
                                const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                const Layout::ManagerContext* context) {
  if (descriptors[pointer.descr.index].IsEmpty()) {
    ORVIK_THROW(BrokenLayoutException("Healed descriptor is empty"), "opId=", context->opId,
                "physId=", boost::uuids::to_string(pointer.physId), "index=", pointer.descr.index);
  }
}

void ValidatePhysicalObjectConsistency(const Pointer& pointer,
                                       const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                       const Layout::ManagerContext* context) {
  // Zero means consistent; any other result goes into the exception as checkResult.
  const int result = LayoutCommonHelper::CheckPhysicalObjectConsistency(pointer, descriptors);
  if (result != 0) {
    ORVIK_THROW(BrokenLayoutException("Physical object consistency check failed"), "opId=", context->opId,
                "physId=", boost::uuids::to_string(pointer.physId), "index=", pointer.descr.index,
                "checkResult=", result);
  }
}

HealingResult Success(const Descriptor& descriptor) {
  HealingResult result;
  result.success = true;
  result.descriptor = descriptor;
  return result;
}

HealingResult Failure(std::string error) { return HealingResult(std::move(error)); }

}  // namespace

HealingStrategy CreateObjectLayoutV2ToV3Upgrader() {
  return HealingStrategy{"ObjectLayoutV2ToV3Upgrade", &LayoutHealHelper::PrepareV2ToV3Healing,
                         &LayoutHealHelper::HealV2ToV3, KelsumVersion::V7};
}

HealingData LayoutHealHelper::PrepareV2ToV3Healing(const Pointer& pointer, Layout::ManagerContext* context,
                                                   ObjectStoreRetryStrategy retry) {
  try {
    // Sized by the pointer's headerSize, so this first read is meant for the header and
    // descriptors; the data is fetched separately below, once the header has told where it starts.
    MutableBuffer head(pointer.descr.headerSize);
    const MemRange range = ReadPhysicalObject(pointer, &head, context, retry);
    if (range.Size() == 0) {
      return NotApplicable();
    }
    ObjectLayout::ObjectSerializer::ObjectHeader header;
    ObjectLayout::ObjectSerializer::Deserialize(range, &header, 0);
    // The object is already in layout 3, so nothing needs rewriting. Its descriptors are parsed
    // with the current context and cached, yet the answer is still not applicable, which keeps the
    // heal phase from running on it.
    if (header.version == static_cast<uint32_t>(ObjectLayoutVersion::V3)) {
      const ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors = LayoutReadHelper::DeserializeDescriptors(
          ObjectLayout::SerializationContext::CreateCurrent(), range, header);
      LayoutReadHelper::CacheDescriptors(pointer.physId, descriptors, context);
      return NotApplicable();
    }
    if (header.version != static_cast<uint32_t>(ObjectLayoutVersion::V2)) {
      return NotApplicable();
    }
    HealingData data;
    // The format-7 context is what tells the deserializer how this object's pointers are encoded;
    // the current context is used only for layout 3 above.
    data.descriptors = LayoutReadHelper::DeserializeDescriptors(
        ObjectLayout::SerializationContext(KelsumVersion::V7), range, header);
    // Zero means there is no data to carry over, so the offset check and the second read are
    // skipped and dataBlocks stays as constructed.
    const uint64_t size = LayoutCommonHelper::GetDataSize(data.descriptors, pointer.physId, header.dataOffset);
    if (size != 0) {
      // Runs before the read, so a bad offset costs no data transfer; its exception ends in the
      // catch below as not applicable.
      ValidateBlockPointersOffset(pointer, data.descriptors, header.dataOffset);
      data.dataBlocks.SetBufferSize(size);
      GetObjectOptions options;
      options.retryStrategy = retry;
      const MemRange read =
          context->objectStore->GetObject(context->bucketName, MakeObjectName(pointer.physId, context->objectPrefix),
                                          &data.dataBlocks, header.dataOffset, options);
      // A short read would put bytes into the healed object that were never
      // part of the old one.
      if (read.Size() != size) {
        return NotApplicable();
      }
    }
    data.applicable = true;
    return data;
  } catch (const std::exception&) {
    // Read, parse and validation errors all end here without a log line, so the caller sees the
    // same answer as for an object of another layout version.
    return NotApplicable();
  }
}

// The caller's retry strategy is deliberately unnamed and unused, as WriteHealedObject picks its
// own.
HealingResult LayoutHealHelper::HealV2ToV3(const Pointer& pointer, Layout::ManagerContext* context,
                                           const HealingData& data, ObjectStoreRetryStrategy /*retry*/) {
  try {
    // Must come before the write and the caching: a descriptor list that fails the checks is then
    // neither stored nor cached.
    HealingResult extracted = ExtractHealedDescriptor(pointer, data.descriptors, context);
    if (!extracted.success) {
      return extracted;
    }
    // A failed write is only logged. The descriptors have already passed their checks, so they are
    // still cached and the caller still gets its descriptor.
    if (!WriteHealedObject(pointer, data.descriptors, data.dataBlocks.GetRange(), context)) {
      ORVIK_LOG_WARNING(*context->logger, "[" << context->opId << "] Healing cloud write failed, physId="
                                              << boost::uuids::to_string(pointer.physId));
    }
    // The whole list is cached under the object's id, not just the wanted entry.
    LayoutReadHelper::CacheDescriptors(pointer.physId, data.descriptors, context);
    ORVIK_LOG_DEBUG(*context->logger, "[" << context->opId << "] Descriptor healed V2->V3, physId="
                                          << boost::uuids::to_string(pointer.physId));
    // The index was bounds-checked by ExtractHealedDescriptor above.
    return Success(data.descriptors[pointer.descr.index]);
  } catch (const std::exception& error) {
    return Failure("Healing upload failed: " + BriefMessage(error));
  }
}

HealingResult LayoutHealHelper::ExtractHealedDescriptor(
    const Pointer& pointer, const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
    Layout::ManagerContext* context) {
  // Gives an empty list its own message; the bounds check would otherwise report it as an index
  // out of bounds, since 0 >= 0.
  if (descriptors.empty()) {
    return Failure("Descriptors are empty");
  }
  try {
    // The order matters: the emptiness check indexes the list without looking at its size, so the
    // bounds check has to run first.
    ValidateDescriptorBounds(pointer, descriptors, context);
    ValidateDescriptorNotEmpty(pointer, descriptors, context);
    ValidatePhysicalObjectConsistency(pointer, descriptors, context);
    return Success(descriptors[pointer.descr.index]);
  } catch (const std::exception& error) {
    return Failure(BriefMessage(error));
  }
}

bool LayoutHealHelper::WriteHealedObject(const Pointer& pointer,
                                         const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                         MemRange data, Layout::ManagerContext* context) {
  try {
    // Size and contents are both computed from the same descriptors and data, so the two calls
    // must keep receiving the same arguments.
    MutableBuffer buffer(LayoutWriteHelper::GetObjectSize(descriptors, data));
    LayoutWriteHelper::SerializeObjectWithData(descriptors, data, &buffer);
    LayoutWriteHelper::WriteObject(pointer.physId, buffer.GetRange(), context, ObjectStoreRetryStrategy::NoRetry);
    return true;
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(*context->logger, "[" << context->opId << "] Object cloud write failed, physId="
                                            << boost::uuids::to_string(pointer.physId)
                                            << ", error=" << BriefMessage(error));
    return false;
  }
}

}  // namespace BlockStore
