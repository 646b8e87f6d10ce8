// Objects written at kelsum format 7 in object layout 2 encode their data
// pointers' versions in a form later readers do not expect, so their
// descriptors fail to parse after the kelsum migrated. Healing reads such an
// object again as a format-7 object, checks it, writes it back under the
// same name in the current layout and caches its descriptors; pointers to
// it stay valid because descriptor region and data keep their offsets.
#pragma once

#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "ObjectLayout/Descriptor.h"
#include "ObjectLayout/ObjectSerializer.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace BlockStore {

/// The strategy that heals layout-2 objects of kelsum format 7 into layout 3.
HealingStrategy CreateObjectLayoutV2ToV3Upgrader();

/// The steps of that strategy, inside one log-store operation; the layout
/// reader runs them through ApplyHealingStrategy when a descriptor does not
/// parse. They answer results instead of throwing.
class LayoutHealHelper {
 public:
  static HealingData PrepareV2ToV3Healing(const ObjectLayout::Pointer& pointer, Layout::ManagerContext* context,
                                          ObjectStoreRetryStrategy retry);
  static HealingResult HealV2ToV3(const ObjectLayout::Pointer& pointer, Layout::ManagerContext* context,
                                  const HealingData& data, ObjectStoreRetryStrategy retry);
  /// The wanted descriptor after the bounds, emptiness and consistency
  /// checks; a failure with the check's brief message otherwise.
  static HealingResult ExtractHealedDescriptor(const ObjectLayout::Pointer& pointer,
                                               const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                               Layout::ManagerContext* context);
  /// Writes the object back in the current layout with retry strategy 0;
  /// false (and a warning) when that fails.
  static bool WriteHealedObject(const ObjectLayout::Pointer& pointer,
                                const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors, MemRange data,
                                Layout::ManagerContext* context);
};

}  // namespace BlockStore
