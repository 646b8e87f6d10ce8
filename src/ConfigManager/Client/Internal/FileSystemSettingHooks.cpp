#include "ConfigManager/Client/Internal/FileSystemSettingHooks.h"

#include <string>

#include "ConfigManager/Client/FileSystemSettingNames.h"
#include "ConfigManager/Settings/SettingDefinition.h"

namespace ClientConfigInternal {

using namespace Config;

namespace {

bool IsText(const TupleElement& element) { return element.GetType() == TupleElementType::String; }

}  // namespace

bool IsIoTimeout(const TupleElement& element) {
  return IsUInt32(element) && element.GetUInt32() >= 1 && element.GetUInt32() <= 3600;
}

bool IsAnyText(const TupleElement& element) { return IsText(element); }

bool IsWindowsMountPath(const TupleElement& element) {
  return IsText(element) && element.TextAsString().size() != 1;
}

bool IsDriveLabel(const TupleElement& element) { return IsText(element) && element.TextAsString().size() <= 32; }

bool IsMountPointScheme(const TupleElement& element) {
  if (!IsText(element)) {
    return false;
  }
  const std::string text = element.TextAsString();
  return text == kMountPointSchemeUserHome || text == kMountPointSchemeGenericVolume ||
         text == kMountPointSchemeSystemPath;
}

bool AcceptAny(const TupleElement&) { return true; }

bool IsList(const TupleElement& element) { return element.GetType() == TupleElementType::Tuple; }

bool IsKeyText(const TupleElement& element) { return IsText(element) && element.TextAsString().size() % 32 == 0; }

bool IsMountType(const TupleElement& element) {
  if (!IsText(element)) {
    return false;
  }
  const std::string text = element.TextAsString();
  return text == kMountTypeFuse || text == kMountTypeSmb;
}

}  // namespace ClientConfigInternal
