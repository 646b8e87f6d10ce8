/*
 * Exercises the life of a presigned link: signing it for an object, encrypting it with the common
 * key, storing it as a pointer, decoding, refreshing and fetching it from the test S3 server. A
 * data store record added through manager_ supplies the credentials, which a helper from
 * MakeHelper looks up in the same metadata store. Further tests cover a bad common key, unknown
 * stores, damaged pointers and a data store whose credentials were replaced. Log capture and the
 * raw bytes of the database file show what leaves the helper in plain text.
 */
#include "FileSystem/ExternalFiles/PresignedUrlHelper.h"

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Compat/Http/CurlHttpClient.h"
#include "ConfigManager/AdminCryptoConfig.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "Crypto/AESCipher.h"
#include "ExternalFilesTestSupport.h"
#include "LogCapture.h"
#include "Metadata/KvHelpers/BasePointerKvHelper.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "S3rverPeer.h"
#include "ThrownBy.h"

namespace {

using external_files_test::Answer;
using external_files_test::Fetch;
using external_files_test::kContent;
using external_files_test::kLoggerName;
using external_files_test::MakeS3;
using external_files_test::PointerOf;
using external_files_test::TextTuple;
using PresignedUrlHelperTest = external_files_test::DataStoreFixture;

TEST_F(PresignedUrlHelperTest, StoredLinkReadsTheObjectAndNeitherLinkNorIdNorSecretReachesDiskOrLog) {
  // Opened before the helper is made, so that the creation of its generator is captured too.
  LogCapture log(kLoggerName);
  const DataStoreInfo added = manager_.Add("reports", DataStoreOf(S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey));
  const auto helper = MakeHelper(commonKey_);

  const std::optional<PresignedUrlHelper::PresignedUrlData> data = helper->GenerateUrl("dir/report.csv", "reports");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->dataStoreId, added.id);
  EXPECT_EQ(data->iv.size(), AESCipher::kIvSize);
  const ExternalFileInfo info = helper->DecodeSingleObjectPointer(PointerOf(*data));
  EXPECT_EQ(info.objectId, "dir/report.csv");
  EXPECT_EQ(info.dataStoreName, "reports");
  // The record's 10080 minutes times 60 are 604800 seconds.
  EXPECT_NE(info.url.find("X-Amz-Expires=604800"), std::string::npos);
  const Answer got = Fetch(info.url, Aws::Http::HttpMethod::HTTP_GET);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kContent);

  // An S3 signature covers the HTTP method, so the link made for GET would not be accepted for
  // HEAD and a separate one is signed.
  const std::optional<std::string> head = helper->GenerateHeadUrl("dir/report.csv", "reports");
  ASSERT_TRUE(head);
  const Answer headed = Fetch(*head, Aws::Http::HttpMethod::HTTP_HEAD);
  EXPECT_EQ(headed.status, 200);
  // A HEAD answer has no body, so the object's size is read from the header: 20 bytes here.
  EXPECT_EQ(headed.contentLength, std::to_string(std::string(kContent).size()));
  EXPECT_FALSE(headed.etag.empty());

  // The file's layout keeps the pointer as the layout manager writes it.
  const BasePointerKvHelper records;
  const FileId file(11, 7);
  auto batch = meta_.Store().CreateWriteBatch();
  batch->Put(records.MakeKey(file), records.MakeValue(PointerOf(*data)));
  meta_.Store().Commit(batch);
  // Has to come before the file is read, so that the bytes on disk include the batch just
  // committed.
  meta_.Store().Flush();
  const std::string disk = meta_.DataFileBytes();
  // The caller's sealed text is stored as it stands in the data store record. Finding it shows
  // that the right bytes are searched; without this check the searches below would pass on an
  // empty or wrong file.
  ASSERT_NE(disk.find("sealed by the caller"), std::string::npos) << "the records are not in this file";
  for (const std::string& secret : {std::string("dir/report.csv"), std::string("X-Amz-Signature"), info.url,
                                    std::string(S3rverPeer::kSecretKey)}) {
    EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
  }
  // GenerateUrl and GenerateHeadUrl both needed a generator, yet one was created: the helper keeps
  // it and uses it again for the same data store.
  EXPECT_EQ(log.Count("Created S3PresignedUrlGenerator for"), 1) << log.Joined();
  EXPECT_EQ(log.Count("X-Amz-"), 0) << log.Joined();
  EXPECT_EQ(log.Count(S3rverPeer::kSecretKey), 0) << log.Joined();
}

