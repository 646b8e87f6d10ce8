// What the external-files tests share: a client's metadata store over LMDB
// and data-store records as an administrator adds them; the S3 server of
// the test program with a bucket of objects per test.
#pragma once

#include <Poco/Logger.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "CallableTestSupport.h"
#include "Common/Tuple/Tuple.h"
#include "Compat/Http/CurlHttpClient.h"
#include "ConfigManager/AdminCryptoConfig.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "Crypto/AESCipher.h"
#include "FileSystem/ExternalFiles/DataStore.h"
#include "FileSystem/ExternalFiles/PresignedUrlHelper.h"
#include "MetadataTestSupport.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "S3rverPeer.h"

namespace external_files_test {

inline Tuple TextTuple(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

// DataStoreOf starts from this record and replaces the endpoint, the access key and both sealed
// secrets; region, plain HTTP and path-style addressing stay as set here. The default of 10080
// minutes is seven days, the longest life a presigned S3 link may have.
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
    // The lambda keeps a pointer to this object and reads now at each call, so later changes to
    // now are seen. The HandClock must therefore outlive the function and stay where it is.
    return [this] { return now; };
  }
};

inline constexpr const char* kContent = "name,size\nreport,42\n";

inline S3rverPeer& Peer() {
  // The comma expression turns the InitApi call into an initializer that runs once. It stands
  // before peer so that the SDK is ready before the server object is built; both are then shared
  // by the tests of the program.
  static const bool sdkReady = (AwsSdkManager::InitApi(), true);
  static S3rverPeer peer(ORVIK_S3RVER_LAUNCHER);
  (void)sdkReady;
  return peer;
}

struct Answer {
  int status = 0;
  std::string body;
  std::string contentLength;
  std::string etag;
};

// Sends the bare URL with no credentials or extra headers, so access rests on the signature inside
// the link alone.
inline Answer Fetch(const std::string& url, Aws::Http::HttpMethod method) {
  Aws::Client::ClientConfiguration configuration;
  Aws::Http::CurlHttpClient client(configuration);
  auto request = std::make_shared<Aws::Http::HttpRequest>(Aws::Http::URI(url), method);
  auto response = client.MakeRequest(request);
  Answer answer;
  answer.status = static_cast<int>(response->GetResponseCode());
  std::ostringstream body;
  // Inserting an empty buffer, as after a HEAD request, only sets the fail bit of the stream;
  // str() below then still gives an empty string.
  body << response->GetResponseBody().rdbuf();
  answer.body = body.str();
  answer.contentLength = response->GetHeader("content-length");
  answer.etag = response->GetHeader("etag");
  return answer;
}

// No key and an empty key are different cases: nullopt leaves the helper without any key, while an
// empty SecureString is set as the key. The URL helper refuses each with its own message.
inline std::unique_ptr<Config::CommonConfigKeyHelper> KeyHelper(const std::optional<SecureString>& key) {
  auto helper = std::make_unique<Config::CommonConfigKeyHelper>();
  if (key) {
    helper->SetCommonConfigKey(*key);
  }
  return helper;
}

// Lays out the encrypted data as a stored pointer: bytes1 is the link, bytes3 the IV of that link,
// and bytes2 the object id with its own IV in front. bytes1 and bytes3 belong together and must be
// replaced together.
inline ObjectLayout::SingleObjectPointer PointerOf(const PresignedUrlHelper::PresignedUrlData& data) {
  ObjectLayout::SingleObjectPointer pointer;
  pointer.bytes1 = data.encryptedUrl;
  pointer.bytes2 = data.encryptedObjectId;
  pointer.bytes3 = data.iv;
  pointer.text = "etag";
  pointer.dataStoreId = data.dataStoreId;
  return pointer;
}

inline constexpr const char* kLoggerName = "PresignedUrlHelperTest";

class DataStoreFixture : public callable_test::SystemFixture {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp at once and the test body is not run, so no test works with an
    // unset store_.
    ASSERT_TRUE(Peer().Ready()) << "The S3 server did not start: run ./dev deps";
    // The counter separates the tests of one process and the process id separates test programs
    // running side by side, for example "external-4242-1". The counter also keeps the actor names
    // distinct.
    static int next = 0;
    bucket_ = "external-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
    const ObjectStoreProviderConfig provider({{"provider", "aws"},
                                              {"region", "us-east-1"},
                                              {"endpoint", Peer().Endpoint()},
                                              {"protocol", "http"},
                                              {"accessKeyId", S3rverPeer::kAccessKeyId},
                                              {"secretKey", S3rverPeer::kSecretKey}});
    store_ = system_.CreateActorOf(
        system_.GetDispatcher(), "S3Store" + std::to_string(next),
        MakeS3StoreBuilder(provider, ObjectStoreConcurrency{4, 4}, StorageClass::Standard, std::nullopt, false));
    CallExternal(0, store_, &ObjectStore::CreateBucket, bucket_, std::string());
    Put("dir/report.csv", kContent);
    // Lets debug lines through; with a stricter level, tests that expect zero matches in the log
    // would look at less of what the helper writes.
    Poco::Logger::get(kLoggerName).setLevel(Poco::Message::PRIO_DEBUG);
  }

  void Put(const std::string& key, const std::string& data) {
    CallExternal(0, store_, &ObjectStore::PutObject, bucket_, key, MemRange(data.data(), data.size()),
                 ObjectStoreRetryStrategy::NoRetry);
  }

  S3DataStore DataStoreOf(const std::string& accessKeyId, const std::string& secretKey,
                          uint32_t expirationMinutes = 10080) {
    S3DataStore store = MakeS3(bucket_, expirationMinutes);
    store.endpoint = Peer().Endpoint();
    store.accessKeyId = accessKeyId;
    store.encryptedSecretKey = TextTuple("sealed by the caller");
    // Sealed with the key of admin_, the same object MakeHelper decrypts with, so the helper
    // recovers exactly this secretKey.
    store.adminEncryptedSecretKey = admin_->EncryptToTuple(secretKey);
    return store;
  }

  std::unique_ptr<PresignedUrlHelper> MakeHelper(const std::optional<SecureString>& key) {
    // The local copy is captured by value, so the decrypting function shares ownership of the
    // configuration. The data store manager below gets only a pointer to the store in meta_, so a
    // helper must not outlive the fixture.
    std::shared_ptr<AdminCryptoConfig> admin = admin_;
    return std::make_unique<PresignedUrlHelper>(
        logger_, KeyHelper(key), std::make_unique<ClientDataStoresManager>(&meta_.Store()),
        [admin](const S3DataStore& store) { return admin->DecryptFromTuple(store.adminEncryptedSecretKey); });
  }

  MetadataTest::MetadataTestStore meta_;
  // Holds the address of the store inside meta_ and so has to be declared after it.
  ClientDataStoresManager manager_{&meta_.Store()};
  std::shared_ptr<AdminCryptoConfig> admin_ = AdminCryptoConfig::CreateWithNewKey(KelsumVersion::V11);
  // Generated anew for each fixture. Helpers made with it in one test can decode each other's
  // pointers.
  SecureString commonKey_ = AESCipher::GenerateKey();
  Logger logger_{kLoggerName};
  std::string bucket_;
  ActorRef store_;
};

}  // namespace external_files_test
