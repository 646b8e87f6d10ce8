// The read-only form of a store, through its actor: the five writing
// operations are refused before the store looks at anything, and every
// other call answers exactly as the plain store over the same data does.
#include "ObjectStore/ReadOnlyStore/ReadOnlyObjectStore.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "CallableTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "ThrownBy.h"
#include "UnservedConfigManager.h"

namespace {

using callable_test::SystemFixture;

template <typename T>
concept Wrappable = requires {
  typename ReadOnlyObjectStore<T>;
};
static_assert(Wrappable<MemObjectStore>);
static_assert(!Wrappable<ObjectStoreConfig>, "only object stores have a read-only form");
static_assert(!Wrappable<int>);

const std::string kSuffix = " is forbidden when accessing the object store in read-only mode.";

class ReadOnlyObjectStoreTest : public SystemFixture {
 protected:
  ActorRef readOnly_ = system_.CreateActorOf(system_.GetDispatcher(), "ReadOnlyStore",
                                             [] { return new ReadOnlyObjectStore<MemObjectStore>("b"); });
  ActorRef plain_ =
      system_.CreateActorOf(system_.GetDispatcher(), "PlainStore", [] { return new MemObjectStore("b"); });
};

TEST_F(ReadOnlyObjectStoreTest, RefusesEveryWriteBeforeLookingAtItsArguments) {
  const std::string data = "data";
  const MemRange range(data.data(), data.size());
  // Buckets and keys that exist and that do not: the refusal comes first,
  // never the store's own not-found errors.
  struct Case {
    std::string operation;
    std::function<void(const ActorRef&)> call;
  };
  const std::vector<Case> cases = {
      {"CreateBucket",
       [](const ActorRef& s) { CallExternal(0, s, &ObjectStore::CreateBucket, std::string("b"), std::string()); }},
      {"CreateBucket",
       [](const ActorRef& s) { CallExternal(0, s, &ObjectStore::CreateBucket, std::string("new"), std::string()); }},
      {"EmptyBucket", [](const ActorRef& s) { CallExternal(0, s, &ObjectStore::EmptyBucket, std::string("b")); }},
      {"EmptyBucket", [](const ActorRef& s) { CallExternal(0, s, &ObjectStore::EmptyBucket, std::string("no")); }},
      {"DeleteBucket",
       [](const ActorRef& s) { CallExternal(0, s, &ObjectStore::DeleteBucket, std::string("b"), std::string()); }},
      {"DeleteBucket",
       [](const ActorRef& s) { CallExternal(0, s, &ObjectStore::DeleteBucket, std::string("no"), std::string()); }},
      {"PutObject",
       [&](const ActorRef& s) {
         CallExternal(0, s, &ObjectStore::PutObject, std::string("b"), std::string("k"), range,
                      ObjectStoreRetryStrategy::NoRetry);
       }},
      {"PutObject",
       [](const ActorRef& s) {
         CallExternal(0, s, &ObjectStore::PutObject, std::string("b"), std::string("empty"), MemRange(),
                      ObjectStoreRetryStrategy::RetryWithTimeout);
       }},
      {"PutObject",
       [&](const ActorRef& s) {
         CallExternal(0, s, &ObjectStore::PutObject, std::string("no"), std::string("k"), range,
                      ObjectStoreRetryStrategy::NoRetry);
       }},
      {"DeleteObject",
       [](const ActorRef& s) {
         CallExternal(0, s, &ObjectStore::DeleteObject, std::string("b"), std::string("k"));
       }},
      {"DeleteObject",
       [](const ActorRef& s) {
         CallExternal(0, s, &ObjectStore::DeleteObject, std::string("no"), std::string("k"));
       }},
  };
  const ObjectStore::RetryOnlyRetriableErrors retryPolicy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ExpectWrapped<ObjectStoreAccessException>([&] { c.call(readOnly_); }, c.operation + kSuffix);
    try {
      c.call(readOnly_);
    } catch (const ObjectStoreException& e) {
      EXPECT_EQ(e.Flag(), 1);
      EXPECT_TRUE(retryPolicy.ShouldRetry(e));
      EXPECT_NE(std::string(e.what()).find("ForbiddenOperation"), std::string::npos) << e.what();
    }
  }

  // Nothing changed: the bucket is there, empty, and nothing was created.
  EXPECT_TRUE(CallExternal(0, readOnly_, &ObjectStore::BucketExists, std::string("b"), std::string()));
  EXPECT_FALSE(CallExternal(0, readOnly_, &ObjectStore::BucketExists, std::string("new"), std::string()));
  ListObjectsContext context;
  EXPECT_TRUE(
      CallExternal(0, readOnly_, &ObjectStore::ListObjects, std::string("b"), std::string(), &context).empty());
  EXPECT_FALSE(context.truncated);
}

