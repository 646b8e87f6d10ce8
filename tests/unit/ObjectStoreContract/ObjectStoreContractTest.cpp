// One contract for every object store: each operation of the store
// interface, through the store's actor, against every back end (S3 on the S3
// server, Azure on the Azure emulator, memory) and the read-only form of
// each, and the HTTP store reading the S3 server's objects by URL, with the
// same results and the same errors. A back end is one row of
// Backends(); a store that offers only some operations says so in its row,
// and each group of cases runs on the rows it applies to (none is skipped).
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "AzuritePeer.h"
#include "CallableTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "FileSystemSettings.h"
#include "ObjectStore/AzureStore/AzureStore.h"
#include "ObjectStore/Common/HttpStoreClientException.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/HttpStore/HttpStore.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "ObjectStore/ReadOnlyStore/ReadOnlyObjectStore.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "unit/S3Store/S3StoreTestSupport.h"

namespace {

/// The objects a test finds in its bucket when the store is handed to it.
struct Dataset {
  std::string bucket;
  std::vector<std::pair<std::string, std::string>> objects;
};

// Errors of the contract, by class; the flag says whether the caller may try
// again (a missing bucket may appear, a missing object will not).
template <typename E, typename Action>
void ExpectFailure(Action&& action, std::optional<uint8_t> flag, const std::string& what) {
  try {
    action();
    ADD_FAILURE() << what << ": nothing thrown, expected " << typeid(E).name();
  } catch (const E& e) {
    if (flag.has_value()) {
      EXPECT_EQ(e.Flag(), *flag) << what << ": retriable flag";
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": expected " << typeid(E).name() << ", caught " << typeid(e).name() << ": "
                  << GetOriginalExceptionMessage(e);
  }
}

/// The operations of the contract, as one back end offers them.
enum class Operation { Type, BucketExists, CreateBucket, EmptyBucket, DeleteBucket, Get, Put, Head, Delete, List };

bool OffersAll(Operation /*operation*/) { return true; }
/// The HTTP store reads by URL: reads and heads only.
bool OffersReadsAndHeads(Operation operation) { return operation == Operation::Get || operation == Operation::Head; }

/// A store under test, reached through its actor. The default forwards each
/// operation to the actor's ObjectStore interface; a store of another
/// interface (one that reads by URL, say) overrides what it offers.
class ContractStore {
 public:
  ContractStore(ActorRef actor, bool readOnly) : actor_(std::move(actor)), readOnly_(readOnly) {}
  virtual ~ContractStore() = default;

  bool ReadOnly() const { return readOnly_; }
  /// The actor's answer to one call of its interface.
  template <typename M, typename... Args>
  auto Call(M method, Args&&... args) {
    return CallExternal(0, actor_, method, std::forward<Args>(args)...);
  }

  virtual bool Offers(Operation operation) const { return OffersAll(operation); }

  virtual ObjectStore::Type Type() { return Call(&ObjectStore::GetType); }
  virtual bool BucketExists(const std::string& bucket) {
    return Call(&ObjectStore::BucketExists, bucket, std::string());
  }
  virtual void CreateBucket(const std::string& bucket) { Call(&ObjectStore::CreateBucket, bucket, std::string()); }
  virtual void EmptyBucket(const std::string& bucket) { Call(&ObjectStore::EmptyBucket, bucket); }
  virtual void DeleteBucket(const std::string& bucket) { Call(&ObjectStore::DeleteBucket, bucket, std::string()); }
  /// Up to `size` bytes from `offset`, read into a buffer of that size; the
  /// range must lie at the buffer's start.
  virtual std::string Get(const std::string& bucket, const std::string& key, uint64_t offset, size_t size) {
    std::vector<char> memory(size);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    const MemRange read = Call(&ObjectStore::GetObject, bucket, key, &buffer, offset, GetObjectOptions());
    EXPECT_TRUE(read.Size() == 0 || read.Data() == memory.data()) << "read elsewhere than into the buffer";
    EXPECT_EQ(buffer.Size(), size) << "the buffer changed its size";
    return std::string(read.Data(), read.Size());
  }
  virtual void Put(const std::string& bucket, const std::string& key, const std::string& data) {
    Call(&ObjectStore::PutObject, bucket, key, MemRange(data.data(), data.size()),
         ObjectStoreRetryStrategy::RetryWithTimeout);
  }
  /// The object's size.
  virtual uint64_t Head(const std::string& bucket, const std::string& key) {
    const ObjectInfo info = Call(&ObjectStore::HeadObject, bucket, key);
    EXPECT_EQ(info.key, key);
    return info.size;
  }
  virtual void Delete(const std::string& bucket, const std::string& key) {
    Call(&ObjectStore::DeleteObject, bucket, key);
  }
  /// Every (key, size) under the prefix, page after page.
  virtual std::vector<std::pair<std::string, uint64_t>> List(const std::string& bucket, const std::string& prefix) {
    std::vector<std::pair<std::string, uint64_t>> all;
    ListObjectsContext context;
    do {
      for (const ObjectInfo& info : Call(&ObjectStore::ListObjects, bucket, prefix, &context)) {
        all.emplace_back(info.key, info.size);
      }
    } while (context.truncated);
    return all;
  }

  /// Checks that `action` fails as a read of a missing object (or, with
  /// `bucket`, of an object in a missing bucket) fails on this store.
  virtual void ExpectNotFound(const std::function<void()>& action, bool bucket, const std::string& what) {
    if (bucket) {
      ExpectFailure<BucketNotFoundException>(action, 1, what);
    } else {
      ExpectFailure<ObjectNotFoundException>(action, 0, what);
    }
  }

 protected:
  ActorRef actor_;
  bool readOnly_;
};

/// What a row gets to build its store: the actor system and a name no other
/// actor has.
struct Environment {
  ActorSystem& system;
  std::string name;

  ActorRef Make(const std::function<Actor*()>& builder) const {
    return system.CreateActorOf(system.GetDispatcher(), name, builder);
  }
  /// An actor the store needs beside it (a writer that seeds its data, say).
  ActorRef MakeBeside(const std::string& role, const std::function<Actor*()>& builder) const {
    return system.CreateActorOf(system.GetDispatcher(), name + "." + role, builder);
  }
};

/// Creates the dataset's bucket and objects through a writing store.
void Seed(const ActorRef& writer, const Dataset& dataset) {
  ContractStore store(writer, false);
  store.CreateBucket(dataset.bucket);
  for (const auto& [key, data] : dataset.objects) {
    store.Put(dataset.bucket, key, data);
  }
}

/// A read-only memory store that holds the dataset from its start: nothing
/// else shares its memory to write it.
class SeededReadOnlyMemory : public ReadOnlyObjectStore<MemObjectStore, 0> {
 public:
  explicit SeededReadOnlyMemory(Dataset dataset)
      : ReadOnlyObjectStore<MemObjectStore, 0>(dataset.bucket), dataset_(std::move(dataset)) {}
  void OnStart() override {
    ReadOnlyObjectStore<MemObjectStore, 0>::OnStart();
    for (const auto& [key, data] : dataset_.objects) {
      MemObjectStore::PutObject(dataset_.bucket, key, MemRange(data.data(), data.size()),
                                ObjectStoreRetryStrategy::NoRetry);
    }
  }

 private:
  Dataset dataset_;
};

AzuritePeer& AzurePeer() {
  static AzuritePeer peer;
  return peer;
}

std::function<Actor*()> S3Builder(bool readOnly) {
  return MakeS3StoreBuilder(ObjectStoreProviderConfig(s3_test::Params(s3_test::Peer().Endpoint())), {16, 16},
                            StorageClass::Standard, std::nullopt, readOnly);
}

std::function<Actor*()> AzureBuilder(bool readOnly) {
  return MakeAzureStoreBuilder(true, ObjectStoreProviderConfig(ObjectStoreConnectionParams{}), false, readOnly,
                               AzuritePeer::ConnectionString(AzurePeer().BlobEndpoint()));
}

struct Backend {
  std::string name;
  friend void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }
  ObjectStore::Type type;
  bool readOnly;
  /// What its store offers (the store's own Offers says the same).
  bool (*offers)(Operation);
  /// Empty when the back end can run here, else why not.
  std::function<std::string()> unavailable;
  /// A store over data that holds `dataset` (its bucket with exactly those
  /// objects).
  std::function<std::unique_ptr<ContractStore>(const Environment&, const Dataset&)> make;
};

/// The store of a back end whose writing form shares the data with its
/// read-only form: the writer seeds, the store under test is the wanted form.
std::function<std::unique_ptr<ContractStore>(const Environment&, const Dataset&)> SharedData(
    std::function<std::function<Actor*()>(bool)> builder, bool readOnly) {
  return [builder = std::move(builder), readOnly](const Environment& environment, const Dataset& dataset) {
    if (!readOnly) {
      const ActorRef store = environment.Make(builder(false));
      Seed(store, dataset);
      return std::make_unique<ContractStore>(store, false);
    }
    Seed(environment.MakeBeside("Seeder", builder(false)), dataset);
    return std::make_unique<ContractStore>(environment.Make(builder(true)), true);
  };
}

/// The HTTP store over the S3 server's objects, which it reads by URL with
/// unsigned requests (the server lets anyone read): it offers reads and heads
/// only, and reads of external files are switched on for it.
class HttpContractStore : public ContractStore {
 public:
  explicit HttpContractStore(ActorRef actor) : ContractStore(std::move(actor), true) {}

