// fuzz-links: Platform
// Feeds outside bytes as the stored values of the Unix mode and owner
// attributes of an entry, as another node may have written them. Reading
// them, and changing the mode and owner on top of them, must never read past
// the stored bytes; damaged values read as the defaults.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Platform/Unix/UnixFsPlatformHelper.h"
#include "FuzzCheck.h"

namespace {

// The attributes of one entry, by name.
class OneEntryAttributes : public ReservedAttributeStore {
 public:
  bool GetAttribute(const FileId&, const FileId&, const std::string& name, MutableBuffer* value) override {
    const auto found = values_.find(name);
    if (found == values_.end()) {
      return false;
    }
    // Exactly the stored size, so a read past it is caught.
    *value = MutableBuffer(found->second.size());
    if (!found->second.empty()) {
      std::memcpy(value->Data(), found->second.data(), found->second.size());
    }
    return true;
  }
  void SetAttribute(const FileId&, const FileId&, const std::string& name, int32_t, const MemRange& value) override {
    values_[name] = std::string(value.Data(), value.Size());
    Check(ConstTuple(values_[name]).IsValid());
  }
  void RemoveAttribute(const FileId&, const std::string& name) override { values_.erase(name); }
  void Put(const std::string& name, std::string bytes) { values_[name] = std::move(bytes); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const FileId link{};
  const FileId file = FileId::Root();
  OneEntryAttributes store;
  store.Put(UnixFsPlatformHelper::kModeAttribute, bytes);
  store.Put(UnixFsPlatformHelper::kOwnerAttribute, bytes);
  UnixFsPlatformHelper helper(&store);

  UnixEntry entry;
  entry.linkId = link;
  entry.fileId = file;
  entry.type = 1;
  helper.GetUnixPermisssions(&entry);
  helper.SetUnixMode(link, file, 0100600);
  Check(helper.GetUnixMode(link, file, 1) == 0100600);
  helper.SetUnixOwner(link, file, {2000, -1});
  Check(helper.GetUnixOwner(link, file).userId == 2000);
  helper.SetUnixMode(link, file, 0100644);
  helper.SetUnixOwner(link, file, {static_cast<int32_t>(entry.unixUserId), -1});
  helper.GetUnixPermisssions(&entry);
  return 0;
}
