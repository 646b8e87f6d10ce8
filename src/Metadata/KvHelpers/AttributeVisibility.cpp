#include "Metadata/KvHelpers/AttributeVisibility.h"

bool AttributeVisibilityMatches(AttributeVisibility stored, uint32_t nodeIndex, AttributeVisibility systemClass) {
  switch (stored) {
    case -1:
      return true;
    case -2:
      return systemClass == -4 || systemClass == -5;
    case -3:
    case -4:
    case -5:
      return systemClass == stored;
    default:
      return static_cast<uint32_t>(stored) == nodeIndex;
  }
}

AttributeVisibility DefaultAttributeVisibility(const std::string& name) {
  if (name.rfind("com.apple.", 0) == 0) {
    return -5;
  }
  if (name.rfind("user.", 0) == 0) {
    return -2;
  }
  return -1;
}