  bool Offers(Operation operation) const override { return OffersReadsAndHeads(operation); }
  std::string Get(const std::string& bucket, const std::string& key, uint64_t offset, size_t size) override {
    std::vector<char> memory(size);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    const MemRange read =
        Call(&HttpObjectStore::GetObject, Url(bucket, key), std::nullopt, &buffer, offset, GetObjectOptions());
    EXPECT_TRUE(read.Size() == 0 || read.Data() == memory.data()) << "read elsewhere than into the buffer";
    return std::string(read.Data(), read.Size());
  }
  uint64_t Head(const std::string& bucket, const std::string& key) override {
    return Call(&HttpObjectStore::HeadObject, Url(bucket, key)).size;
  }
  // The store reads by URL and knows no buckets or keys: it hands on the
  // server's answer as it came, a 404 that is not retriable, missing bucket
  // or missing key alike, and leaves it to the caller to make more of it.
  // (The server's code is not looked at: a HEAD answer has no body, and the
  // body of a GET answer lands in the caller's buffer, cut to its size.)
  void ExpectNotFound(const std::function<void()>& action, bool /*bucket*/, const std::string& what) override {
    try {
      action();
      ADD_FAILURE() << what << ": nothing thrown";
    } catch (const HttpStoreClientException& e) {
      EXPECT_EQ(e.StatusCode(), 404) << what;
      EXPECT_EQ(e.Flag(), 0) << what << ": retriable flag";
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": caught " << typeid(e).name() << ": " << GetOriginalExceptionMessage(e);
    }
  }

