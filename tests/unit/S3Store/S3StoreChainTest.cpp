// The S3 store on the full chain the client builds (caller, scheduler,
// store) and beside it: through a TCP relay that stalls, trickles, resets
// and refuses like a misbehaving peer; its bounded waits; presigned URLs
// read by a plain HTTP client; and the logs of a whole run, searched for the
// secret and for every signature that went over the wire.
#include <poll.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Compat/Http/CurlHttpClient.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "LogCapture.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "ObjectStore/S3Store/S3PresignedUrlGenerator.h"
#include "S3StoreTestSupport.h"
#include "TcpRelay.h"
#include "ThrownBy.h"
#include "SchedulerSettingsActor.h"

namespace {

using s3_test::Params;
using s3_test::Peer;

/// A ping period no test outlives: the probe timer never fires by itself.
constexpr uint64_t kNoPing = 3600000;

using SettingsActor = SchedulerSettingsActor;

class WaitProbe {
 public:
  virtual ~WaitProbe() = default;
  /// Waits until the `trueAt`th evaluation of the condition holds; returns
  /// the number of evaluations.
  virtual uint32_t WaitUntil(uint32_t trueAt) = 0;
};

class ProbedStore : public CallableActor<S3Store, WaitProbe> {
 public:
  using CallableActor<S3Store, WaitProbe>::CallableActor;
  uint32_t WaitUntil(uint32_t trueAt) override {
    uint32_t evaluations = 0;
    WaitForOperation([&] { return ++evaluations >= trueAt; });
    return evaluations;
  }
};

class S3StoreChainTest : public s3_test::S3StoreFixture {
 protected:
  /// The chain caller -> scheduler -> store -> relay -> server; the store's
  /// client gives up on a request after `requestTimeoutMs` without data.
  void StartChain(const std::string& name, long requestTimeoutMs, std::map<std::string, uint64_t> settings = {}) {
    relay_ = std::make_unique<TcpRelay>(Peer().Port());
    S3StoreTimings timings;
    timings.requestTimeoutMs = requestTimeoutMs;
    timings.connectTimeoutMs = requestTimeoutMs;
    // Made straight at the server and at its own pace: a server just started
    // on a loaded machine may take longer than a short time-out under test to
    // answer its first request.
    bucket_ = NewBucket(MakeStore(), name);
    store_ = MakeStore(Params(relay_->Endpoint()), false, timings);
    settings_ = system_.CreateActorOf(system_.GetDispatcher(), "Settings" + name,
                                      [settings] { return new SettingsActor(settings); });
    scheduler_ = system_.CreateActorOf(system_.GetDispatcher(), "ObjectScheduler" + name, [this] {
      return new ObjectStoreScheduler(bucket_, "", store_, settings_, nullptr,
                                      std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), kNoPing, true,
                                      4 << 20);
    });
  }

  std::string Read(const std::string& key, size_t size) {
    std::vector<char> memory(size);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    const MemRange read =
        On(scheduler_, &ObjectStore::GetObject, bucket_, key, &buffer, uint64_t{0}, GetObjectOptions());
    return std::string(read.Data(), read.Size());
  }
  void Write(const std::string& key, const std::string& data) { Put(scheduler_, bucket_, key, data); }
  ObjectStoreInfo Info() { return On(scheduler_, &ObjectStoreSchedulerBase::GetInfo); }
  ConnectionState State() { return On(scheduler_, &ObjectStoreSchedulerBase::GetConnectionState); }

  std::unique_ptr<TcpRelay> relay_;
  ActorRef store_;
  ActorRef settings_;
  ActorRef scheduler_;
  std::string bucket_;
};

TEST_F(S3StoreChainTest, AStalledPeerFailsEachAttemptInTimeLosesTheStoreAndTheWindowGrowsBack) {
  StartChain("stall", 300, {{"MaxDownloadConns", 16}});  // window 8
  const std::string data(256 << 10, 's');
  Write("obj", data);
  EXPECT_EQ(Read("obj", data.size()), data);
  const uint32_t before = Info().getWindow;
  On(scheduler_, &ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{700});
  relay_->SetMode(TcpRelay::Mode::Stall);
  // Each attempt ends at the client's time-out; the retries end at the
  // scheduler's maximum retry time.
  const Thrown stalled = ThrownBy<S3StoreException>([&] { Read("obj", data.size()); });
  EXPECT_NE(stalled.message.find("No data moved"), std::string::npos) << stalled.message;
  EXPECT_EQ(State(), ConnectionState::Lost);
  EXPECT_THROW(Read("obj", data.size()), ObjectStoreInaccessibleException);
  const uint32_t shrunk = Info().getWindow;
  EXPECT_LT(shrunk, before);

  relay_->SetMode(TcpRelay::Mode::Pass);
  On(scheduler_, &ObjectStoreSchedulerBase::CheckConnectionState);
  EXPECT_EQ(State(), ConnectionState::Connected);
  const std::string small = "small";
  Write("small", small);
  uint32_t window = shrunk;
  for (int i = 0; i < 200 && window <= shrunk; ++i) {
    EXPECT_EQ(Read("small", 16), small);
    window = Info().getWindow;
  }
  EXPECT_GT(window, shrunk);
}

