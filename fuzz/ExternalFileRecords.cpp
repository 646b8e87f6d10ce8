// fuzz-links: MetadataKvHelpers KeyStore
// fuzz-sources: src/FileSystem/ExternalFiles/ExternalFileRecords.cpp
// Feeds outside bytes to the readers of the external-file records (data-store
// values and keys, re-key keys, id-index and re-key values), which arrive from
// other clients through the hub, and of a data store's opened secret. The
// first byte picks the reader; the rest is the record. A malformed record may only be refused with
// KeyValueParseException, the tuple iterator's std::out_of_range or, for a
// data store of another kind, NotImplementedException; nothing may crash or
// read outside the input. A data store that decodes must encode to a value
// that decodes the same.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"
#include "FuzzCheck.h"

namespace {

template <typename Read>
void Refusable(Read&& read) {
  try {
    read();
  } catch (const KeyValueParseException&) {
  } catch (const NotImplementedException&) {
  } catch (const std::out_of_range&) {
  }
}

bool Same(const S3DataStore& a, const S3DataStore& b) {
  return a.accessKeyId == b.accessKeyId && a.bucketName == b.bucketName && a.region == b.region &&
         a.endpoint == b.endpoint && a.useHttps == b.useHttps && a.useVirtualAddressing == b.useVirtualAddressing &&
         a.urlExpirationMinutes == b.urlExpirationMinutes &&
         a.encryptedSecretKey.ToString() == b.encryptedSecretKey.ToString() &&
         a.adminEncryptedSecretKey.ToString() == b.adminEncryptedSecretKey.ToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const ConstTuple record(MemRange(reinterpret_cast<const char*>(data + 1), size - 1));
  switch (data[0] % 5) {
    case 0:
      Refusable([&] {
        const DataStore store = ExternalFileRecords::ParseDataStoreValue(record);
        const boost::uuids::uuid id = ExternalFileRecords::IdOfDataStoreValue(record);
        const Tuple again = ExternalFileRecords::DataStoreValue(id, store);
        Check(ExternalFileRecords::IdOfDataStoreValue(again) == id);
        Check(Same(std::get<S3DataStore>(ExternalFileRecords::ParseDataStoreValue(again)),
                   std::get<S3DataStore>(store)));
      });
      break;
    case 1:
      Refusable([&] {
        const std::string name = ExternalFileRecords::NameOfDataStoreKey(record);
        Check(ExternalFileRecords::NameOfDataStoreKey(ExternalFileRecords::DataStoreKey(name)) == name);
      });
      break;
    case 2:
      Refusable([&] {
        const auto [id, name] = ExternalFileRecords::ParseRekeyKey(record);
        Check(ExternalFileRecords::ParseRekeyKey(ExternalFileRecords::RekeyKey(name, id)).second == name);
      });
      break;
    case 3: {
      Refusable([&] { (void)ExternalFileRecords::FirstText(record); });
      // An opened secret of either stored form reads without a refusal;
      // sealed as every client seals it, a secret reads back whole.
      const std::string secret = ExternalFileRecords::SecretKeyOfPlainText(record);
      if (secret.find('\0') == std::string::npos) {
        Check(ExternalFileRecords::SecretKeyOfPlainText(ExternalFileRecords::SecretKeyPlainText(secret)) == secret);
      }
      break;
    }
    default:
      Refusable([&] { (void)ExternalFileRecords::FirstInt64(record); });
      break;
  }
  return 0;
}
