// The Azure requests as the store's actor makes them: started on the
// actor's thread, answered as a message that the actor awaits, against the
// real emulator on 127.0.0.1.
#include "ObjectStore/AzureStore/AzureLowLevelHelper.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "AzuritePeer.h"
#include "CallableTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Compat/Azure/BlobClient.h"
#include "ThrownBy.h"

namespace {

using callable_test::SystemFixture;
using Helper = AzureLowLevelHelper;

/// Runs a test's code on an actor that may await, with its own reference.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual void Run(std::function<void(ResumableActor&, const ActorRefWeak&)> work) = 0;
};

// The work runs inside the actor's own call. It gets the actor to await on and a weak reference to
// it, which the requests take as the receiver of their answers.
class CallerActor : public CallableActor<Caller> {
 public:
  void Run(std::function<void(ResumableActor&, const ActorRefWeak&)> work) override { work(*this, GetSelf()); }
};

Helper::Token Cancelled() {
  pplx::cancellation_token_source source;
  // Cancelled before the token is handed out, so a call given this token finds it cancelled from
  // the start. The token shares the source's state and stays valid after the source is gone.
  source.cancel();
  return std::make_unique<AzureCancellationToken>(AzureCancellationToken{source.get_token()});
}

class AzureLowLevelHelperTest : public SystemFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Ready()) << peer_.Error(); }

  /// Runs `work` inside a call of the caller actor, bounded
  /// (FinishRunnerCall).
  void OnActor(const std::function<void(ResumableActor&, const ActorRefWeak&)>& work,
               const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    // The default arguments are evaluated where OnActor is called, so the file and line passed on
    // are those of the test, not of this helper.
    callable_test::FinishRunnerCall(MakeExternalCall(0, caller_, &Caller::Run, work), system_, caller_, file, line);
  }

  /// The request failure that `action` throws.
  static const AzureRequestException* Failure(const std::function<void()>& action, std::string* kept) {
    // Keeps a copy, since the caught exception is gone once its handler ends. The returned pointer
    // is good only until the next Failure() on the same thread overwrites the copy, so check one
    // result before asking for another.
    static thread_local AzureRequestException last("", "", 0, std::nullopt);
    try {
      action();
    } catch (const AzureRequestException& e) {
      last = e;
      *kept = GetOriginalExceptionMessage(e);
      return &last;
    }
    // The null returned after this is why callers check the pointer with ASSERT_NE before they use
    // it.
    ADD_FAILURE() << "no AzureRequestException";
    return nullptr;
  }

  // Before any client: the pool is sized before its first use.
  struct PoolSize {
    // Runs again for each test of the fixture, which works because asking for the same size
    // repeatedly is accepted; a different number would throw.
    PoolSize() { Helper::InitApi(65); }
  } poolSize_;
  AzuritePeer peer_;
  azure::storage::cloud_blob_client client_{
      azure::storage::cloud_storage_account::development_storage_account(peer_.BlobEndpoint()),
      azure::storage::blob_request_options{}};
  ActorRef caller_ = system_.CreateActorOf(system_.GetDispatcher(), "AzureCaller", [] { return new CallerActor(); });
};

