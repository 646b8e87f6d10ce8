// The pieces of the S3 store one by one: the client layer's life cycle and
// its log bridge, the client set-up, the requests the helper builds and the
// errors it keeps; and, against the S3 server, the remote cache's host
// override and its hit flag.
#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Actors/CallAsync.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "Compat/Client/RetryStrategy.h"
#include "Compat/Http/CurlHttpClient.h"
#include "Compat/Utils/Logging/LogSystemInterface.h"
#include "LogCapture.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3ClientFactory.h"
#include "ObjectStore/S3Store/S3LowLevelHelper.h"
#include "S3StoreTestSupport.h"
#include "TcpRelay.h"
#include "ThrownBy.h"

namespace {

using AwsLevel = Aws::Utils::Logging::LogLevel;
using Aws::S3::S3Errors;
using s3_test::Params;
using s3_test::Peer;

TEST(AwsSdkManagerTest, LevelsMapBothWays) {
  const AwsLevel kTo[] = {AwsLevel::Off,   AwsLevel::Fatal, AwsLevel::Fatal, AwsLevel::Fatal, AwsLevel::Fatal,
                          AwsLevel::Fatal, AwsLevel::Fatal, AwsLevel::Warn,  AwsLevel::Trace, AwsLevel::Fatal};
  for (uint8_t level = 0; level < std::size(kTo); ++level) {
    EXPECT_EQ(ToAwsLogLevel(level), kTo[level]) << int{level};
  }
  const int kFrom[] = {0, 1, 7, 7, 8, 8, 8, 1};
  for (int level = 0; level < static_cast<int>(std::size(kFrom)); ++level) {
    EXPECT_EQ(FromAwsLogLevel(static_cast<AwsLevel>(level)), kFrom[level]) << level;
  }
}

TEST(AwsSdkManagerTest, TheLoggerFollowsTheLevelOfAwsAtEveryMessage) {
  AwsLogger logger;
  Poco::Logger& aws = Poco::Logger::get("AWS");
  const int saved = aws.getLevel();
  const struct {
    int level;
    AwsLevel reported;
    // The system priority each of Fatal, Error, Warn, Info arrives with (0: dropped).
    int fatal, error, warn, info;
  } kCases[] = {
      {6, AwsLevel::Fatal, 1, 0, 0, 0},
      {7, AwsLevel::Warn, 1, 7, 7, 0},
      {8, AwsLevel::Trace, 1, 7, 7, 8},
      {0, AwsLevel::Off, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    aws.setLevel(c.level);
    EXPECT_EQ(logger.GetLogLevel(), c.reported);
    CapturedLog& captured = CapturedLog::Instance();
    captured.Clear();
    const std::pair<AwsLevel, int> kMessages[] = {
        {AwsLevel::Fatal, c.fatal}, {AwsLevel::Error, c.error}, {AwsLevel::Warn, c.warn}, {AwsLevel::Info, c.info}};
    for (const auto& [level, priority] : kMessages) {
      std::ostringstream message;
      message << "message at " << static_cast<int>(level);
      logger.LogStream(level, "tag", message);
    }
    logger.Log(AwsLevel::Fatal, "tag", "formatted %d", 1);
    std::vector<std::pair<int, std::string>> seen;
    for (const CapturedLog::Line& line : captured.Flush()) {
      if (line.source == "AWS") {
        seen.emplace_back(line.priority, line.Text());
      }
    }
    size_t index = 0;
    for (const auto& [level, priority] : kMessages) {
      if (priority == 0) {
        continue;
      }
      ASSERT_LT(index, seen.size());
      EXPECT_EQ(seen[index].first, priority);
      // "<thread id> | <message>"; the tag is not shown.
      EXPECT_NE(seen[index].second.find(" | message at " + std::to_string(static_cast<int>(level))),
                std::string::npos)
          << seen[index].second;
      ++index;
    }
    EXPECT_EQ(index, seen.size());
  }
  aws.setLevel(saved);
}

TEST(AwsSdkManagerTest, TheFirstReferenceSetsUpTheLayerAndTheLastTakesItDown) {
  Poco::Logger& aws = Poco::Logger::get("AWS");
  const int saved = aws.getLevel();
  aws.setLevel(Poco::Message::PRIO_DEBUG);
  // References other tests of this program hold are handed back for the
  // test and taken again afterwards.
  int held = 0;
  while (Aws::Utils::Logging::GetLogSystem() != nullptr) {
    AwsSdkManager::ShutdownApi();
    ++held;
  }
  setenv("AWS_DEFAULT_REGION", "eu-central-1", 1);
  AwsSdkManager::InitApi();
  EXPECT_STREQ(std::getenv("AWS_DEFAULT_REGION"), "us-east-1");
  const auto first = Aws::Utils::Logging::GetLogSystem();
  ASSERT_NE(first, nullptr);
  AwsSdkManager::InitApi();
  AwsSdkManager::ShutdownApi();
  EXPECT_EQ(Aws::Utils::Logging::GetLogSystem(), first);
  AwsSdkManager::ShutdownApi();
  EXPECT_EQ(Aws::Utils::Logging::GetLogSystem(), nullptr);
  AwsSdkManager::ShutdownApi();  // without a reference: nothing
  AwsSdkManager::InitApi();
  const auto second = Aws::Utils::Logging::GetLogSystem();
  EXPECT_NE(second, nullptr);
  EXPECT_NE(second, first);
  AwsSdkManager::ShutdownApi();
  for (int i = 0; i < held; ++i) {
    AwsSdkManager::InitApi();
  }
  aws.setLevel(saved);
}

TEST(S3ClientSetUpTest, ClientsNeverRetryAndTakeTheProvidersSettings) {
  Logger logger("S3ClientSetUp");
  LogCapture log("S3ClientSetUp");
  ObjectStoreConnectionParams params = Params("10.1.2.3:9000");
  params.emplace_back("proxy", "http://user:proxy-password@10.0.0.5:3128");
  S3ClientParams clientParams{logger, ObjectStoreProviderConfig(params), {8, 4}, std::nullopt};
  const auto client = MakeS3Client(clientParams);
  const Aws::Client::ClientConfiguration& configuration = client->GetConfiguration();
  EXPECT_EQ(configuration.userAgent, "APN/1.0 Orvik/1.0 Orvik/3.7");
  EXPECT_EQ(configuration.maxConnections, 12u);
  EXPECT_EQ(configuration.region, "us-east-1");
  EXPECT_EQ(configuration.endpointOverride, "10.1.2.3:9000");
  EXPECT_EQ(configuration.scheme, Aws::Http::Scheme::HTTP);
  EXPECT_EQ(configuration.requestTimeoutMs, 30000);
  EXPECT_EQ(configuration.connectTimeoutMs, 10000);
  EXPECT_TRUE(configuration.verifySSL);
  EXPECT_EQ(configuration.proxyHost, "10.0.0.5");
  EXPECT_EQ(configuration.proxyPort, 3128u);
  EXPECT_EQ(configuration.proxyUserName, "user");
  EXPECT_EQ(configuration.proxyPassword, "proxy-password");
  ASSERT_NE(configuration.retryStrategy, nullptr);
  const Aws::Client::AWSError<Aws::Client::CoreErrors> error(Aws::Client::CoreErrors::SERVICE_UNAVAILABLE, "", "",
                                                             true);
  EXPECT_FALSE(configuration.retryStrategy->ShouldRetry(error, 0));
  EXPECT_EQ(configuration.retryStrategy->GetMaxAttempts(), 0);
  EXPECT_EQ(dynamic_cast<const Aws::S3::HostOverrideS3Client*>(client.get()), nullptr);
  EXPECT_EQ(log.Count("S3Store using proxy server: 10.0.0.5:3128"), 1) << log.Joined();
  EXPECT_EQ(log.Count("Using S3 endpoint 10.1.2.3:9000"), 1) << log.Joined();
  EXPECT_EQ(log.Count("proxy-password"), 0);
  EXPECT_EQ(log.Count(S3rverPeer::kSecretKey), 0);

  // Through a remote cache: its address and scheme, the S3 host announced.
  clientParams.providerConfig = ObjectStoreProviderConfig({{"provider", "aws"}, {"region", "eu-west-1"}});
  clientParams.remoteCacheConfig = RemoteCacheConfiguration{"cache.example:8443", true};
  log.Clear();
  const auto cached = MakeS3Client(clientParams);
  const auto* overriding = dynamic_cast<const Aws::S3::HostOverrideS3Client*>(cached.get());
  ASSERT_NE(overriding, nullptr);
  EXPECT_EQ(overriding->GetHost(), "s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(cached->GetConfiguration().endpointOverride, "cache.example:8443");
  EXPECT_EQ(cached->GetConfiguration().scheme, Aws::Http::Scheme::HTTPS);
  EXPECT_EQ(log.Count("Using Trevane endpoint cache.example:8443"), 1) << log.Joined();
  EXPECT_EQ(log.Count("No S3 credentials provided, using default credentials provider chain."), 1);
}

TEST(S3ClientSetUpTest, AProxyIsCopiedOnlyWhenItNamesAHost) {
  const struct {
    const char* proxy;
    bool applied;
    const char* host;
    unsigned port;
    const char* user;
  } kCases[] = {
      {"", false, "", 0, ""},
      {"10.0.0.5:3128", true, "10.0.0.5", 3128, ""},
      {"http://u:p@10.0.0.6:8080", true, "10.0.0.6", 8080, "u"},
      {"http://[::1]:3128", true, "::1", 3128, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    Aws::Client::ClientConfiguration configuration;
    configuration.proxyHost = "untouched";
    EXPECT_EQ(ApplyProxyToClientConfiguration(TcpProxyConfig(c.proxy, ""), configuration), c.applied);
    EXPECT_EQ(configuration.proxyHost, c.applied ? c.host : "untouched");
    if (c.applied) {
      EXPECT_EQ(configuration.proxyScheme, Aws::Http::Scheme::HTTP);
      EXPECT_EQ(configuration.proxyPort, c.port);
      EXPECT_EQ(configuration.proxyUserName, c.user);
    }
  }
}

TEST(S3LowLevelHelperTest, BucketsAreCreatedWithTheRegionOnlyWhereItIsNeeded) {
  const struct {
    const char* provider;
    bool setting;
    const char* region;
    const char* constraint;  // null: no bucket configuration
  } kCases[] = {
      {"aws", false, "us-east-1", nullptr},       {"AWS", true, "", nullptr},
      {"Aws", false, "eu-west-1", "eu-west-1"},   {"aws", false, "US-EAST-1", "US-EAST-1"},
      {"aws", false, "mars-1", "mars-1"},         {"wasabi", false, "eu-west-1", nullptr},
      {"wasabi", true, "eu-west-1", "eu-west-1"}, {"wasabi", true, "", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.region);
    const Aws::S3::Model::CreateBucketRequest request =
        S3LowLevelHelper::CreateCreateBucketRequest(c.provider, c.setting, c.region, "bucket");
    EXPECT_EQ(request.GetBucket(), "bucket");
    EXPECT_EQ(request.GetRequestSpecificHeaders().at("x-amz-acl"), "private");
    ASSERT_EQ(request.CreateBucketConfigurationHasBeenSet(), c.constraint != nullptr);
    if (c.constraint != nullptr) {
      EXPECT_EQ(request.GetCreateBucketConfiguration().GetLocationConstraint(), c.constraint);
    }
  }
  std::vector<char> memory(4096);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  EXPECT_EQ(S3LowLevelHelper::CreateGetObjectRequest("b", "k", &buffer, 1000).GetRange(), "bytes=1000-5095");
}

TEST(S3LowLevelHelperTest, ErrorsKeepTheirRecordAndSlowDownsAreToldApart) {
  const struct {
    S3Errors type;
    const char* name;
    S3Errors stored;
    const char* storedName;
    bool retryable;
  } kCases[] = {
      {S3Errors::UNKNOWN, "SlowDown", S3Errors::SLOW_DOWN, "SlowDown", true},
      {S3Errors::UNKNOWN, "SLOWDOWN", S3Errors::SLOW_DOWN, "SlowDown", true},
      {S3Errors::UNKNOWN, "Other", S3Errors::UNKNOWN, "Other", false},
      {S3Errors::THROTTLING, "SlowDown", S3Errors::THROTTLING, "SlowDown", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Aws::S3::S3Error error(c.type, c.name, "the message", false);
    error.SetResponseCode(Aws::Http::HttpResponseCode::SERVICE_UNAVAILABLE);
    const S3StoreErrorException exception(error);
    EXPECT_STREQ(exception.std::runtime_error::what(), "the message");
    EXPECT_EQ(exception.Flag(), 1);
    EXPECT_EQ(exception.GetError().GetErrorType(), c.stored);
    EXPECT_EQ(exception.GetError().GetExceptionName(), c.storedName);
    EXPECT_EQ(exception.GetError().ShouldRetry(), c.retryable);
    EXPECT_EQ(exception.GetError().GetMessage(), "the message");
  }
  EXPECT_EQ(S3ErrorTypeToString(S3Errors::SLOW_DOWN), "SLOW_DOWN(19)");
  EXPECT_EQ(S3ErrorTypeToString(S3Errors::UNKNOWN), "UNKNOWN(100)");
  EXPECT_EQ(S3ErrorTypeToString(S3Errors::NO_SUCH_BUCKET), "NO_SUCH_BUCKET(132)");
  EXPECT_EQ(S3ErrorTypeToString(static_cast<S3Errors>(25)), "(25)");
  EXPECT_EQ(S3ErrorTypeToString(static_cast<S3Errors>(-3)), "(-3)");
}

class S3RemoteCacheTest : public s3_test::S3StoreFixture {};

TEST_F(S3RemoteCacheTest, ThroughTheCacheTheS3HostIsAnnouncedAndSigned) {
  TcpRelay cache(Peer().Port());
  cache.Record(true);
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "cache");
  Put(store, bucket, "k", "through the cache");
  LogCapture log(storeName_);
  On(store, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
     std::optional<RemoteCacheConfiguration>(RemoteCacheConfiguration{cache.Endpoint(), false}));
  EXPECT_EQ(Get(store, bucket, "k", 0, 17), "through the cache");
  const std::string wire = cache.Recorded();
  EXPECT_NE(wire.find("Host: " + Peer().Endpoint() + "\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("User-Agent: APN/1.0 Orvik/1.0 Orvik/3.7"), std::string::npos) << wire;
  // An equal value changes nothing, no value goes straight to S3 again.
  On(store, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
     std::optional<RemoteCacheConfiguration>(RemoteCacheConfiguration{cache.Endpoint(), false}));
  const int accepted = cache.Accepted();
  On(store, &RemoteCacheControl::ChangedRemoteCacheConfiguration, std::optional<RemoteCacheConfiguration>());
  On(store, &RemoteCacheControl::ChangedRemoteCacheConfiguration, std::optional<RemoteCacheConfiguration>());
  EXPECT_EQ(Get(store, bucket, "k", 0, 17), "through the cache");
  EXPECT_EQ(cache.Accepted(), accepted);
  EXPECT_EQ(log.Count("Enabling RemoteCache"), 1) << log.Joined();
  EXPECT_EQ(log.Count("Disabling RemoteCache"), 1) << log.Joined();
  // Signed requests travel to the cache in clear text: told once.
  EXPECT_EQ(log.Count("The remote cache at " + cache.Endpoint() + " is reached over plain http"), 1) << log.Joined();
}

TEST_F(S3RemoteCacheTest, TheCachesAnswerSetsTheHitFlag) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "hits");
  // The server keeps user metadata as sent (it takes unsigned writes).
  const struct {
    const char* key;
    const char* status;  // null: no such header
    bool expected;
  } kCases[] = {{"hit", "HIT", true},    {"mixed", "hIt", true}, {"miss", "MISS", false},
                {"hits", "HITS", false}, {"h", "H", false},      {"none", nullptr, true}};
  Aws::Client::ClientConfiguration configuration;
  Aws::Http::CurlHttpClient http(configuration);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    auto request = std::make_shared<Aws::Http::HttpRequest>(
        Aws::Http::URI("http://" + Peer().Endpoint() + "/" + bucket + "/" + c.key), Aws::Http::HttpMethod::HTTP_PUT);
    request->AddContentBody(std::make_shared<std::stringstream>("data"));
    request->SetHeaderValue("content-length", "4");
    if (c.status != nullptr) {
      request->SetHeaderValue("x-amz-meta-cache-status", c.status);
    }
    ASSERT_EQ(static_cast<int>(http.MakeRequest(request)->GetResponseCode()), 200);
    std::vector<char> memory(4);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    bool hit = true;  // what the caller set stays without the header
    GetObjectOptions options;
    options.cacheHit = &hit;
    On(store, &ObjectStore::GetObject, bucket, std::string(c.key), &buffer, uint64_t{0}, options);
    EXPECT_EQ(hit, c.expected);
  }
}

}  // namespace

namespace {

class S3ClientOverTheWireTest : public s3_test::S3StoreFixture {};

TEST_F(S3ClientOverTheWireTest, ARequestQueuedBehindTheConnectionLimitIsNotTakenForAStall) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "queued");
  const std::string data(512 << 10, 'q');
  Put(store, bucket, "obj", data);
  // One connection, a stall limit far shorter than one trickled transfer.
  TcpRelay relay(Peer().Port());
  relay.SetMode(TcpRelay::Mode::Trickle, 4096, 5);
  Aws::Client::ClientConfiguration configuration;
  configuration.scheme = Aws::Http::Scheme::HTTP;
  configuration.endpointOverride = relay.Endpoint();
  configuration.maxConnections = 1;
  configuration.requestTimeoutMs = 300;
  const Aws::S3::S3Client client(Aws::Auth::AWSCredentials(S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey),
                                 configuration, Aws::Client::AWSAuthV4Signer::PayloadSigningPolicy::Never, false);
  std::vector<std::promise<std::string>> results(2);
  for (std::promise<std::string>& result : results) {
    Aws::S3::Model::GetObjectRequest request;
    request.SetBucket(bucket);
    request.SetKey("obj");
    client.GetObjectAsync(request, [&result](const Aws::S3::S3Client*, const Aws::S3::Model::GetObjectRequest&,
                                             Aws::S3::Model::GetObjectOutcome outcome,
                                             const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
      result.set_value(outcome.IsSuccess() ? std::to_string(outcome.GetResult().GetContentLength())
                                           : outcome.GetError().GetMessage());
    });
  }
  for (std::promise<std::string>& result : results) {
    EXPECT_EQ(result.get_future().get(), std::to_string(data.size()));
  }
  EXPECT_EQ(relay.Accepted(), 1);
}

}  // namespace