TEST_F(S3StoreChainTest, AResetCancelsTheTransferInFlightAndTheReadIsRepeatedOnANewConnection) {
  StartChain("reset", 5000);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
  }
  Write("obj", data);
  LogCapture log(storeName_);
  // A few bytes per tick: the read takes minutes unless something ends it.
  relay_->SetMode(TcpRelay::Mode::Trickle, 512, 5);
  const int accepted = relay_->Accepted();
  const uint64_t sent = relay_->ClientBytes();
  std::string read;
  std::thread reader([&] { read = Read("obj", data.size()); });
  // The request is on the wire (the answer trickles back).
  relay_->WaitFor([&](int, uint64_t bytes) { return bytes > sent; });
  On(scheduler_, &ObjectStoreConfig::ResetConnections);
  relay_->SetMode(TcpRelay::Mode::Pass);
  reader.join();
  EXPECT_EQ(read, data);
  EXPECT_EQ(log.Count("Resetting S3 client connections"), 1) << log.Joined();
  // The repeat came over a connection of the new client.
  EXPECT_EQ(relay_->Accepted(), accepted + 1);
  const ObjectStorePerformance performance = On(scheduler_, &ObjectStoreSchedulerBase::GetPerformance);
  EXPECT_EQ(performance.get.failed, 0u);
  EXPECT_EQ(performance.get.completed, 1u);
}

TEST_F(S3StoreChainTest, AStoppedPeerIsRetriedUntilItIsBack) {
  StartChain("stopped", 2000);
  relay_->SetMode(TcpRelay::Mode::Refuse);
  const int accepted = relay_->Accepted();
  const std::string data = "written while the peer was down";
  std::thread writer([&] { Write("obj", data); });
  relay_->WaitFor([&](int connections, uint64_t) { return connections >= accepted + 3; });
  relay_->SetMode(TcpRelay::Mode::Pass);
  writer.join();
  EXPECT_EQ(On(scheduler_, &ObjectStore::HeadObject, bucket_, std::string("obj")).size, data.size());
  const ObjectStorePerformance performance = On(scheduler_, &ObjectStoreSchedulerBase::GetPerformance);
  EXPECT_GE(performance.put.failed, 2u);
  EXPECT_EQ(performance.put.completed, 1u);
  EXPECT_EQ(State(), ConnectionState::Connected);
}

TEST_F(S3StoreChainTest, WaitingForTheServiceIsBoundedAndWarnedAboutEveryTenChecks) {
  const ObjectStoreProviderConfig provider(Params(Peer().Endpoint()));
  S3StoreTimings timings;
  timings.pauseMs = 1;
  timings.maxEvaluations = 25;
  const ActorRef store = system_.CreateActorOf(system_.GetDispatcher(), "ProbedStore", [provider, timings] {
    return new ProbedStore(provider, ObjectStoreConcurrency{4, 4}, StorageClass::Standard, std::nullopt, timings);
  });
  LogCapture log("ProbedStore");
  EXPECT_EQ(On(store, &WaitProbe::WaitUntil, uint32_t{23}), 23u);
  EXPECT_EQ(log.Count("Timeout in S3Store::WaitForOperation: waited 10 times for the operation to finish, but "
                      "it's still going..."),
            2)
      << log.Joined();
  const Thrown endless = ThrownBy<ObjectStoreException>([&] { On(store, &WaitProbe::WaitUntil, uint32_t{1000}); });
  EXPECT_NE(endless.message.find("did not finish after 25 checks"), std::string::npos) << endless.message;
}

std::shared_ptr<Aws::Http::HttpResponse> Fetch(const std::string& url, Aws::Http::HttpMethod method,
                                               const std::string& body = "") {
  Aws::Client::ClientConfiguration configuration;
  Aws::Http::CurlHttpClient client(configuration);
  auto request = std::make_shared<Aws::Http::HttpRequest>(Aws::Http::URI(url), method);
  if (method == Aws::Http::HttpMethod::HTTP_PUT) {
    request->AddContentBody(std::make_shared<std::stringstream>(body));
    request->SetHeaderValue("content-length", std::to_string(body.size()));
  }
  return client.MakeRequest(request);
}

std::string BodyOf(const Aws::Http::HttpResponse& response) {
  std::ostringstream text;
  text << response.GetResponseBody().rdbuf();
  return text.str();
}