TEST_F(AzureLowLevelHelperTest, RequestsAnswerTheAwaitingActor) {
  OnActor([&](ResumableActor& self, const ActorRefWeak& me) {
    EXPECT_TRUE(Helper::CreateContainerAsync(client_, "box", me)->Get(self));
    EXPECT_FALSE(Helper::CreateContainerAsync(client_, "box", me)->Get(self));
    EXPECT_TRUE(Helper::ContainerExistsAsync(client_, "box", me, nullptr)->Get(self));
    EXPECT_FALSE(Helper::ContainerExistsAsync(client_, "none", me, nullptr)->Get(self));

    const std::string data = "0123456789";
    // The MemRange points at `data` and the request runs in the background, so `data` must stay
    // alive until Get() returns.
    Helper::PutBlobAsync(client_, "box", "dir/k", MemRange(data.data(), data.size()), me, nullptr)->Get(self);
    // A blob of one byte, used further down for a read that starts past its end.
    Helper::PutBlobAsync(client_, "box", "other", MemRange(data.data(), 1), me, nullptr)->Get(self);

    // Reads land in the buffer's own memory; a short read leaves the rest.
    std::string storage = "xxxxxxxx";
    // The buffer covers only the first 4 of the 8 bytes, so the read from offset 3 brings "3456"
    // and must not touch the second half.
    BasicMutableBuffer buffer(storage.data(), 4);
    MemRange read = Helper::GetBlobAsync(client_, "box", "dir/k", &buffer, 3, me, nullptr)->Get(self);
    EXPECT_EQ(read.Data(), storage.data());
    EXPECT_EQ(storage, "3456xxxx");
    BasicMutableBuffer wide(storage.data(), 8);
    // From offset 8 only 2 of the 10 bytes are left. They replace "34", while "56" from the read
    // before and the filler stay: "8956xxxx".
    read = Helper::GetBlobAsync(client_, "box", "dir/k", &wide, 8, me, nullptr)->Get(self);
    EXPECT_EQ(read.Size(), 2u);
    EXPECT_EQ(storage, "8956xxxx");
    BasicMutableBuffer empty(storage.data(), 0);
    // A read of zero bytes is allowed and returns an empty range.
    EXPECT_EQ(Helper::GetBlobAsync(client_, "box", "dir/k", &empty, 0, me, nullptr)->Get(self).Size(), 0u);

    const ObjectInfo info = Helper::BlobPropertiesAsync(client_, "box", "dir/k", me, nullptr)->Get(self);
    EXPECT_EQ(info.key, "dir/k");
    EXPECT_EQ(info.size, 10u);
    // The time is in nanoseconds, hence the factor of 1000000000. The service reports whole
    // seconds, so nothing may remain below a second.
    EXPECT_GT(info.lastModified, 1600000000LL * 1000000000LL);
    EXPECT_EQ(info.lastModified % 1000000000LL, 0);

    // Starts out as truncated, so that the check for false below proves that the call has set it.
    ListObjectsContext context{true, ""};
    const std::vector<ObjectInfo> page =
        Helper::ListBlobsAsync(client_, "box", "dir/", &context, me, nullptr)->Get(self);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].key, "dir/k");
    EXPECT_EQ(page[0].lastModified, info.lastModified);
    EXPECT_FALSE(context.truncated);
    EXPECT_EQ(context.marker, "");
    // The context may be null when the caller doesn't page. Without a prefix both blobs are
    // listed.
    EXPECT_EQ(Helper::ListBlobsAsync(client_, "box", "", nullptr, me, nullptr)->Get(self).size(), 2u);

    Helper::DeleteBlobAsync(client_, "box", "dir/k", me, nullptr)->Get(self);
    std::string code;
    const AzureRequestException* missing =
        Failure([&] { Helper::BlobPropertiesAsync(client_, "box", "dir/k", me, nullptr)->Get(self); }, &code);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->HttpStatus(), 404);
    EXPECT_EQ(missing->Flag(), 1);
    EXPECT_NE(missing->Details().find("; http error code: 404"), std::string::npos) << missing->Details();
    EXPECT_FALSE(missing->InnerCondition().has_value());

    // This overwrites what `missing` points to, so its checks had to come first.
    const AzureRequestException* gone =
        Failure([&] { Helper::GetBlobAsync(client_, "none", "k", &buffer, 0, me, nullptr)->Get(self); }, &code);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->ErrorCode(), "ContainerNotFound");
    EXPECT_EQ(code, "ContainerNotFound");
    // "other" holds a single byte, so offset 5 lies past its end.
    const AzureRequestException* range =
        Failure([&] { Helper::GetBlobAsync(client_, "box", "other", &buffer, 5, me, nullptr)->Get(self); }, &code);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->HttpStatus(), 416);

    Helper::DeleteContainerAsync(client_, "box", me)->Get(self);
    EXPECT_FALSE(Helper::ContainerExistsAsync(client_, "box", me, nullptr)->Get(self));
  });
}