namespace {

TEST_F(S3ClientOverTheWireTest, ASetResetFlagEndsObjectCallsAsResetsButNeverBucketCalls) {
  const ActorRef store = MakeStore();
  const std::string bucket = NewBucket(store, "flags");
  Put(store, bucket, "k", "value");
  const auto client = s3_test::MakeClient(Peer().Endpoint());
  RunInActor([&] {
    ResumableActor& self = *CurrentActor();
    const ResetFlag reset = std::make_shared<std::atomic<bool>>(true);
    const ResetFlag clear = std::make_shared<std::atomic<bool>>(false);
    std::vector<char> memory(5);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    EXPECT_THROW(S3LowLevelHelper::GetObjectAsync(*client, bucket, "k", &buffer, 0, self.GetSelf(), nullptr, reset)
                     ->Get(self),
                 ObjectStoreConnectionResetException);
    const std::string data = "new";
    EXPECT_THROW(S3LowLevelHelper::PutObjectAsync(*client, bucket, "k", MemRange(data.data(), data.size()),
                                                  Aws::S3::Model::StorageClass::STANDARD, self.GetSelf(), reset)
                     ->Get(self),
                 ObjectStoreConnectionResetException);
    // A flag set after the answer changes nothing.
    const MemRange read =
        S3LowLevelHelper::GetObjectAsync(*client, bucket, "k", &buffer, 0, self.GetSelf(), nullptr, clear)
            ->Get(self);
    clear->store(true);
    EXPECT_EQ(std::string(read.Data(), read.Size()), "value");
    // Bucket calls carry no flag: their failures are the service's.
    EXPECT_THROW(S3LowLevelHelper::DeleteBucketAsync(*client, bucket, self.GetSelf())->Get(self),
                 S3StoreErrorException);
  });
}

}  // namespace