TEST_F(ReadOnlyObjectStoreTest, ReadsAndControlsAnswerAsThePlainStore) {
  std::string storage(8, 'x');
  BasicMutableBuffer buffer(storage.data(), storage.size());
  // Each read's answer, or its error as "class name: message".
  const auto outcome = [](const std::function<std::string()>& read) -> std::string {
    try {
      return read();
    } catch (const ObjectNotFoundException& e) {
      return std::string("ObjectNotFound: ") + GetOriginalExceptionMessage(e);
    } catch (const BucketNotFoundException& e) {
      return std::string("BucketNotFound: ") + GetOriginalExceptionMessage(e);
    } catch (const NotImplementedException& e) {
      return std::string("NotImplemented: ") + GetOriginalExceptionMessage(e);
    }
  };
  const std::vector<std::pair<std::string, std::function<std::string(const ActorRef&)>>> reads = {
      {"GetType",
       [](const ActorRef& s) {
         return std::to_string(static_cast<int>(CallExternal(0, s, &ObjectStore::GetType)));
       }},
      {"BucketExists b",
       [](const ActorRef& s) {
         return std::to_string(CallExternal(0, s, &ObjectStore::BucketExists, std::string("b"), std::string()));
       }},
      {"BucketExists no",
       [](const ActorRef& s) {
         return std::to_string(CallExternal(0, s, &ObjectStore::BucketExists, std::string("no"), std::string()));
       }},
      {"HeadObject",
       [](const ActorRef& s) {
         return CallExternal(0, s, &ObjectStore::HeadObject, std::string("b"), std::string("k")).key;
       }},
      {"GetObject missing bucket",
       [&](const ActorRef& s) {
         return std::to_string(CallExternal(0, s, &ObjectStore::GetObject, std::string("no"), std::string("k"),
                                            &buffer, uint64_t{0}, GetObjectOptions{})
                                   .Size());
       }},
      {"ListObjects",
       [](const ActorRef& s) {
         ListObjectsContext context{true, "m"};
         const size_t n =
             CallExternal(0, s, &ObjectStore::ListObjects, std::string("b"), std::string(), &context).size();
         return std::to_string(n) + " " + std::to_string(context.truncated) + " " + context.marker;
       }},
      {"ConstructBucketName",
       [](const ActorRef& s) {
         return CallExternal(0, s, &ObjectStore::ConstructBucketName, std::string("p"),
                             std::string("0123456789abcdef"));
       }},
      {"Reconfigure then GetConnectionParams",
       [](const ActorRef& s) {
         CallExternal(0, s, &ObjectStoreConfig::Reconfigure, ObjectStoreConfig::ConnectionParams{{"n", "v"}});
         CallExternal(0, s, &ObjectStoreConfig::SetConcurrency, ObjectStoreConcurrency{1, 2});
         CallExternal(0, s, &ObjectStoreConfig::ResetConnections);
         const auto params = CallExternal(0, s, &ObjectStoreConfig::GetConnectionParams);
         return params.size() == 1 ? params[0].first + "=" + params[0].second : "?";
       }},
      {"ChangedRemoteCacheConfiguration",
       [](const ActorRef& s) {
         CallExternal(0, s, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
                      std::optional<RemoteCacheConfiguration>());
         return std::string("served");
       }},
      {"GetInfo",
       [](const ActorRef& s) {
         return std::to_string(CallExternal(0, s, &ObjectStoreSchedulerBase::GetInfo).accessible);
       }},
  };
  for (const auto& entry : reads) {
    // Named, not bound: clang 14 (the sanitizer build's) lets no lambda
    // capture a structured binding.
    const auto& name = entry.first;
    const auto& read = entry.second;
    SCOPED_TRACE(name);
    const std::string plain = outcome([&] { return read(plain_); });
    EXPECT_EQ(outcome([&] { return read(readOnly_); }), plain);
  }
  EXPECT_EQ(outcome([&] { return reads[0].second(readOnly_); }), "2");
  EXPECT_EQ(outcome([&] { return reads[3].second(readOnly_); }), "ObjectNotFound: Object not found!");
  EXPECT_EQ(outcome([&] { return reads[8].second(readOnly_); }),
            "NotImplemented: This operation is not implemented.");
}

