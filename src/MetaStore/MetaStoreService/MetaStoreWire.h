// The metadata-store service's messages as the rest of the client sees
// them: Versions in the form the process-wide key-stack version asks for,
// store times, fetched ranges read in place, and conflict reports. The
// protobuf types stay in MetaStoreMessages.pb.h; users of these helpers
// include it in their sources.
//
// Threading: plain functions over messages the caller owns; they read the
// process-wide key-stack version once per Version.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/SyncRecords.h"

class ApplyDataMsg;
class ConflictErrorResponseMsg;
class KeyRangeDataMsg;
class KeyRangeMsg;
class MetaStoreRequestMsg;
class MetaStoreResponseMsg;
class ResponseMessage;
class VersionMsg;

namespace MetaStoreWire {

/// From this key-stack version on Versions travel as VersionMsg.
inline constexpr KeyStackVersion kFirstVersionMsgKeyStack = KeyStackV3;

/// Whether Versions go out as VersionMsg now (else packed).
bool UsesVersionMsg();

/// The packed form: the first eight bytes of the Version's serialised form
/// in the current layout, read as a little-endian number (counter in bits
/// 0..47, node id in bits 48..63 below key-stack version 3).
uint64_t Pack(const Version& version);
/// The eight little-endian bytes of `packed` read as a Version with the
/// widths of the current key-stack version; from version 3 on they are too
/// few and the Version's SerializationException is thrown.
Version Unpack(uint64_t packed);

void Write(const Version& version, VersionMsg* message);
Version Read(const VersionMsg& message);

/// The call's Version of a request, in the current form.
void WriteRequestVersion(const Version& version, MetaStoreRequestMsg* request);
/// The start and current of a store time into an apply body.
void WriteStoreTime(const StoreTime& time, ApplyDataMsg* apply);
/// The service's store time into an answer (for services and test peers).
void WriteStoreTime(const StoreTime& time, MetaStoreResponseMsg* response);

/// The answer's store time: from the two VersionMsg fields when both are
/// present, else from the two packed fields when both are present, else
/// InvalidArgumentException "Unable to deserialize message time.". `extra`
/// is 0.
StageStoreTime ReadStoreTime(const MetaStoreResponseMsg& response);

/// The boxed range of a range message; its bounds are copied.
BoxedRange ReadRange(const KeyRangeMsg& range);
/// Both whole boxed tuples of a range into a range message.
void WriteRange(const BoxedRange& range, KeyRangeMsg* message);

/// A StageKeyRangeData over `data`, which lives inside `response`: the range
/// and narrowed range copied, the pairs read in place by an iterator that
/// shares the response, `cursor` as its tuple.
StageKeyRangeData ReadRangeData(const std::shared_ptr<const ResponseMessage>& response, const KeyRangeDataMsg& data,
                                Tuple cursor);

/// The conflicted pairs of the first transaction of a report; empty when
/// that transaction has no entries. The report must have a transaction.
std::vector<BoxedKeyValue> ReadConflicts(const ConflictErrorResponseMsg& report);

}  // namespace MetaStoreWire
