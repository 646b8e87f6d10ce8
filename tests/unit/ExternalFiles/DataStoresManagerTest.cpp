#include "FileSystem/ExternalFiles/DataStoresManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "Common/Exceptions.h"
#include "ExternalFilesTestSupport.h"
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"
#include "Metadata/KvHelpers/BasePointerKvHelper.h"
#include "ThrownBy.h"

namespace {

using external_files_test::HandClock;
using external_files_test::MakeS3;
using external_files_test::TextTuple;

class DataStoresManagerTest : public ::testing::Test {
 protected:
  TupleKeyStore& Store() { return meta_.Store(); }

  void Link(const boost::uuids::uuid& dataStoreId, const FileId& file) {
    auto batch = Store().CreateWriteBatch();
    batch->Put(MakeExternalFileIndexKey(dataStoreId, file), Tuple());
    Store().Commit(batch);
  }
  void Unlink(const boost::uuids::uuid& dataStoreId, const FileId& file) {
    auto batch = Store().CreateWriteBatch();
    batch->Delete(MakeExternalFileIndexKey(dataStoreId, file));
    Store().Commit(batch);
  }

  MetadataTest::MetadataTestStore meta_;
  HandClock clock_;
  PythonDataStoresManager manager_{&meta_.Store(), clock_.Function()};
};

TEST_F(DataStoresManagerTest, AddedDataStoreIsFoundByNameByIdAndInTheListAfterARestart) {
  const DataStoreInfo added = manager_.Add("photos", MakeS3("photo-bucket", 4320));
  EXPECT_EQ(added.rekeyState, DataStoreRekeyState::NoRekey);
  manager_.Add("archive", MakeS3("archive-bucket"));
  meta_.Reopen();

  const std::optional<DataStoreInfo> found = manager_.Get("photos");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, added.id);
  const auto& s3 = std::get<S3DataStore>(found->dataStore);
  EXPECT_EQ(s3.bucketName, "photo-bucket");
  EXPECT_EQ(s3.region, "us-east-1");
  EXPECT_EQ(s3.endpoint, "127.0.0.1:9000");
  EXPECT_EQ(s3.urlExpirationMinutes, 4320u);
  EXPECT_EQ(s3.useHttps, 0);
  EXPECT_EQ(s3.accessKeyId, "AKIAEXAMPLE");
  EXPECT_EQ(s3.encryptedSecretKey.ToString(), TextTuple("caller-sealed").ToString());
  EXPECT_EQ(s3.adminEncryptedSecretKey.ToString(), TextTuple("admin-sealed").ToString());
  EXPECT_EQ(manager_.GetId("photos"), added.id);
  // The id leads back to the name: a single-object file's description needs
  // it (the index is written with the record).
  EXPECT_EQ(manager_.GetNameById(added.id), "photos");
  EXPECT_FALSE(manager_.Get("unknown"));
  EXPECT_FALSE(manager_.GetId("unknown"));

  const std::vector<DataStoreInfo> listed = manager_.List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "archive");
  EXPECT_EQ(listed[1].name, "photos");
  EXPECT_EQ(listed[1].id, added.id);
}

TEST_F(DataStoresManagerTest, AddRefusesEmptyNamesExistingNamesAndExpirationsOutOfRange) {
  ExpectWrapped<DataStoresException>([&] { manager_.Add("", MakeS3("b")); },
                                     "Cannot add data stores with an empty name");
  manager_.Add("taken", MakeS3("b"));
  // Existence is checked before the settings.
  ExpectWrapped<DataStoreAlreadyExistsException>([&] { manager_.Add("taken", MakeS3("b", 1)); },
                                                 "Data store with name taken already exists");
  const struct {
    uint32_t minutes;
    const char* refusal;
  } cases[] = {{4319, "urlExpirationMinutes must be at least 4320"},
               {4320, nullptr},
               {10080, nullptr},
               {10081, "urlExpirationMinutes cannot exceed 10080"}};
  for (const auto& c : cases) {
    const std::string name = "expires-" + std::to_string(c.minutes);
    if (c.refusal != nullptr) {
      ExpectWrapped<DataStoresException>([&] { manager_.Add(name, MakeS3("b", c.minutes)); }, c.refusal);
      EXPECT_FALSE(manager_.Get(name)) << c.minutes;
    } else {
      EXPECT_EQ(std::get<S3DataStore>(manager_.Add(name, MakeS3("b", c.minutes)).dataStore).urlExpirationMinutes,
                c.minutes);
    }
  }
}

