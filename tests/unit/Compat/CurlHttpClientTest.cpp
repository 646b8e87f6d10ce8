// The HTTP client against a real HTTPS server on 127.0.0.1: bodies in place
// from and into caller memory, ranges, chunked answers, stalled peers bounded
// by the time-outs, cancellation, TLS checks, connection reuse under many
// parallel requests, and what reaches the log.
#include <gtest/gtest.h>

#include <Poco/Logger.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Buffers/MemRangeStreamBuf.h"
#include "Compat/Http/CurlHttpClient.h"
#include "HttpsTestServer.h"
#include "InheritedDescriptors.h"
#include "LogCapture.h"
#include "TestCertificates.h"
#include "TinyProxy.h"

using namespace Aws::Http;
using Aws::Client::ClientConfiguration;

namespace {

// libcurl times its limits on the raw monotonic clock; the steady clock,
// slewed by time synchronisation, may count a fraction of a millisecond in
// 500 less, so a limit is checked on the clock that counts it.
std::chrono::nanoseconds RawMonotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The pattern the server sends: byte i of an object is i mod 251.
std::string Pattern(uint64_t start, uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((start + i) % 251);
  }
  return bytes;
}

// A stream over caller memory, as the object stores use for bodies.
class MemStream : public std::iostream {
 public:
  explicit MemStream(MemRange range) : std::iostream(nullptr), buffer_(range) { rdbuf(&buffer_); }

 private:
  MemRangeStreamBuf buffer_;
};

class CurlHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Ready()); }

  ClientConfiguration Configuration() const {
    ClientConfiguration configuration;
    configuration.caFile = server_.CaFile();
    configuration.connectTimeoutMs = 10000;
    configuration.requestTimeoutMs = 30000;
    return configuration;
  }

  std::shared_ptr<HttpRequest> Request(const std::string& path, HttpMethod method = HttpMethod::HTTP_GET) const {
    return std::make_shared<HttpRequest>(URI(server_.Url(path)), method);
  }

  // A request whose body goes into `buffer`, which the test owns.
  std::shared_ptr<HttpRequest> IntoBuffer(const std::string& path, std::string& buffer) const {
    auto request = Request(path);
    request->SetResponseStreamFactory([&buffer] { return new MemStream(MemRange(buffer.data(), buffer.size())); });
    return request;
  }

  static std::string BodyText(const HttpResponse& response) {
    std::ostringstream text;
    text << response.GetResponseBody().rdbuf();
    return text.str();
  }

  HttpsTestServer server_{ORVIK_HTTPS_TEST_SERVER};
};

TEST_F(CurlHttpClientTest, GetsBodiesIntoCallerMemory) {
  CurlHttpClient client(Configuration());
  for (const uint64_t size : {0ull, 1ull, 65537ull, 4ull << 20}) {
    SCOPED_TRACE(size);
    std::string buffer(size, 'x');
    const auto response = client.MakeRequest(IntoBuffer("/object/" + std::to_string(size), buffer));
    ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
    EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::OK);
    EXPECT_EQ(response->GetHeader("Content-Length"), std::to_string(size));
    EXPECT_EQ(response->GetHeader("x-amz-meta-cache-status"), "HIT");
    EXPECT_TRUE(buffer == Pattern(0, size));
  }
}

TEST_F(CurlHttpClientTest, RangedAndChunkedAnswers) {
  CurlHttpClient client(Configuration());
  struct Case {
    uint64_t offset;
    uint64_t size;
  };
  for (const Case c : {Case{0, 1}, Case{1000, 4096}, Case{99999, 1}, Case{250, 502}}) {
    SCOPED_TRACE(c.offset);
    std::string buffer(c.size, 'x');
    auto request = IntoBuffer("/object/100000", buffer);
    request->SetHeaderValue("Range",
                            "bytes=" + std::to_string(c.offset) + "-" + std::to_string(c.offset + c.size - 1));
    const auto response = client.MakeRequest(request);
    ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
    EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::PARTIAL_CONTENT);
    EXPECT_EQ(response->GetHeader("content-range"),
              "bytes " + std::to_string(c.offset) + "-" + std::to_string(c.offset + c.size - 1) + "/100000");
    EXPECT_TRUE(buffer == Pattern(c.offset, c.size));
  }
  std::string buffer(10500, 'x');
  const auto chunked = client.MakeRequest(IntoBuffer("/chunked/10500", buffer));
  ASSERT_FALSE(chunked->HasClientError()) << chunked->GetClientErrorMessage();
  EXPECT_EQ(chunked->GetHeader("transfer-encoding"), "chunked");
  EXPECT_TRUE(buffer == Pattern(0, 10500));
}

