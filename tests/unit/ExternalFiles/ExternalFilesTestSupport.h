// What the external-files tests share: a client's metadata store over LMDB
// and data-store records as an administrator adds them.
#pragma once

#include <memory>
#include <string>

#include "Common/Tuple/Tuple.h"
#include "FileSystem/ExternalFiles/DataStore.h"
#include "MetadataTestSupport.h"

namespace external_files_test {

inline Tuple TextTuple(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

inline S3DataStore MakeS3(const std::string& bucket, uint32_t expirationMinutes = 10080) {
  S3DataStore store;
  store.accessKeyId = "AKIAEXAMPLE";
  store.encryptedSecretKey = TextTuple("caller-sealed");
  store.adminEncryptedSecretKey = TextTuple("admin-sealed");
  store.bucketName = bucket;
  store.region = "us-east-1";
  store.endpoint = "127.0.0.1:9000";
  store.urlExpirationMinutes = expirationMinutes;
  store.useHttps = 0;
  store.useVirtualAddressing = false;
  return store;
}

/// A clock the test moves by hand; nanoseconds since the Unix epoch.
struct HandClock {
  int64_t now = 1'700'000'000'000'000'000;
  ExternalFilesClock Function() {
    return [this] { return now; };
  }
};

}  // namespace external_files_test