TEST_F(DataStoresManagerTest, RecordOfFiveSettingsReadsWithTheDefaultExpiration) {
  // A record written before the expiration was part of the settings.
  Tuple settings;
  settings.AppendCompact(TupleElement(std::string("old-bucket")))
      .AppendCompact(TupleElement(std::string("eu-west-1")))
      .AppendCompact(TupleElement(std::string("s3.example.com")))
      .AppendCompact(TupleElement(uint8_t{1}))
      .AppendCompact(TupleElement(uint8_t{7}));
  const boost::uuids::uuid id = manager_.Add("probe", MakeS3("x")).id;
  Tuple credentials;
  credentials.AppendCompact(TupleElement(id))
      .AppendCompact(TupleElement(std::string("AKIAOLD")))
      .AppendCompact(TupleElement(static_cast<const ConstTuple&>(TextTuple("s1"))))
      .AppendCompact(TupleElement(static_cast<const ConstTuple&>(TextTuple("s2"))));
  Tuple value;
  value.AppendCompact(TupleElement(uint8_t{0}))
      .AppendCompact(TupleElement(static_cast<const ConstTuple&>(settings)))
      .AppendCompact(TupleElement(static_cast<const ConstTuple&>(credentials)));
  auto batch = Store().CreateWriteBatch();
  batch->Put(ExternalFileRecords::DataStoreKey("old"), value);
  Store().Commit(batch);

  const auto s3 = std::get<S3DataStore>(manager_.Get("old")->dataStore);
  EXPECT_EQ(s3.urlExpirationMinutes, 10080u);
  EXPECT_EQ(s3.useHttps, 1);
  EXPECT_TRUE(s3.useVirtualAddressing);
  EXPECT_EQ(s3.accessKeyId, "AKIAOLD");

  // Another kind is not read as S3.
  value.SetCompact(0, TupleElement(uint8_t{1}));
  batch = Store().CreateWriteBatch();
  batch->Put(ExternalFileRecords::DataStoreKey("other-kind"), value);
  Store().Commit(batch);
  ExpectWrapped<NotImplementedException>([&] { manager_.Get("other-kind"); }, "This operation is not implemented.");
}

TEST_F(DataStoresManagerTest, RekeyGivesANewIdRecordsThePendingGenerationAndCompletesByTheClock) {
  const DataStoreInfo added = manager_.Add("photos", MakeS3("photo-bucket"));
  const DataStoreInfo rekeyed =
      manager_.InitializeRekey("photos", "AKIANEW", TextTuple("new-caller"), TextTuple("new-admin"));
  EXPECT_NE(rekeyed.id, added.id);
  EXPECT_EQ(rekeyed.rekeyState, DataStoreRekeyState::InProgress);
  EXPECT_EQ(manager_.Get("photos")->rekeyState, DataStoreRekeyState::InProgress);
  EXPECT_EQ(manager_.List().at(0).rekeyState, DataStoreRekeyState::InProgress);
  EXPECT_EQ(manager_.GetId("photos"), rekeyed.id);
  const auto s3 = std::get<S3DataStore>(manager_.Get("photos")->dataStore);
  EXPECT_EQ(s3.accessKeyId, "AKIANEW");
  EXPECT_EQ(s3.adminEncryptedSecretKey.ToString(), TextTuple("new-admin").ToString());
  EXPECT_EQ(s3.bucketName, "photo-bucket");
  // Both generations name the data store: files linked before the re-key
  // still say where they point.
  EXPECT_EQ(manager_.GetNameById(rekeyed.id), "photos");
  EXPECT_EQ(manager_.GetNameById(added.id), "photos");

  std::vector<RekeyEntry> entries = manager_.ListRekeyEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, added.id);
  EXPECT_EQ(entries[0].name, "photos");
  EXPECT_EQ(entries[0].completedAtMs, 0);

  clock_.now = 1'800'000'000'123'456'789;
  manager_.CompleteRekeyEntry(RekeyEntryKey{added.id, "photos"});
  entries = manager_.ListRekeyEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].completedAtMs, 1'800'000'000'123);
  EXPECT_EQ(manager_.Get("photos")->rekeyState, DataStoreRekeyState::NoRekey);
  EXPECT_EQ(manager_.List().at(0).rekeyState, DataStoreRekeyState::NoRekey);

  ExpectWrapped<DataStoreNotFoundException>(
      [&] { manager_.InitializeRekey("unknown", "k", TextTuple("a"), TextTuple("b")); },
      "Data store with name unknown does not exist");
}

