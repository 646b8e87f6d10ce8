// fuzz-links: MetadataKvHelpers
// Feeds outside bytes to the decoders of the path records of kelsums below
// V4 (forward, backward and link records, keys and values), which arrive from
// other clients through the hub. The input is the record, read as every key
// and every value. A malformed record may only be refused with
// KeyValueParseException or the tuple iterator's std::out_of_range; nothing
// may crash or read outside the input. What decodes must encode to a record
// that decodes the same.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"
#include "FuzzCheck.h"

namespace {

using V3::PathKvHelper;

template <typename Read>
void Refusable(Read&& read) {
  try {
    read();
  } catch (const KeyValueParseException&) {
  } catch (const std::out_of_range&) {
  }
}

bool Same(const ConstTuple& a, const ConstTuple& b) { return ConstTuple::Compare(a, b, true) == 0; }

void ReadKeys(const ConstTuple& record) {
  const uint8_t kind = PathKvHelper::GetPathKeyType(record);
  Check(kind == 0 || PathKvHelper::IsPathKey(record));
  Refusable([&] {
    FileId parent;
    std::string token;
    PathKvHelper::ParseFwdKey(record, &parent, &token);
    Check(PathKvHelper::IsFwdKey(record));
    FileId again;
    std::string againToken;
    PathKvHelper::ParseFwdKey(PathKvHelper::MakeFwdKey(parent, MemRange(token.data(), token.size())), &again,
                              &againToken);
    Check(again == parent && againToken == token);
  });
  Refusable([&] {
    const FileId id = PathKvHelper::ParseBwdKey(record);
    Check(PathKvHelper::IsBwdKey(record) && Same(PathKvHelper::MakeIdKeyTuple(id), record));
  });
  Refusable([&] {
    const FileId id = PathKvHelper::ParseLinkKey(record);
    Check(kind == PathKvHelper::kLinkKind && Same(PathKvHelper::MakeLinkKey(id), record));
  });
}

void ReadValues(const ConstTuple& record) {
  Refusable([&] {
    const V3::PathFwdFields first = PathKvHelper::ParseFwdValue(record);
    const V3::PathFwdFields second = PathKvHelper::ParseFwdValue(PathKvHelper::MakeFwdValue(first));
    Check(first.iv == second.iv && first.sealedName == second.sealedName && first.id == second.id &&
          first.type == second.type);
  });
  Refusable([&] {
    const V3::PathBwdFields first = PathKvHelper::ParseBwdValue(record);
    const V3::PathBwdFields second = PathKvHelper::ParseBwdValue(PathKvHelper::MakeBwdValue(first));
    Check(first.parent == second.parent && first.iv == second.iv && first.sealedName == second.sealedName &&
          first.sealedKey == second.sealedKey && first.shares == second.shares);
    Check(PathKvHelper::GetBwdParentId(record) == first.parent);
    Check(PathKvHelper::BwdGetSharedTo(record) == first.shares);
    std::vector<boost::uuids::uuid> more = first.shares;
    more.push_back(boost::uuids::uuid{});
    const V3::PathBwdFields updated = PathKvHelper::ParseBwdValue(PathKvHelper::BwdSetSharedTo(record, more));
    Check(updated.parent == first.parent && updated.sealedKey == first.sealedKey && updated.shares == more);
  });
  Refusable([&] {
    std::string iv;
    std::string target;
    PathKvHelper::ParseLinkValue(record, &iv, &target);
    std::string againIv;
    std::string againTarget;
    PathKvHelper::ParseLinkValue(PathKvHelper::MakeLinkValue(iv, target), &againIv, &againTarget);
    Check(againIv == iv && againTarget == target);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data, data + size);
  const ConstTuple record(bytes.data(), bytes.size());
  ReadKeys(record);
  ReadValues(record);
  return 0;
}