TEST_F(AzureLowLevelHelperTest, ACancelledTokenEndsEveryCancellableCall) {
  OnActor([&](ResumableActor& self, const ActorRefWeak& me) {
    Helper::CreateContainerAsync(client_, "box", me)->Get(self);
    std::string storage(4, 'x');
    BasicMutableBuffer buffer(storage.data(), storage.size());
    const std::string data = "data";
    // Each entry makes a fresh token when it runs. Blob "k" never exists, so a get or delete that
    // reached the service would fail with another error than the cancellation expected here.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"get", [&] { Helper::GetBlobAsync(client_, "box", "k", &buffer, 0, me, Cancelled())->Get(self); }},
        {"properties", [&] { Helper::BlobPropertiesAsync(client_, "box", "k", me, Cancelled())->Get(self); }},
        {"list", [&] { Helper::ListBlobsAsync(client_, "box", "", nullptr, me, Cancelled())->Get(self); }},
        {"put",
         [&] { Helper::PutBlobAsync(client_, "box", "k", MemRange(data.data(), 4), me, Cancelled())->Get(self); }},
        {"delete", [&] { Helper::DeleteBlobAsync(client_, "box", "k", me, Cancelled())->Get(self); }},
        {"exists", [&] { Helper::ContainerExistsAsync(client_, "box", me, Cancelled())->Get(self); }},
    };
    for (const auto& [name, call] : calls) {
      EXPECT_EQ(WrappedMessageOf<ObjectStoreOperationCancelledException>(call), "Operation was cancelled!") << name;
    }
    // The cancelled read left the buffer alone, and the empty listing after it shows that the
    // cancelled put stored nothing.
    EXPECT_EQ(storage, "xxxx");
    EXPECT_TRUE(Helper::ListBlobsAsync(client_, "box", "", nullptr, me, nullptr)->Get(self).empty());
  });
}

TEST_F(AzureLowLevelHelperTest, ARequestWithoutASenderStillRuns) {
  // Declared outside the actor call, so that the future can be looked at after that call has
  // ended.
  std::shared_ptr<Future<void>> future;
  OnActor([&](ResumableActor& self, const ActorRefWeak& me) {
    Helper::CreateContainerAsync(client_, "box", me)->Get(self);
    // Static because the call returns without waiting for the upload, which may still be reading
    // these bytes after the lambda has ended.
    static const std::string data = "data";
    future = Helper::PutBlobAsync(client_, "box", "orphan", MemRange(data.data(), 4), ActorRefWeak(), nullptr);
  });
  // Ready, never delivered: nobody is told.
  while (!future->IsReady()) {
    // With no actor to be told, no message ever announces the result, so the test has to poll.
    std::this_thread::yield();
  }
  EXPECT_FALSE(future->IsDelivered());
  OnActor([&](ResumableActor& self, const ActorRefWeak& me) {
    // The size of 4 proves that the upload was really carried out, although its result went to
    // nobody.
    EXPECT_EQ(Helper::BlobPropertiesAsync(client_, "box", "orphan", me, nullptr)->Get(self).size, 4u);
  });
}

TEST(AzureApiTest, ThePoolIsSizedOnceAndShutDownOnce) {
  // The pool belongs to the whole process and the fixture may have sized it already, so this must
  // be the fixture's number. Repeating it is harmless, and only another size throws.
  Helper::InitApi(65);
  Helper::InitApi(65);
  ExpectWrapped<InternalErrorException>([] { Helper::InitApi(64); }, "The Azure SDK thread pool is not resizable!");
  // Works once per process, so no other test may call it. In gtest's default order this suite runs
  // after the fixture's tests, whose requests need the pool.
  Helper::ShutdownApi();
  ExpectWrapped<InternalErrorException>([] { Helper::ShutdownApi(); },
                                        "Azure SDK needs to be shutdown only once per process lifetime");
}

}  // namespace