TEST_F(DataStoresManagerTest, RemoveChecksEveryGenerationForLinkedFilesAndDropsTheIdIndexInOneCommit) {
  const DataStoreInfo added = manager_.Add("photos", MakeS3("photo-bucket"));
  const DataStoreInfo rekeyed = manager_.InitializeRekey("photos", "AKIANEW", TextTuple("c"), TextTuple("a"));
  const FileId oldFile(5, 7);
  const FileId newFile(6, 7);
  Link(added.id, oldFile);
  Link(rekeyed.id, newFile);

  const ListLinkedFilesResult first = manager_.GetLinkedFilesByName("photos", 1, std::nullopt);
  ASSERT_EQ(first.files.size(), 1u);
  ASSERT_TRUE(first.cursor);
  const ListLinkedFilesResult second = manager_.GetLinkedFilesByName("photos", 5, first.cursor);
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_FALSE(second.cursor);
  EXPECT_NE(first.files[0], second.files[0]);

  ExpectWrapped<DataStoreHasLinkedFilesException>([&] { manager_.Remove("photos"); },
                                                  "Cannot remove data store with associated files");
  Unlink(rekeyed.id, newFile);
  // A file of the replaced generation still holds the data store.
  ExpectWrapped<DataStoreHasLinkedFilesException>([&] { manager_.Remove("photos"); },
                                                  "Cannot remove data store with associated files");
  Unlink(added.id, oldFile);
  manager_.Remove("photos");
  meta_.Reopen();

  EXPECT_FALSE(manager_.Get("photos"));
  EXPECT_FALSE(manager_.GetNameById(rekeyed.id));
  EXPECT_FALSE(manager_.GetNameById(added.id));
  // The re-key entries stay, and make a data store of the same name pending
  // at once.
  EXPECT_EQ(manager_.ListRekeyEntries().size(), 1u);
  const DataStoreInfo again = manager_.Add("photos", MakeS3("photo-bucket"));
  EXPECT_EQ(manager_.Get("photos")->rekeyState, DataStoreRekeyState::InProgress);
  EXPECT_EQ(manager_.GetNameById(again.id), "photos");
  ExpectWrapped<DataStoreNotFoundException>([&] { manager_.Remove("unknown"); },
                                            "Data store with name unknown does not exist");
}

TEST_F(DataStoresManagerTest, ClientManagerCannotListLinkedFilesSoRemoveFailsAfterTheExistenceCheck) {
  ClientDataStoresManager client(&Store());
  ExpectWrapped<DataStoreNotFoundException>([&] { client.Remove("unknown"); },
                                            "Data store with name unknown does not exist");
  client.Add("kept", MakeS3("b"));
  ExpectWrapped<NotImplementedException>([&] { client.Remove("kept"); }, "This operation is not implemented.");
  EXPECT_TRUE(client.Get("kept"));
  ExpectWrapped<NotImplementedException>([&] { manager_.GetLinkedFilesById(DataStoreKeyId{}, std::nullopt); },
                                         "GetLinkedFilesById is not supported on the client");
}

TEST_F(DataStoresManagerTest, ManagersRacingToAddOneNameLetExactlyOneIn) {
  constexpr int kRacers = 8;
  std::vector<std::unique_ptr<ClientDataStoresManager>> managers;
  for (int i = 0; i < kRacers; ++i) {
    managers.push_back(std::make_unique<ClientDataStoresManager>(&Store()));
  }
  std::atomic<int> ready{0};
  std::atomic<int> added{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kRacers) {
        std::this_thread::yield();
      }
      try {
        managers[i]->Add("contested", MakeS3("bucket-" + std::to_string(i)));
        added.fetch_add(1);
      } catch (const DataStoreAlreadyExistsException&) {
        refused.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(refused.load(), kRacers - 1);
  // The winner's record and its index agree.
  const std::optional<DataStoreInfo> stored = manager_.Get("contested");
  ASSERT_TRUE(stored);
  EXPECT_EQ(manager_.GetNameById(stored->id), "contested");
}

}  // namespace
