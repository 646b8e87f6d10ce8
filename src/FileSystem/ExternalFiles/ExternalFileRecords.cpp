/*
 * Builds and parses the tuple keys and values under which external-file metadata is stored. Keys
 * begin with a common prefix and a kind, followed by what a lookup narrows by, so that a range
 * over the leading elements finds a whole kind or the records of one name or id. Elements are read
 * back by position, so a builder and its parser must change together. The parsers check that the
 * bytes form a tuple before reading elements, and Scan walks a range with an iterator that owns
 * its bounds. The functions keep no state between calls.
 */
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace ExternalFileRecords {

namespace {

constexpr uint8_t kS3Kind = 0;
constexpr uint32_t kDefaultExpirationMinutes = 10080;

// Takes up elements 0 and 1, so what a caller appends starts at element 2, where the parsers look
// for it.
Tuple Head(uint8_t kind) {
  Tuple key;
  key.AppendCompact(TupleElement(kPrefix)).AppendCompact(TupleElement(kind));
  return key;
}

// Every reader starts here: bytes from another client may be no tuple at all.
void CheckTuple(const ConstTuple& tuple, const char* label) {
  ORVIK_KV_PARSE_CHECK(tuple.IsValid(), label, "!tuple.IsValid()");
}

// The type is checked before the bytes are taken as a tuple, and the inner tuple then gets its own
// check. A caller that keeps the result makes a Tuple of it, as ParseDataStoreValue does with the
// secret keys.
ConstTuple NestedOf(const TupleElement& element, const char* label) {
  ORVIK_KV_PARSE_CHECK(element.GetType() == TupleElementType::Tuple, label, "element is no tuple");
  const ConstTuple nested(element.GetMemRange());
  CheckTuple(nested, label);
  return nested;
}

// Only a key of the expected family and kind is read further.
void CheckKind(const ConstTuple& key, uint8_t kind, const char* label) {
  CheckTuple(key, label);
  ORVIK_KV_PARSE_CHECK(KvNumberOf(KvElementAt(key, 0)) == kPrefix && KvNumberOf(KvElementAt(key, 1)) == kind, label,
                       "wrong record family or kind");
}

MutableBufferPair RangeAfter(const Tuple& prefix) { return KvPrefixRange(prefix); }

// Keeps the bounds alive for as long as the store's iterator may look at
// them.
class OwningIterator final : public IteratorBase<ConstTuple> {
 public:
  // The iterator is built over range_, not over the parameter, which has been moved from. range_
  // must stay declared before inner_: it is then ready first and freed last.
  OwningIterator(const TupleKeyStore& store, MutableBufferPair range)
      : range_(std::move(range)),
        inner_(store.GetIterator(
            KeyRangeQuery(TupleRange(range_.first.GetRange(), range_.second.GetRange()), kNoSnapshotId))) {}

  bool IsValid() override { return inner_->IsValid(); }
  bool HasMore() override { return inner_->HasMore(); }
  bool IsOffline() override { return inner_->IsOffline(); }
  ConstTuple GetKey() const override { return inner_->GetKey(); }
  ConstTuple GetValue() const override { return inner_->GetValue(); }
  void MoveFirst() override { inner_->MoveFirst(); }
  void MoveNext() override { inner_->MoveNext(); }

 private:
  MutableBufferPair range_;
  std::unique_ptr<IteratorBase<ConstTuple>> inner_;
};

}  // namespace

// The name is the only element after the head, so a name has at most one record and a second Put
// replaces it.
Tuple DataStoreKey(const std::string& name) {
  Tuple key = Head(kDataStoreKind);
  key.AppendCompact(TupleElement(name));
  return key;
}

// The name comes before the id so that RekeyRangeOf can select the entries of one data store by
// prefix.
Tuple RekeyKey(const std::string& name, const boost::uuids::uuid& id) {
  Tuple key = Head(kRekeyKind);
  key.AppendCompact(TupleElement(name)).AppendCompact(TupleElement(id));
  return key;
}

Tuple IdIndexKey(const boost::uuids::uuid& id) {
  Tuple key = Head(kIdIndexKind);
  key.AppendCompact(TupleElement(id));
  return key;
}

// The time comes first so that ScheduleRangeUpTo can cut by it; the file keeps entries due in the
// same second apart. dueSeconds must not be negative: -1 would become the largest unsigned number
// and sort last.
Tuple ScheduleKey(int64_t dueSeconds, const FileId& file) {
  Tuple key = Head(kScheduleKind);
  key.AppendCompact(TupleElement(static_cast<uint64_t>(dueSeconds)))
      .AppendCompact(TupleElement(static_cast<const Version&>(file)));
  return key;
}

Tuple SecretKeyPlainText(const std::string& secretKey) {
  Tuple plainText;
  plainText.AppendCompact(TupleElement(secretKey));
  return plainText;
}

// Undoes SecretKeyPlainText. Anything other than a tuple of exactly one string is taken as the
// secret key's bytes themselves.
std::string SecretKeyOfPlainText(const ConstTuple& plainText) {
  if (plainText.IsValid() && plainText.Size() == 1 && plainText.Get(0).GetType() == TupleElementType::String) {
    return plainText.Get(0).TextAsString();
  }
  return std::string(plainText.Data(), plainText.DataSize());
}

// The value is (kind, settings, credentials), with the id as the first credential.
// ParseDataStoreValue reads the elements in just this order, and IdOfDataStoreValue expects the
// credentials at element 2. The pointer is null only for a variant left without a value.
Tuple DataStoreValue(const boost::uuids::uuid& id, const DataStore& store) {
  const auto* s3 = std::get_if<S3DataStore>(&store);
  if (s3 == nullptr) {
    ORVIK_THROW(InvalidArgumentException("A data store without a kind cannot be stored"));
  }
  Tuple settings;
  settings.AppendCompact(TupleElement(s3->bucketName))
      .AppendCompact(TupleElement(s3->region))
      .AppendCompact(TupleElement(s3->endpoint))
      .AppendCompact(TupleElement(s3->useHttps))
      .AppendCompact(TupleElement(static_cast<uint8_t>(s3->useVirtualAddressing ? 1 : 0)))
      .AppendCompact(TupleElement(s3->urlExpirationMinutes));
  Tuple credentials;
  credentials.AppendCompact(TupleElement(id))
      .AppendCompact(TupleElement(s3->accessKeyId))
      .AppendCompact(TupleElement(static_cast<const ConstTuple&>(s3->encryptedSecretKey)))
      .AppendCompact(TupleElement(static_cast<const ConstTuple&>(s3->adminEncryptedSecretKey)));
  Tuple value;
  value.AppendCompact(TupleElement(kS3Kind))
      .AppendCompact(TupleElement(static_cast<const ConstTuple&>(settings)))
      .AppendCompact(TupleElement(static_cast<const ConstTuple&>(credentials)));
  return value;
}

Tuple PendingRekeyValue(const std::string& accessKeyId) {
  Tuple value;
  // The 0 stands where a completed entry has its time, so FirstInt64 tells the two apart.
  value.AppendCompact(TupleElement(uint64_t{0})).AppendCompact(TupleElement(accessKeyId));
  return value;
}

// The time must not be 0, or the entry would still read as pending. The wildcard element takes the
// place of the access key id.
Tuple CompletedRekeyValue(int64_t completedAtMs) {
  Tuple value;
  value.AppendCompact(TupleElement(static_cast<uint64_t>(completedAtMs))).AppendCompact(TupleElement::AnySuffix());
  return value;
}

Tuple IdIndexValue(const std::string& name) {
  Tuple value;
  value.AppendCompact(TupleElement(name));
  return value;
}

DataStore ParseDataStoreValue(const ConstTuple& value) {
  constexpr const char* kLabel = "ExternalFileRecords::ParseDataStoreValue";
  CheckTuple(value, kLabel);
  KvElementReader reader(value);
  // Checked before anything else is read, because the layout that follows is known for this kind
  // only.
  if (KvNumberOf(reader.Next()) != kS3Kind) {
    ORVIK_THROW(NotImplementedException("This operation is not implemented."));
  }
  const ConstTuple settings = NestedOf(reader.Next(), kLabel);
  const ConstTuple credentials = NestedOf(reader.Next(), kLabel);
  S3DataStore store;
  KvElementReader settingsReader(settings);
  store.bucketName = KvTextOf(settingsReader.Next());
  store.region = KvTextOf(settingsReader.Next());
  store.endpoint = KvTextOf(settingsReader.Next());
  // The number is kept as stored, narrowed to 8 bits, while virtual addressing below is on for any
  // nonzero number.
  store.useHttps = static_cast<uint8_t>(KvNumberOf(settingsReader.Next()));
  store.useVirtualAddressing = KvNumberOf(settingsReader.Next()) != 0;
  // Settings may end before this element; such a record gets 10080 minutes instead of failing.
  store.urlExpirationMinutes = settingsReader.HasMore() ? static_cast<uint32_t>(KvNumberOf(settingsReader.Next()))
                                                        : kDefaultExpirationMinutes;
  KvElementReader credentialsReader(credentials);
  // Element 0 is the id, which is no part of S3DataStore; IdOfDataStoreValue reads it.
  credentialsReader.Skip();
  store.accessKeyId = KvTextOf(credentialsReader.Next());
  store.encryptedSecretKey = Tuple(NestedOf(credentialsReader.Next(), kLabel));
  store.adminEncryptedSecretKey = Tuple(NestedOf(credentialsReader.Next(), kLabel));
  return store;
}

// Does not check the kind, so it works for any record that keeps its id at the start of element 2.
boost::uuids::uuid IdOfDataStoreValue(const ConstTuple& value) {
  constexpr const char* kLabel = "ExternalFileRecords::IdOfDataStoreValue";
  CheckTuple(value, kLabel);
  const ConstTuple credentials = NestedOf(KvElementAt(value, 2), kLabel);
  const TupleElement id = KvElementAt(credentials, 0);
  ORVIK_KV_PARSE_CHECK(id.GetType() == TupleElementType::Uuid, kLabel, "id is no UUID");
  return id.GetUuid();
}

std::string NameOfDataStoreKey(const ConstTuple& key) {
  CheckKind(key, kDataStoreKind, "ExternalFileRecords::NameOfDataStoreKey");
  return KvTextOf(KvElementAt(key, 2));
}

// The key holds the name before the id, but the pair is returned with the id first.
std::pair<boost::uuids::uuid, std::string> ParseRekeyKey(const ConstTuple& key) {
  constexpr const char* kLabel = "ExternalFileRecords::ParseRekeyKey";
  CheckKind(key, kRekeyKind, kLabel);
  const TupleElement id = KvElementAt(key, 3);
  ORVIK_KV_PARSE_CHECK(id.GetType() == TupleElementType::Uuid, kLabel, "id is no UUID");
  return {id.GetUuid(), KvTextOf(KvElementAt(key, 2))};
}

std::string FirstText(const ConstTuple& value) {
  CheckTuple(value, "ExternalFileRecords::FirstText");
  return KvTextOf(KvElementAt(value, 0));
}

// Reverses the unsigned cast of CompletedRekeyValue; a pending entry gives 0.
int64_t FirstInt64(const ConstTuple& value) {
  CheckTuple(value, "ExternalFileRecords::FirstInt64");
  return static_cast<int64_t>(KvNumberOf(KvElementAt(value, 0)));
}

MutableBufferPair KindRange(uint8_t kind) { return RangeAfter(Head(kind)); }

MutableBufferPair RekeyRangeOf(const std::string& name) {
  Tuple prefix = Head(kRekeyKind);
  prefix.AppendCompact(TupleElement(name));
  return RangeAfter(prefix);
}

// Keys in this range hold the id at element 2 and the linked file at element 3.
MutableBufferPair LinkedFilesRangeOf(const boost::uuids::uuid& id) {
  Tuple prefix = Head(kLinkedFilesKind);
  prefix.AppendCompact(TupleElement(id));
  return RangeAfter(prefix);
}

// Covers entries due up to and including dueSeconds: the closing Max sorts after the files of that
// second. For 100, entries at 99 and 100 are inside and one at 101 is not. As in ScheduleKey, the
// time must not be negative.
MutableBufferPair ScheduleRangeUpTo(int64_t dueSeconds) {
  Tuple begin = Head(kScheduleKind);
  begin.AppendCompact(TupleElement::Min());
  Tuple end = Head(kScheduleKind);
  end.AppendCompact(TupleElement(static_cast<uint64_t>(dueSeconds))).AppendCompact(TupleElement::Max());
  return {MutableBuffer(begin.GetRange()), MutableBuffer(end.GetRange())};
}

// Takes the range by value, so a caller can pass a temporary such as the result of KindRange.
std::unique_ptr<IteratorBase<ConstTuple>> Scan(const TupleKeyStore& store, MutableBufferPair range) {
  return std::make_unique<OwningIterator>(store, std::move(range));
}

}  // namespace ExternalFileRecords
