#include "Common/Kelsum/HubVersionRecord.h"

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Tuple/TupleElementIterator.h"

namespace ExecutableVersion {

Tuple SemVerToTuple(const SemVer& version) {
  const TupleElement major(version.Major());
  const TupleElement minor(version.Minor());
  const TupleElement build(version.Build());
  Tuple tuple;
  tuple.Reserve(major.GetSerializedSize() + minor.GetSerializedSize() + build.GetSerializedSize());
  tuple.Append(major).Append(minor).Append(build);
  return tuple;
}

SemVer SemVerFromTuple(const ConstTuple& tuple) {
  // The tuple comes from the hub: its bytes are checked before they are walked.
  if (!tuple.IsValid()) {
    return UnknownSemVer;
  }
  TupleElementIterator it(tuple);
  const auto major = static_cast<uint8_t>(it.Get().ScalarAsUint64());
  it.Next();
  const auto minor = static_cast<uint8_t>(it.Get().ScalarAsUint64());
  it.Next();
  const auto build = static_cast<uint32_t>(it.Get().ScalarAsUint64());
  return SemVer(major, minor, build);
}

}  // namespace ExecutableVersion

ServerVersionInfo::ServerVersionInfo(KelsumVersion kelsumVersion, const ExecutableVersion::SemVer& executable)
    : keyStackVersion(MakeKeyStackVersion(kelsumVersion)), executableVersion(executable) {}

Tuple ServerVersionInfo::ToTuple() const {
  const Tuple semver = ExecutableVersion::SemVerToTuple(executableVersion);
  const TupleElement nested{ConstTuple(semver)};
  const TupleElement keyStack(static_cast<uint32_t>(keyStackVersion));
  Tuple tuple;
  tuple.Reserve(nested.GetSerializedSize() + keyStack.GetSerializedSize());
  tuple.Append(nested).Append(keyStack);
  return tuple;
}

ServerVersionInfo ServerVersionInfo::FromTuple(const ConstTuple& tuple) {
  // Validity covers the nested SemVer tuple too.
  if (!tuple.IsValid()) {
    return ServerVersionInfo();
  }
  TupleElementIterator it(tuple);
  const ExecutableVersion::SemVer executable = ExecutableVersion::SemVerFromTuple(ConstTuple(it.Get()));
  it.Next();
  const auto keyStack = static_cast<KeyStackVersion>(it.Get().ScalarAsUint64() & 0xFFFF);
  return ServerVersionInfo(keyStack, executable);
}