TEST_F(CurlHttpClientTest, RedirectsAreTheAnswerUnlessTheConfigurationFollowsThem) {
  // A signing client's default: the redirect itself comes back, with its
  // target, and nothing is sent there.
  CurlHttpClient signing(Configuration());
  const auto answered = signing.MakeRequest(Request("/redirect/1/object/100"));
  ASSERT_FALSE(answered->HasClientError()) << answered->GetClientErrorMessage();
  EXPECT_EQ(static_cast<int>(answered->GetResponseCode()), 302);
  EXPECT_EQ(answered->GetHeader("location"), "/object/100");

  ClientConfiguration following = Configuration();
  following.maxRedirects = 2;
  CurlHttpClient client(following);
  std::string buffer(100, 'x');
  const auto followed = client.MakeRequest(IntoBuffer("/redirect/2/object/100", buffer));
  ASSERT_FALSE(followed->HasClientError()) << followed->GetClientErrorMessage();
  EXPECT_EQ(followed->GetResponseCode(), HttpResponseCode::OK);
  // Only the final answer's headers and body count.
  EXPECT_FALSE(followed->HasHeader("location"));
  EXPECT_TRUE(buffer == Pattern(0, 100));
  EXPECT_TRUE(client.MakeRequest(Request("/redirect/3/object/100"))->HasClientError());
  EXPECT_TRUE(client.MakeRequest(Request("/redirect-to?location=file%3A%2F%2F%2Fetc%2Fhostname"))->HasClientError());
}

TEST_F(CurlHttpClientTest, ABodyLargerThanItsBufferFailsWithoutOverrun) {
  CurlHttpClient client(Configuration());
  std::string memory(1000 + 16, '#');  // the last 16 bytes guard the buffer's end
  auto request = Request("/object/5000");
  request->SetResponseStreamFactory([&memory] { return new MemStream(MemRange(memory.data(), 1000)); });
  const auto response = client.MakeRequest(request);
  EXPECT_EQ(response->GetClientErrorType(), ClientErrorType::BODY_TOO_LARGE);
  EXPECT_EQ(memory.substr(0, 1000), Pattern(0, 1000));
  EXPECT_EQ(memory.substr(1000), std::string(16, '#'));
}

// An error document is the caller's to read whole, however small the
// memory the body was meant for: a 4-byte read that fails keeps the text the
// error is told by, and the memory is left as it was.
TEST_F(CurlHttpClientTest, AnErrorDocumentNeverLandsInTheCallersMemory) {
  CurlHttpClient client(Configuration());
  std::string buffer(4, '#');
  const auto response = client.MakeRequest(IntoBuffer("/no-such-route", buffer));
  ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
  EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::NOT_FOUND);
  EXPECT_EQ(BodyText(*response), "no such route");
  EXPECT_EQ(buffer, "####");
}

TEST_F(CurlHttpClientTest, SendsBodiesFromCallerMemory) {
  CurlHttpClient client(Configuration());
  const std::string payload = Pattern(7, 300000);
  for (const bool withLength : {true, false}) {
    SCOPED_TRACE(withLength);
    auto request = Request("/echo", HttpMethod::HTTP_PUT);
    request->AddContentBody(std::make_shared<MemStream>(MemRange(payload.data(), payload.size())));
    if (withLength) {
      request->SetHeaderValue("content-length", std::to_string(payload.size()));
    }
    const auto response = client.MakeRequest(request);
    ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
    EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::OK);
    EXPECT_TRUE(BodyText(*response) == payload);
  }
  // An empty body is an empty PUT, not a chunked one.
  auto empty = Request("/echo", HttpMethod::HTTP_PUT);
  empty->AddContentBody(std::make_shared<MemStream>(MemRange()));
  empty->SetHeaderValue("content-length", "0");
  const auto response = client.MakeRequest(empty);
  ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
  EXPECT_EQ(BodyText(*response), "");
}