TEST_F(PresignedUrlHelperTest, EachFieldAndEachEncryptionHasAnIvOfItsOwn) {
  // 4320 minutes are 259200 seconds, the value expected after the refresh below. It differs from
  // the default, so a lifetime not taken from the record would show.
  manager_.Add("reports", DataStoreOf(S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey, 4320));
  const auto helper = MakeHelper(commonKey_);
  const auto first = helper->GenerateUrl("dir/report.csv", "reports");
  const auto second = helper->GenerateUrl("dir/report.csv", "reports");
  ASSERT_TRUE(first && second);
  // The object id carries its IV as a prefix, while the link's IV is a field of its own.
  const std::string objectIv = first->encryptedObjectId.substr(0, AESCipher::kIvSize);
  EXPECT_NE(first->iv, objectIv);
  // Same object, store and key in both calls, so only a fresh IV for each encryption can make
  // these differ.
  EXPECT_NE(first->iv, second->iv);
  EXPECT_NE(objectIv, second->encryptedObjectId.substr(0, AESCipher::kIvSize));

  const ObjectLayout::SingleObjectPointer pointer = PointerOf(*first);
  // Yields a new link, its IV and its lifetime; the encrypted object id is not part of the result
  // and stays as it was in the pointer.
  const std::optional<PresignedUrlHelper::RefreshedUrl> refreshed = helper->RefreshUrl(pointer);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->expirySeconds, 259200);
  EXPECT_EQ(refreshed->iv.size(), AESCipher::kIvSize);
  EXPECT_NE(refreshed->iv, pointer.bytes3);
  EXPECT_NE(refreshed->iv, objectIv);
  ObjectLayout::SingleObjectPointer renewed = pointer;
  // Link and IV are replaced as a pair, because the new link cannot be decrypted with the old IV.
  // bytes2 keeps its own IV and is left alone, which is why the object id still decodes.
  renewed.bytes1 = refreshed->encryptedUrl;
  renewed.bytes3 = refreshed->iv;
  const ExternalFileInfo info = helper->DecodeSingleObjectPointer(renewed);
  EXPECT_EQ(info.objectId, "dir/report.csv");
  EXPECT_NE(info.url.find("X-Amz-Expires=259200"), std::string::npos);
  EXPECT_EQ(Fetch(info.url, Aws::Http::HttpMethod::HTTP_GET).body, kContent);
}

TEST_F(PresignedUrlHelperTest, MissingOrEmptyCommonKeyIsRefusedBeforeAnythingIsEncrypted) {
  const DataStoreInfo added = manager_.Add("reports", DataStoreOf(S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey));
  ObjectLayout::SingleObjectPointer pointer;
  // Long enough to hold an IV, and the data store id below is a real one, so the key is the only
  // reason left to refuse this pointer.
  pointer.bytes2 = std::string(AESCipher::kIvSize, 'i') + "dir/report.csv";
  pointer.dataStoreId = added.id;
  const struct {
    std::optional<SecureString> key;
    const char* refusal;
  } cases[] = {{std::nullopt, "Common config key is missing!"},
               {SecureString(),
                "The common config key is empty: links of single-object files cannot be stored "
                "encrypted"}};
  for (const auto& c : cases) {
    // A new helper for each case, since the key is fixed when the helper is made.
    const auto helper = MakeHelper(c.key);
    ExpectWrapped<InvalidStateException>([&] { helper->GenerateUrl("dir/report.csv", "reports"); }, c.refusal);
    ExpectWrapped<InvalidStateException>([&] { helper->DecodeSingleObjectPointer(pointer); }, c.refusal);
    ExpectWrapped<InvalidStateException>([&] { helper->RefreshUrl(pointer); }, c.refusal);
  }
}