 private:
  static std::string Url(const std::string& bucket, const std::string& key) {
    return "http://" + s3_test::Peer().Endpoint() + "/" + bucket + "/" + key;
  }
};

std::unique_ptr<ContractStore> HttpOverS3(const Environment& environment, const Dataset& dataset) {
  Seed(environment.MakeBeside("Seeder", S3Builder(false)), dataset);
  const ActorRef settings = environment.MakeBeside("Settings", [] { return new FileSystemSettings(); });
  return std::make_unique<HttpContractStore>(environment.Make([settings] {
    return new HttpStore(ObjectStoreConcurrency{4, 4}, HttpClientParams{}, std::nullopt, settings);
  }));
}

std::string S3Unavailable() { return s3_test::Peer().Ready() ? "" : "the S3 server did not start: run ./dev deps"; }
std::string AzureUnavailable() { return AzurePeer().Ready() ? "" : AzurePeer().Error(); }

const std::vector<Backend>& Backends() {
  static const std::vector<Backend> backends = {
      {"S3", ObjectStore::Type::S3, false, OffersAll, S3Unavailable, SharedData(S3Builder, false)},
      {"S3ReadOnly", ObjectStore::Type::S3, true, OffersAll, S3Unavailable, SharedData(S3Builder, true)},
      {"Azure", ObjectStore::Type::Azure, false, OffersAll, AzureUnavailable, SharedData(AzureBuilder, false)},
      {"AzureReadOnly", ObjectStore::Type::Azure, true, OffersAll, AzureUnavailable, SharedData(AzureBuilder, true)},
      {"Memory", ObjectStore::Type::Memory, false, OffersAll, [] { return std::string(); },
       [](const Environment& environment, const Dataset& dataset) {
         const ActorRef store = environment.Make([] { return new MemObjectStore(""); });
         Seed(store, dataset);
         return std::make_unique<ContractStore>(store, false);
       }},
      {"MemoryReadOnly", ObjectStore::Type::Memory, true, OffersAll, [] { return std::string(); },
       [](const Environment& environment, const Dataset& dataset) {
         return std::make_unique<ContractStore>(
             environment.Make([dataset] { return new SeededReadOnlyMemory(dataset); }), true);
       }},
      // The type is unused: the HTTP store tells none.
      {"HttpOverS3", ObjectStore::Type::S3, true, OffersReadsAndHeads, S3Unavailable, HttpOverS3},
  };
  return backends;
}

/// The rows a group of cases applies to.
std::vector<Backend> BackendsWhere(const std::function<bool(const Backend&)>& applies) {
  std::vector<Backend> rows;
  for (const Backend& backend : Backends()) {
    if (applies(backend)) {
      rows.push_back(backend);
    }
  }
  return rows;
}

/// A name no other bucket of this run has, valid on every back end.
std::string UniqueBucket(const std::string& stem) { return s3_test::UniqueBucket("contract-" + stem); }

class ObjectStoreContract : public callable_test::SystemFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    const std::string why = GetParam().unavailable();
    ASSERT_TRUE(why.empty()) << why;
  }

  /// The back end's store over a fresh bucket holding `objects`.
  std::unique_ptr<ContractStore> StoreWith(const std::vector<std::pair<std::string, std::string>>& objects,
                                           const std::string& stem = "data") {
    static std::atomic<int> next{0};
    dataset_ = Dataset{UniqueBucket(stem), objects};
    auto store = GetParam().make(Environment{system_, GetParam().name + "Store" + std::to_string(++next)}, dataset_);
    // The row's word decides which groups run here: it must be the store's.
    for (int operation = 0; operation <= static_cast<int>(Operation::List); ++operation) {
      EXPECT_EQ(store->Offers(Operation(operation)), GetParam().offers(Operation(operation))) << operation;
    }
    return store;
  }

  Dataset dataset_;
};