TEST_F(CurlHttpClientTest, SendsTheRequestHeadersAndNoneOfItsOwnThatMatter) {
  CurlHttpClient client(Configuration());
  auto request = Request("/headers");
  request->SetHeaderValue("Host", "bucket.s3.eu-west-1.amazonaws.com");
  request->SetHeaderValue("x-amz-date", "20130524T000000Z");
  request->SetHeaderValue("x-empty", "");
  std::string text = BodyText(*client.MakeRequest(request));
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // names are case-blind
  }
  EXPECT_NE(text.find("get /headers http/1.1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("host: bucket.s3.eu-west-1.amazonaws.com\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x-amz-date: 20130524t000000z\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x-empty: \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("expect"), std::string::npos) << text;
  EXPECT_EQ(text.find("content-type"), std::string::npos) << text;

  const auto head = client.MakeRequest(Request("/object/777", HttpMethod::HTTP_HEAD));
  ASSERT_FALSE(head->HasClientError()) << head->GetClientErrorMessage();
  EXPECT_EQ(head->GetHeader("content-length"), "777");
  EXPECT_EQ(BodyText(*head), "");
}

TEST_F(CurlHttpClientTest, StalledPeersEndAtTheRequestTimeout) {
  ClientConfiguration configuration = Configuration();
  configuration.requestTimeoutMs = 1000;
  CurlHttpClient client(configuration);
  for (const std::string path : {"/stall/5000", "/stall-headers"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    const auto response = client.MakeRequest(Request(path));
    EXPECT_EQ(response->GetClientErrorType(), ClientErrorType::REQUEST_TIMEOUT) << response->GetClientErrorMessage();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  // The client goes on serving after the stalls.
  const auto response = client.MakeRequest(Request("/object/10"));
  EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::OK);
}

TEST_F(CurlHttpClientTest, TheContinueHandlerCancelsAStalledTransfer) {
  // No time-out would end this transfer: only the handler can.
  CurlHttpClient client(Configuration());
  std::atomic<bool> reset{false};
  std::promise<void> asked;
  std::atomic<bool> askedOnce{false};
  auto request = Request("/stall/1000");
  request->SetContinueRequestHandler([&](const HttpRequest*) {
    if (!askedOnce.exchange(true)) {
      asked.set_value();
    }
    return !reset.load();
  });
  std::promise<std::shared_ptr<HttpResponse>> done;
  client.MakeRequestAsync(request, [&](std::shared_ptr<HttpResponse> response) { done.set_value(response); });
  asked.get_future().wait();
  reset = true;
  const auto response = done.get_future().get();
  EXPECT_EQ(response->GetClientErrorType(), ClientErrorType::REQUEST_CANCELLED) << response->GetClientErrorMessage();
}

TEST_F(CurlHttpClientTest, ThrowingCallbacksEndOnlyTheirOwnRequest) {
  CurlHttpClient client(Configuration());
  auto badHandler = Request("/object/100");
  badHandler->SetContinueRequestHandler([](const HttpRequest*) -> bool { throw std::runtime_error("handler"); });
  EXPECT_EQ(client.MakeRequest(badHandler)->GetClientErrorType(), ClientErrorType::REQUEST_CANCELLED);
  auto badFactory = Request("/object/100");
  badFactory->SetResponseStreamFactory([]() -> std::iostream* { throw std::bad_alloc(); });
  EXPECT_TRUE(client.MakeRequest(badFactory)->HasClientError());
  EXPECT_EQ(client.MakeRequest(Request("/object/100"))->GetResponseCode(), HttpResponseCode::OK);
}

TEST_F(CurlHttpClientTest, VerifiesTheServerAgainstTheConfiguredCa) {
  TempDir directory;
  const std::string otherCa =
      directory.WriteFile("other.pem", CryptoTest::CertificatePem(CryptoTest::TestPki::Instance().OtherCa()));
  ClientConfiguration configuration = Configuration();
  configuration.caFile = otherCa;
  {
    CurlHttpClient client(configuration);
    const auto response = client.MakeRequest(Request("/object/10"));
    EXPECT_EQ(response->GetClientErrorType(), ClientErrorType::NETWORK_CONNECTION);
    EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::REQUEST_NOT_MADE);
  }
  configuration.verifySSL = false;
  CurlHttpClient client(configuration);
  EXPECT_EQ(client.MakeRequest(Request("/object/10"))->GetResponseCode(), HttpResponseCode::OK);
}