TEST_F(ReadOnlyObjectStoreTest, RefusalsWriteNoLogLine) {
  LogCapture capture("ReadOnlyStore");
  EXPECT_FALSE(MessageOf<ObjectStoreAccessException>([&] {
                 CallExternal(0, readOnly_, &ObjectStore::PutObject, std::string("b"), std::string("k"), MemRange(),
                              ObjectStoreRetryStrategy::NoRetry);
               }).empty());
  // A read passes on to the store, which traces it: the capture does see
  // the actor's lines.
  EXPECT_FALSE(MessageOf<ObjectNotFoundException>([&] {
                 CallExternal(0, readOnly_, &ObjectStore::HeadObject, std::string("b"), std::string("none"));
               }).empty());
  EXPECT_EQ(capture.Count("MemObjectStore::HeadObject bucket=b, key=none"), 1) << capture.Joined();
  EXPECT_EQ(capture.Count("PutObject"), 0) << capture.Joined();
  EXPECT_EQ(capture.Count("forbidden"), 0) << capture.Joined();
}

/// The scheduler's settings, each of its table's names with a value the
/// table accepts.
class SchedulerSettings : public UnservedConfigManager {
 public:
  Config::SettingList RegisterActor(const std::string& name) override { return GetTargetSettings(name); }

  Config::SettingList GetTargetSettings(const std::string& target) override {
    const std::map<std::string, uint64_t> values = {
        {"MaxDownloadConns", 8},          {"MaxUploadConns", 8},          {"MaxDownloadRate", UINT64_MAX},
        {"MaxUploadRate", UINT64_MAX},    {"RetryTimeout", 60},           {"GetLatencyLowAlert", 2500},
        {"GetLatencyMediumAlert", 5000},  {"GetLatencyHighAlert", 10000}, {"PutLatencyLowAlert", 5000},
        {"PutLatencyMediumAlert", 10000}, {"PutLatencyHighAlert", 15000}};
    Config::SettingList settings;
    for (const Config::SettingDefinition& definition : Config::GetClientObjectStoreSettings()) {
      const uint64_t value = values.at(definition.name);
      if (definition.GetType() == TupleElementType::UInt64) {
        settings.emplace_back(target + "." + definition.name, value);
      } else {
        settings.emplace_back(target + "." + definition.name, static_cast<uint32_t>(value));
      }
    }
    return settings;
  }
};

// Where a read-only client meets its store: behind the scheduler, which
// hands the refusal back unchanged and still serves reads from the store.
TEST_F(ReadOnlyObjectStoreTest, TheSchedulerAboveHandsBackTheRefusal) {
  const ActorRef settings =
      system_.CreateActorOf(system_.GetDispatcher(), "Settings", [] { return new SchedulerSettings(); });
  const ActorRef scheduler = system_.CreateActorOf(system_.GetDispatcher(), "ObjectScheduler", [&] {
    return new ObjectStoreScheduler("b", "", readOnly_, settings, nullptr,
                                    std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), 3600000, true, 4096);
  });
  const std::string data = "data";
  ExpectWrapped<ObjectStoreAccessException>(
      [&] {
        CallExternal(0, scheduler, &ObjectStore::PutObject, std::string("b"), std::string("k"),
                     MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::NoRetry);
      },
      "PutObject" + kSuffix);
  EXPECT_TRUE(CallExternal(0, scheduler, &ObjectStore::BucketExists, std::string("b"), std::string()));
  EXPECT_EQ(MessageOf<ObjectNotFoundException>(
                [&] { CallExternal(0, scheduler, &ObjectStore::HeadObject, std::string("b"), std::string("k")); }),
            "Object not found!");
  EXPECT_EQ(CallExternal(0, scheduler, &ObjectStore::GetType), ObjectStore::Type::Memory);
}

TEST(BareOperationNameTest, TakesTheOperationWhateverTheClassPartIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"void ReadOnlyObjectStore<ObjectStoreClass>::PutObject(const string&, const string&, MemRange, "
       "ObjectStoreRetryStrategy) [with ObjectStoreClass = MemObjectStore; std::string = "
       "std::__cxx11::basic_string<char>]",
       "PutObject"},
      {"void ReadOnlyObjectStore<MemObjectStore>::CreateBucket(const std::string &, const std::string &) "
       "[ObjectStoreClass = MemObjectStore]",
       "CreateBucket"},
      {"void ReadOnlyObjectStore<Ns::Inner::Store>::DeleteObject(const std::string&, const std::string&)",
       "DeleteObject"},
      {"void EmptyBucket(const std::string&)", "EmptyBucket"},
  };
  for (const auto& [signature, name] : cases) {
    EXPECT_EQ(BareOperationName(signature.c_str()), name) << signature;
  }
}

}  // namespace