// The groups of cases that apply only to some rows.
class TypeContract : public ObjectStoreContract {};
class ReadContract : public ObjectStoreContract {};
class HeadContract : public ObjectStoreContract {};
class ListingContract : public ObjectStoreContract {};
class ReadOnlyContract : public ObjectStoreContract {};
class WritingContract : public ObjectStoreContract {};

const std::vector<std::pair<std::string, std::string>> kObjects = {
    {"a/1", "first object"}, {"a/2", "second"}, {"a/sub/3", ""}, {"b/1", "another prefix"}};

TEST_P(TypeContract, TellsItsType) {
  const auto store = StoreWith({});
  EXPECT_EQ(store->Type(), GetParam().type);
}

TEST_P(ReadContract, ReadsWholeAndRangedObjectsIntoTheCallersBuffer) {
  const auto store = StoreWith(kObjects);
  struct Case {
    std::string key;
    uint64_t offset;
    size_t size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a/1", 0, 12, "first object"},  // exactly the object
      {"a/1", 0, 64, "first object"},  // a buffer larger than the object
      {"a/1", 6, 3, "obj"},            // a range inside
      {"a/1", 6, 64, "object"},        // from an offset to the end
      {"a/2", 0, 0, ""},               // an empty buffer reads nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store->Get(dataset_.bucket, c.key, c.offset, c.size), c.expected)
        << c.key << " from " << c.offset << ", " << c.size << " bytes";
  }
}

