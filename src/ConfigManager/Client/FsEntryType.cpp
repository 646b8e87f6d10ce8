#include "ConfigManager/Client/FsEntryType.h"

namespace FsEntry {

const char* TypeToString(Type type) {
  switch (type) {
    case Type::File:
      return "File";
    case Type::Dir:
      return "Dir";
    case Type::Link:
      return "Link";
    case Type::DataStream:
      return "DataStream";
    default:
      return "";
  }
}

}  // namespace FsEntry