TEST_F(CurlHttpClientTest, GoesThroughTheConfiguredProxyOnly) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ready());
  // A port bound but not listening: connections to it are refused, and no
  // other process can take it while the socket holds it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t deadPort = ntohs(address.sin_port);
  struct Case {
    uint16_t port;
    bool reaches;
  };
  for (const Case c : {Case{proxy.Port(), true}, Case{deadPort, false}}) {
    SCOPED_TRACE(c.port);
    ClientConfiguration configuration = Configuration();
    configuration.proxyHost = "127.0.0.1";
    configuration.proxyPort = c.port;
    configuration.proxyUserName = "user";
    configuration.proxyPassword = "proxy-secret";
    CurlHttpClient client(configuration);
    std::string buffer(5000, 'x');
    const auto response = client.MakeRequest(IntoBuffer("/object/5000", buffer));
    EXPECT_EQ(response->HasClientError(), !c.reaches) << response->GetClientErrorMessage();
    EXPECT_EQ(buffer == Pattern(0, 5000), c.reaches);
  }
  ::close(holder);
}

TEST_F(CurlHttpClientTest, APeerThatNeverAnswersTheHandshakeEndsAtTheConnectTimeout) {
  // The kernel completes TCP connections into the backlog of a socket that
  // never accepts, so the TLS handshake waits for ever.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ClientConfiguration configuration = Configuration();
  configuration.connectTimeoutMs = 500;
  CurlHttpClient client(configuration);
  const auto start = RawMonotonicNow();
  const auto response = client.MakeRequest(std::make_shared<HttpRequest>(
      URI("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x"), HttpMethod::HTTP_GET));
  EXPECT_EQ(response->GetClientErrorType(), ClientErrorType::REQUEST_TIMEOUT) << response->GetClientErrorMessage();
  // The connect limit ended it, not the (much longer) stall limit.
  EXPECT_EQ(response->GetClientErrorMessage().find("No data moved"), std::string::npos)
      << response->GetClientErrorMessage();
  // libcurl keeps its timers in whole milliseconds and may fire up to one
  // early; a limit that did not hold would end the request far sooner.
  EXPECT_GE(RawMonotonicNow() - start, std::chrono::milliseconds(499)) << response->GetClientErrorMessage();
  ::close(listener);
}

TEST_F(CurlHttpClientTest, ManyParallelRequestsShareFewConnections) {
  ClientConfiguration configuration = Configuration();
  configuration.maxConnections = 4;
  CurlHttpClient client(configuration);
  constexpr int kRequests = 200;
  std::vector<std::string> buffers(kRequests, std::string(20000, 'x'));
  std::vector<std::promise<std::shared_ptr<HttpResponse>>> done(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    auto request = IntoBuffer("/object/100000", buffers[i]);
    request->SetHeaderValue("range", "bytes=" + std::to_string(i * 100) + "-" + std::to_string(i * 100 + 19999));
    client.MakeRequestAsync(
        request, [&done, i](std::shared_ptr<HttpResponse> response) { done[i].set_value(std::move(response)); });
  }
  for (int i = 0; i < kRequests; ++i) {
    const auto response = done[i].get_future().get();
    ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
    EXPECT_TRUE(buffers[i] == Pattern(i * 100, 20000)) << i;
  }
  const std::string connections = BodyText(*client.MakeRequest(Request("/connections")));
  EXPECT_GE(std::stoi(connections), 1);
  EXPECT_LE(std::stoi(connections), 4);
}