TEST_P(HeadContract, HeadsReportSizes) {
  const auto store = StoreWith(kObjects);
  for (const auto& [key, data] : kObjects) {
    EXPECT_EQ(store->Head(dataset_.bucket, key), data.size()) << key;
  }
}

TEST_P(ListingContract, ListsEveryObjectUnderAPrefixInKeyOrder) {
  const auto store = StoreWith(kObjects);
  using Listing = std::vector<std::pair<std::string, uint64_t>>;
  struct Case {
    std::string prefix;
    Listing expected;
  };
  const std::vector<Case> cases = {
      {"", {{"a/1", 12}, {"a/2", 6}, {"a/sub/3", 0}, {"b/1", 14}}},
      {"a/", {{"a/1", 12}, {"a/2", 6}, {"a/sub/3", 0}}},
      {"a/sub", {{"a/sub/3", 0}}},
      {"c/", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store->List(dataset_.bucket, c.prefix), c.expected) << "prefix '" << c.prefix << "'";
  }
}

// More objects than any back end puts on one page: the pages, walked with
// the caller's context, hold each object once.
TEST_P(ListingContract, ListingsContinueAcrossPages) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 1005; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "p/%04d", i);
    many.emplace_back(key, "x");
  }
  const auto store = StoreWith(many, "pages");
  const auto listed = store->List(dataset_.bucket, "p/");
  ASSERT_EQ(listed.size(), many.size());
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(listed[i].first, many[i].first);
  }
}

TEST_P(ObjectStoreContract, MissingBucketsAndObjectsFailAlike) {
  const auto store = StoreWith(kObjects);
  const std::string none = UniqueBucket("none");
  if (store->Offers(Operation::BucketExists)) {
    EXPECT_TRUE(store->BucketExists(dataset_.bucket));
    EXPECT_FALSE(store->BucketExists(none));
  }
  if (store->Offers(Operation::Get)) {
    store->ExpectNotFound([&] { store->Get(dataset_.bucket, "a/none", 0, 4); }, false, "Get of a missing key");
    store->ExpectNotFound([&] { store->Get(none, "a/1", 0, 4); }, true, "Get in a missing bucket");
  }
  if (store->Offers(Operation::Head)) {
    store->ExpectNotFound([&] { store->Head(dataset_.bucket, "a/none"); }, false, "Head of a missing key");
    store->ExpectNotFound([&] { store->Head(none, "a/1"); }, true, "Head in a missing bucket");
  }
}

// Every writing operation of a read-only store is refused before it looks at
// anything, and the data stays as it was.
TEST_P(ReadOnlyContract, ReadOnlyFormsRefuseEveryWrite) {
  const auto store = StoreWith(kObjects);
  const std::string none = UniqueBucket("none");
  struct Case {
    Operation operation;
    std::string name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {Operation::CreateBucket, "CreateBucket", [&] { store->CreateBucket(none); }},
      {Operation::EmptyBucket, "EmptyBucket", [&] { store->EmptyBucket(dataset_.bucket); }},
      {Operation::DeleteBucket, "DeleteBucket", [&] { store->DeleteBucket(dataset_.bucket); }},
      {Operation::Put, "PutObject", [&] { store->Put(dataset_.bucket, "a/1", "changed"); }},
      {Operation::Delete, "DeleteObject", [&] { store->Delete(dataset_.bucket, "a/1"); }},
  };
  for (const Case& c : cases) {
    if (!store->Offers(c.operation)) {
      continue;
    }
    try {
      c.call();
      ADD_FAILURE() << c.name << " was not refused";
    } catch (const ObjectStoreAccessException& e) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)),
                c.name + " is forbidden when accessing the object store in read-only mode.");
    }
  }
  if (store->Offers(Operation::Get)) {
    EXPECT_EQ(store->Get(dataset_.bucket, "a/1", 0, 64), "first object");
  }
  if (store->Offers(Operation::BucketExists)) {
    EXPECT_FALSE(store->BucketExists(none));
  }
}