TEST_F(S3StoreChainTest, PresignedUrlsReadAndWriteWithoutCredentials) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "presigned");
  Put(store, bucket, "dir/with space+~", "presigned content");
  const ObjectStoreProviderConfig provider(Params(Peer().Endpoint()));
  const S3PresignedUrlGenerator generator(bucket, provider, Logger("Presign"));

  const std::string get = generator.GenerateGetUrl("dir/with space+~", 60);
  EXPECT_NE(get.find("X-Amz-Signature="), std::string::npos) << get;
  auto response = Fetch(get, Aws::Http::HttpMethod::HTTP_GET);
  EXPECT_EQ(static_cast<int>(response->GetResponseCode()), 200);
  EXPECT_EQ(BodyOf(*response), "presigned content");
  response = Fetch(generator.GenerateHeadUrl("dir/with space+~", 60), Aws::Http::HttpMethod::HTTP_HEAD);
  EXPECT_EQ(static_cast<int>(response->GetResponseCode()), 200);
  EXPECT_EQ(response->GetHeader("content-length"), "17");
  // The signature covers the method and the URL.
  std::string tampered = get;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(static_cast<int>(Fetch(tampered, Aws::Http::HttpMethod::HTTP_GET)->GetResponseCode()), 403);
  EXPECT_EQ(static_cast<int>(Fetch(get, Aws::Http::HttpMethod::HTTP_HEAD)->GetResponseCode()), 403);

  // A write through a URL signed for PUT.
  auto client = s3_test::MakeClient(Peer().Endpoint());
  const std::string put = client->GeneratePresignedUrl(bucket, "uploaded", Aws::Http::HttpMethod::HTTP_PUT, 60);
  EXPECT_EQ(static_cast<int>(Fetch(put, Aws::Http::HttpMethod::HTTP_PUT, "sent by URL")->GetResponseCode()), 200);
  EXPECT_EQ(Get(store, bucket, "uploaded", 0, 11), "sent by URL");

  // Each generator names its own bucket; signing contacts nobody, not even
  // a proxy that is not there.
  ObjectStoreConnectionParams proxied = Params(Peer().Endpoint());
  proxied.emplace_back("proxy", "http://127.0.0.1:9");
  for (const char* name : {"a-bucket", "b-bucket"}) {
    const S3PresignedUrlGenerator other(name, ObjectStoreProviderConfig(proxied), Logger("Presign"));
    EXPECT_NE(other.GenerateGetUrl("k", 60).find("/" + std::string(name) + "/k?"), std::string::npos);
  }
  // Without credentials there is nothing to sign with.
  const S3PresignedUrlGenerator anonymous(bucket, ObjectStoreProviderConfig({{"endpoint", Peer().Endpoint()}}),
                                          Logger("Presign"));
  EXPECT_EQ(anonymous.GenerateGetUrl("k", 60), "");
}

TEST_F(S3StoreChainTest, NoLogLineCarriesTheSecretOrASignature) {
  StartChain("secrets", 5000);
  const ScopedEveryLoggerLevel trace(Poco::Message::PRIO_TRACE);
  CapturedLog& captured = CapturedLog::Instance();
  captured.Clear();
  relay_->Record(true);
  const std::string data = "secret-free";
  Write("obj", data);
  EXPECT_EQ(Read("obj", data.size()), data);
  On(scheduler_, &ObjectStore::ListObjects, bucket_, std::string(), static_cast<ListObjectsContext*>(nullptr));
  ThrownBy<ObjectNotFoundException>([&] { On(scheduler_, &ObjectStore::HeadObject, bucket_, std::string("none")); });
  // Refused signatures and a reconfiguration with the secret go by too.
  const std::string wrongSecret = "wrong-secret-that-must-not-be-logged-000";
  On(store_, &ObjectStoreConfig::Reconfigure, Params(relay_->Endpoint(), S3rverPeer::kAccessKeyId, wrongSecret));
  ThrownBy<ObjectStoreAuthException>([&] { Put(store_, bucket_, "refused", data); });
  On(store_, &ObjectStoreConfig::Reconfigure, Params(relay_->Endpoint()));
  const S3PresignedUrlGenerator generator(bucket_, ObjectStoreProviderConfig(Params(relay_->Endpoint())),
                                          Logger("Presign"));
  const std::string url = generator.GenerateGetUrl("obj", 60);
  EXPECT_EQ(BodyOf(*Fetch(url, Aws::Http::HttpMethod::HTTP_GET)), data);
  const std::vector<CapturedLog::Line> lines = captured.Flush();

  std::set<std::string> signatures;
  const std::string wire = relay_->Recorded();
  const std::regex signature("Signature=([0-9a-f]{64})");
  for (auto match = std::sregex_iterator(wire.begin(), wire.end(), signature); match != std::sregex_iterator();
       ++match) {
    signatures.insert((*match)[1]);
  }
  EXPECT_GE(signatures.size(), 6u);
  // The capture saw the run: the store's calls and the client layer's lines.
  size_t storeLines = 0;
  for (const CapturedLog::Line& line : lines) {
    storeLines += line.Text().find("PutObject[") != std::string::npos ? 1 : 0;
    for (const std::string& secret : {std::string(S3rverPeer::kSecretKey), wrongSecret}) {
      EXPECT_EQ(line.line.find(secret), std::string::npos) << line.line;
    }
    for (const std::string& value : signatures) {
      EXPECT_EQ(line.line.find(value), std::string::npos) << line.line;
    }
    EXPECT_EQ(line.line.find("X-Amz-Signature"), std::string::npos) << line.line;
    EXPECT_EQ(line.line.find(S3rverPeer::kAccessKeyId), std::string::npos) << line.line;
  }
  EXPECT_GE(storeLines, 2u);
}

}  // namespace
