// The stored records of external files in the kelsum's metadata store: data
// stores, re-key entries, the index from a data store's id to its name, and
// the schedule of external files. Every key begins with the 8-bit element
// 18 and an 8-bit record kind. The records arrive from other clients
// through the hub, so every reader checks that the bytes form a tuple and
// fails with KeyValueParseException (or the tuple iterator's out-of-range
// error for a missing element) instead of reading past them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/uuid/uuid.hpp>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/ExternalFiles/DataStore.h"
#include "KeyStore/Common/IteratorBase.h"

class TupleKeyStore;

namespace ExternalFileRecords {

inline constexpr uint8_t kPrefix = 18;
inline constexpr uint8_t kDataStoreKind = 1;
inline constexpr uint8_t kRekeyKind = 2;
inline constexpr uint8_t kIdIndexKind = 10;
/// (18, 11, data-store id, file): the single-object files of a generation,
/// written with their base pointers.
inline constexpr uint8_t kLinkedFilesKind = 11;
inline constexpr uint8_t kScheduleKind = 20;

/// (18, 1, name).
Tuple DataStoreKey(const std::string& name);
/// (18, 2, name, id of the replaced generation).
Tuple RekeyKey(const std::string& name, const boost::uuids::uuid& id);
/// (18, 10, id).
Tuple IdIndexKey(const boost::uuids::uuid& id);
/// (18, 20, due time in seconds, file).
Tuple ScheduleKey(int64_t dueSeconds, const FileId& file);

/// (kind, (bucket, region, endpoint, useHttps, useVirtualAddressing,
/// urlExpirationMinutes), (id, accessKeyId, encryptedSecretKey,
/// adminEncryptedSecretKey)). InvalidArgumentException for a valueless
/// variant.
Tuple DataStoreValue(const boost::uuids::uuid& id, const DataStore& store);
/// (0, access key id of the replaced generation).
Tuple PendingRekeyValue(const std::string& accessKeyId);
/// (milliseconds since the Unix epoch, the payload-less element).
Tuple CompletedRekeyValue(int64_t completedAtMs);
/// (name).
Tuple IdIndexValue(const std::string& name);

/// What a data store's secret key is encrypted from, for the hub and for
/// the administrators alike: a tuple of one String element, compact form.
Tuple SecretKeyPlainText(const std::string& secretKey);
/// The secret key of a decrypted plain text in either stored form: element
/// 0 of a tuple of one String element, or the secret's own bytes, which
/// earlier versions of this client encrypted (no S3 secret key reads as such
/// a tuple: its first byte would be a control character).
std::string SecretKeyOfPlainText(const ConstTuple& plainText);

/// Decodes a data-store value. A kind other than 0 fails with
/// NotImplementedException "This operation is not implemented."; a settings
/// tuple of five elements leaves urlExpirationMinutes at 10080.
DataStore ParseDataStoreValue(const ConstTuple& value);
/// The id of a data-store value's credentials.
boost::uuids::uuid IdOfDataStoreValue(const ConstTuple& value);
/// The name (element 2) of a data-store key.
std::string NameOfDataStoreKey(const ConstTuple& key);
/// (id, name) of a re-key key.
std::pair<boost::uuids::uuid, std::string> ParseRekeyKey(const ConstTuple& key);
/// Element 0 of a value as text (the id index's name).
std::string FirstText(const ConstTuple& value);
/// Element 0 of a value as a signed 64-bit number (a re-key entry's time).
int64_t FirstInt64(const ConstTuple& value);

/// The range of every key that begins with (18, kind): closed by "__min__"
/// and "__max__".
MutableBufferPair KindRange(uint8_t kind);
/// The re-key entries of one data store.
MutableBufferPair RekeyRangeOf(const std::string& name);
/// The linked files of one generation of a data store.
MutableBufferPair LinkedFilesRangeOf(const boost::uuids::uuid& id);
/// The schedule entries due up to `dueSeconds`, inclusive.
MutableBufferPair ScheduleRangeUpTo(int64_t dueSeconds);

/// The live entries of the range, in key order; the iterator owns the
/// bounds it reads between.
std::unique_ptr<IteratorBase<ConstTuple>> Scan(const TupleKeyStore& store, MutableBufferPair range);

}  // namespace ExternalFileRecords