TEST_P(WritingContract, WritesReplaceAndDeleteObjects) {
  const auto store = StoreWith(kObjects);
  const std::string& bucket = dataset_.bucket;
  store->Put(bucket, "a/1", "replaced");
  EXPECT_EQ(store->Get(bucket, "a/1", 0, 64), "replaced");
  EXPECT_EQ(store->Head(bucket, "a/1"), 8U);
  store->Put(bucket, "new", "");
  EXPECT_EQ(store->Head(bucket, "new"), 0U);
  store->Delete(bucket, "a/2");
  EXPECT_EQ(store->List(bucket, "a/"), (std::vector<std::pair<std::string, uint64_t>>{{"a/1", 8}, {"a/sub/3", 0}}));
  ExpectFailure<ObjectNotFoundException>([&] { store->Head(bucket, "a/2"); }, 0, "Head of a deleted key");
  ExpectFailure<BucketNotFoundException>([&] { store->Put(UniqueBucket("none"), "k", "data"); }, std::nullopt,
                                         "Put into a missing bucket");
}

TEST_P(WritingContract, BucketsAreCreatedEmptiedAndDeleted) {
  const auto store = StoreWith(kObjects);
  const std::string& bucket = dataset_.bucket;
  store->CreateBucket(bucket);  // an existing bucket stays as it is
  EXPECT_EQ(store->List(bucket, "").size(), kObjects.size());
  ExpectFailure<BucketNotEmptyException>([&] { store->DeleteBucket(bucket); }, 1, "DeleteBucket of a full bucket");
  EXPECT_TRUE(store->BucketExists(bucket));
  store->EmptyBucket(bucket);
  EXPECT_TRUE(store->List(bucket, "").empty());
  store->DeleteBucket(bucket);
  EXPECT_FALSE(store->BucketExists(bucket));
  ExpectFailure<BucketNotFoundException>([&] { store->DeleteBucket(bucket); }, std::nullopt,
                                         "DeleteBucket of a missing bucket");
}

std::string RowName(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

bool Offers(const Backend& backend, Operation operation) { return backend.offers(operation); }

INSTANTIATE_TEST_SUITE_P(Backends, ObjectStoreContract, ::testing::ValuesIn(Backends()), RowName);
INSTANTIATE_TEST_SUITE_P(Backends, TypeContract, ::testing::ValuesIn(BackendsWhere([](const Backend& b) {
                           return Offers(b, Operation::Type);
                         })),
                         RowName);
INSTANTIATE_TEST_SUITE_P(Backends, ReadContract, ::testing::ValuesIn(BackendsWhere([](const Backend& b) {
                           return Offers(b, Operation::Get);
                         })),
                         RowName);
INSTANTIATE_TEST_SUITE_P(Backends, HeadContract, ::testing::ValuesIn(BackendsWhere([](const Backend& b) {
                           return Offers(b, Operation::Head);
                         })),
                         RowName);
INSTANTIATE_TEST_SUITE_P(Backends, ListingContract, ::testing::ValuesIn(BackendsWhere([](const Backend& b) {
                           return Offers(b, Operation::List);
                         })),
                         RowName);
INSTANTIATE_TEST_SUITE_P(Backends, ReadOnlyContract,
                         ::testing::ValuesIn(BackendsWhere([](const Backend& b) { return b.readOnly; })), RowName);
// A writing store offers every operation of the contract.
INSTANTIATE_TEST_SUITE_P(Backends, WritingContract,
                         ::testing::ValuesIn(BackendsWhere([](const Backend& b) { return !b.readOnly; })), RowName);

}  // namespace