// A child process started while the client holds connections in its pool,
// one of them in the middle of a request, inherits none of its sockets: not
// the connections, not the pair that wakes the client's thread.
TEST_F(CurlHttpClientTest, AChildProcessInheritsNoneOfItsSockets) {
  // What the test program held before is not the client's.
  const std::vector<std::string> before = test_support::InheritedDescriptors();
  ClientConfiguration configuration = Configuration();
  configuration.maxConnections = 4;
  auto client = std::make_unique<CurlHttpClient>(configuration);
  std::vector<std::promise<std::shared_ptr<HttpResponse>>> done(4);
  std::vector<std::string> buffers(4, std::string(1 << 20, 'x'));
  for (size_t i = 0; i < done.size(); ++i) {
    client->MakeRequestAsync(IntoBuffer("/object/1048576", buffers[i]),
                             [&done, i](std::shared_ptr<HttpResponse> r) { done[i].set_value(std::move(r)); });
  }
  for (auto& answer : done) {
    const auto response = answer.get_future().get();
    ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
  }
  std::promise<std::shared_ptr<HttpResponse>> stalled;
  client->MakeRequestAsync(Request("/stall-headers"),
                           [&](std::shared_ptr<HttpResponse> response) { stalled.set_value(response); });
  // The server counts the connections the client holds open.
  EXPECT_GE(std::stoi(BodyText(*client->MakeRequest(Request("/connections")))), 2);
  std::string inherited;
  for (const std::string& target : test_support::InheritedDescriptors()) {
    if (std::find(before.begin(), before.end(), target) == before.end()) {
      inherited += target + " ";
    }
  }
  EXPECT_EQ(inherited, "");
  client.reset();
  EXPECT_EQ(stalled.get_future().get()->GetClientErrorType(), ClientErrorType::CLIENT_SHUT_DOWN);
}

TEST_F(CurlHttpClientTest, DestroyingTheClientEndsRequestsInFlight) {
  std::promise<std::shared_ptr<HttpResponse>> done;
  {
    CurlHttpClient client(Configuration());
    client.MakeRequestAsync(Request("/stall-headers"),
                            [&](std::shared_ptr<HttpResponse> response) { done.set_value(response); });
  }
  EXPECT_EQ(done.get_future().get()->GetClientErrorType(), ClientErrorType::CLIENT_SHUT_DOWN);
}

TEST_F(CurlHttpClientTest, NoCredentialOrSignatureReachesTheLog) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string signature = "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
  Poco::Logger& logger = Poco::Logger::get("AWS.Http");
  const int level = logger.getLevel();
  logger.setLevel(Poco::Message::PRIO_TRACE);
  LogCapture capture("AWS.Http");
  {
    ClientConfiguration configuration = Configuration();
    CurlHttpClient client(configuration);
    auto request = Request("/headers");
    request->GetUri().AddQueryStringParameter("X-Amz-Signature", signature);
    request->SetHeaderValue("authorization", "AWS4-HMAC-SHA256 Credential=x, Signature=" + secret);
    EXPECT_EQ(client.MakeRequest(request)->GetResponseCode(), HttpResponseCode::OK);
    auto failing = Request("/stall-headers");
    failing->GetUri().AddQueryStringParameter("X-Amz-Signature", signature);
    failing->SetHeaderValue("authorization", secret);
    failing->SetContinueRequestHandler([](const HttpRequest*) { return false; });
    EXPECT_TRUE(client.MakeRequest(failing)->HasClientError());
  }
  logger.setLevel(level);
  // Each request was logged when submitted and when it ended.
  EXPECT_EQ(capture.Count("/headers"), 2) << capture.Joined();
  EXPECT_EQ(capture.Count("/stall-headers"), 2) << capture.Joined();
  EXPECT_EQ(capture.Count(secret), 0) << capture.Joined();
  EXPECT_EQ(capture.Count(signature), 0) << capture.Joined();
  EXPECT_EQ(capture.Count("Signature"), 0) << capture.Joined();
}

}  // namespace