TEST_F(PresignedUrlHelperTest, UnknownNamesAndDamagedPointersAreRefused) {
  const auto helper = MakeHelper(commonKey_);
  ExpectWrapped<DataStoreNotFoundException>([&] { helper->GenerateUrl("x", "nowhere"); },
                                            "Data store with name nowhere does not exist");
  ExpectWrapped<DataStoreNotFoundException>([&] { helper->GenerateHeadUrl("x", "nowhere"); },
                                            "Data store with name nowhere does not exist");
  ObjectLayout::SingleObjectPointer damaged;
  // bytes2 must start with a whole IV, and five bytes cannot hold one.
  damaged.bytes2 = "short";
  ThrownBy<KeyValueParseException>([&] { helper->DecodeSingleObjectPointer(damaged); });
  // A pointer whose data store is gone decodes without a name and cannot
  // be refreshed.
  ObjectLayout::SingleObjectPointer orphan;
  // Exactly one IV with no ciphertext after it is still accepted. dataStoreId keeps its default,
  // and no data store was added in this test, so the lookup finds nothing.
  orphan.bytes2 = std::string(AESCipher::kIvSize, 'i');
  EXPECT_FALSE(helper->DecodeSingleObjectPointer(orphan).dataStoreName);
  EXPECT_FALSE(helper->RefreshUrl(orphan));
}

TEST_F(PresignedUrlHelperTest, ReplacedGenerationIsNeverSignedWithTheNewCredentials) {
  manager_.Add("reports", DataStoreOf(S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey));
  // The temporary helper is gone after this line. Its link can still be decoded later because the
  // next helper is made with the same common key.
  const auto before = MakeHelper(commonKey_)->GenerateUrl("dir/report.csv", "reports");
  ASSERT_TRUE(before);
  const S3DataStore renewed = DataStoreOf("S3RVER", "S3RVER");
  // Gives the same name a new id with new credentials. Pointers made earlier keep the old id, and
  // that is how the helper tells the generations apart.
  const DataStoreInfo rekeyed = manager_.InitializeRekey("reports", renewed.accessKeyId, renewed.encryptedSecretKey,
                                                         renewed.adminEncryptedSecretKey);

  // Started only now, so the generator made for the first link is not counted.
  LogCapture log(kLoggerName);
  const auto helper = MakeHelper(commonKey_);
  // The old generation still names its data store, but gets no generator.
  EXPECT_EQ(helper->DecodeSingleObjectPointer(PointerOf(*before)).dataStoreName, "reports");
  // The result is empty although the name still resolves: signing an old pointer with the new key
  // would mix the two generations.
  EXPECT_FALSE(helper->RefreshUrl(PointerOf(*before)));
  EXPECT_EQ(log.Count("Created S3PresignedUrlGenerator for"), 0) << log.Joined();

  // Looks the store up by name and so gets the new generation, as the id below shows.
  const auto after = helper->GenerateUrl("dir/report.csv", "reports");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->dataStoreId, rekeyed.id);
  const ExternalFileInfo info = helper->DecodeSingleObjectPointer(PointerOf(*after));
  // The credential field begins with the access key id followed by a slash, encoded as %2F;
  // including it makes the match cover the whole id.
  EXPECT_NE(info.url.find("X-Amz-Credential=S3RVER%2F"), std::string::npos);
  EXPECT_EQ(Fetch(info.url, Aws::Http::HttpMethod::HTTP_GET).body, kContent);
}

}  // namespace
