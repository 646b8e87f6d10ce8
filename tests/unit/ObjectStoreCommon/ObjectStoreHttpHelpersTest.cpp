// The object stores' HTTP helpers: statuses worth retrying, URLs without
// their query, Range values, the HTTP failure exception, and requests whose
// bodies come from and go into caller memory, over a real HTTPS server.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Compat/Http/CurlHttpClient.h"
#include "HttpsTestServer.h"
#include "ObjectStore/Common/HttpStoreClientException.h"
#include "ObjectStore/Common/MemRangeStream.h"
#include "ObjectStore/Common/ObjectStoreHttpHelpers.h"

using Aws::Http::HttpMethod;
using Aws::Http::HttpResponseCode;
using Aws::Http::URI;

namespace {

std::string Cat(std::string head, const std::string& tail) {
  head.append(tail);
  return head;
}

TEST(ObjectStoreHttpHelpersTest, RetriableStatuses) {
  for (const int32_t code : {408, 429, 500, 503, 599}) {
    EXPECT_TRUE(IsRetriableHttpStatus(code)) << code;
  }
  for (const int32_t code : {-1, 0, 200, 404, 407, 409, 499, 600}) {
    EXPECT_FALSE(IsRetriableHttpStatus(code)) << code;
  }
}

TEST(ObjectStoreHttpHelpersTest, UrlsLoseTheirQueryAndRangesAreInclusive) {
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://h/b/k?X-Amz-Signature=abc&x=1", "https://h/b/k"},
      {"https://h/b/k?", "https://h/b/k"},
      {"https://h/b/k", "https://h/b/k"},
      {"?only", ""},
      {"", ""},
  };
  for (const auto& [url, stripped] : urls) {
    EXPECT_EQ(StripUrlQuery(url), stripped) << url;
  }
  EXPECT_EQ(MakeRangeHeaderValue(0, 1), "bytes=0-0");
  EXPECT_EQ(MakeRangeHeaderValue(1024, 4096), "bytes=1024-5119");
  EXPECT_EQ(MakeRangeHeaderValue(1ull << 40, 2), "bytes=1099511627776-1099511627777");
}

TEST(ObjectStoreHttpHelpersTest, FailureTextShowsNoQueryAndAtMost256BodyCharacters) {
  struct Case {
    std::string body;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(256, 'b'), std::string(256, 'b')},
      {Cat(std::string(256, 'b'), "c"), Cat(std::string(256, 'b'), "... (truncated)")},
  };
  for (const Case& c : cases) {
    const HttpStoreClientException failure("https://h/b/k?X-Amz-Signature=secret", "GET", 503,
                                           {{"x-amz-request-id", "r1"}}, c.body, "SlowDown");
    EXPECT_EQ(std::string(failure.what()),
              Cat("    Response:\n        Code: 503\n        Body: ", c.shown)
                  .insert(0, "HTTP failure:\n    Request:\n        URL: https://h/b/k\n        Method: GET\n"));
    EXPECT_EQ(failure.Body(), c.body);
  }
  const HttpStoreClientException failure("https://h/k?sig=1", "PUT", 404, {{"a", "1"}, {"b", "2"}}, "gone",
                                         "NoSuchKey");
  EXPECT_EQ(failure.Url(), "https://h/k?sig=1");  // whole, for the caller
  EXPECT_EQ(failure.Method(), "PUT");
  EXPECT_EQ(failure.StatusCode(), 404);
  EXPECT_EQ(failure.ResponseHeaders().size(), 2u);
  EXPECT_EQ(failure.ErrorCode(), "NoSuchKey");
  EXPECT_EQ(failure.Flag(), 0);
  EXPECT_EQ(HttpStoreClientException("u", "GET", 500, {}, "", "").Flag(), 1);
  EXPECT_EQ(HttpStoreClientException("u", "GET", -7, {}, "", "").what(),
            std::string("HTTP failure:\n    Request:\n        URL: u\n        Method: GET\n"
                        "    Response:\n        Code: -7\n        Body: "));
}

TEST(ObjectStoreHttpHelpersTest, RequestHeadersFollowTheBody) {
  HttpClientRequest plain(URI("https://h/k"));
  plain.headers["Range"] = MakeRangeHeaderValue(0, 10);
  const auto noBody = plain.CreateHttpRequest(HttpMethod::HTTP_GET);
  EXPECT_FALSE(noBody->HasHeader("content-type"));
  EXPECT_FALSE(noBody->HasHeader("content-length"));
  EXPECT_EQ(noBody->GetHeaderValue("range"), "bytes=0-9");

  const std::string payload = "hello";
  HttpClientRequest put(URI("https://h/k"));
  put.SetBody(MemRange(payload.data(), 0));
  EXPECT_EQ(put.CreateHttpRequest(HttpMethod::HTTP_PUT)->GetHeaderValue("content-length"), "0");
  put.SetBody(MemRange(payload.data(), payload.size()));
  const auto withBody = put.CreateHttpRequest(HttpMethod::HTTP_PUT);
  EXPECT_EQ(withBody->GetHeaderValue("content-length"), "5");
  EXPECT_TRUE(withBody->HasHeader("content-type"));
  EXPECT_EQ(withBody->GetHeaderValue("content-type"), "");
  put.headers["content-length"] = "3";
  EXPECT_EQ(put.CreateHttpRequest(HttpMethod::HTTP_PUT)->GetHeaderValue("content-length"), "3");

  HttpClientRequest measured(URI("https://h/k"));
  measured.body = std::make_shared<std::stringstream>("seven b");
  EXPECT_EQ(measured.CreateHttpRequest(HttpMethod::HTTP_PUT)->GetHeaderValue("content-length"), "7");
}

class ObjectStoreHttpWireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Ready()); }

  Aws::Client::ClientConfiguration Configuration() const {
    Aws::Client::ClientConfiguration configuration;
    configuration.caFile = server_.CaFile();
    return configuration;
  }

  HttpsTestServer server_{ORVIK_HTTPS_TEST_SERVER};
};

TEST_F(ObjectStoreHttpWireTest, BodiesComeFromAndGoIntoCallerMemory) {
  Aws::Http::CurlHttpClient client(Configuration());
  std::string payload(200000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(i * 7);
  }
  std::string memory(payload.size(), 'x');
  BasicMutableBuffer buffer(memory.data(), memory.size());
  HttpClientRequest put(URI(server_.Url("/echo")));
  put.SetBody(MemRange(payload.data(), payload.size()));
  put.SetResponseBuffer(&buffer);
  const auto response = client.MakeRequest(put.CreateHttpRequest(HttpMethod::HTTP_PUT));
  ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
  EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::OK);
  EXPECT_TRUE(memory == payload);

  HttpClientRequest sink(URI(server_.Url("/object/300000")));
  sink.SetSinkResponseBody();
  const auto drained = client.MakeRequest(sink.CreateHttpRequest(HttpMethod::HTTP_GET));
  ASSERT_FALSE(drained->HasClientError()) << drained->GetClientErrorMessage();
  EXPECT_EQ(drained->GetHeader("content-length"), "300000");
  EXPECT_EQ(drained->GetResponseBody().get(), std::char_traits<char>::eof());

  HttpClientRequest empty(URI(server_.Url("/headers")));
  empty.SetBody(MemRange());
  const auto sent = client.MakeRequest(empty.CreateHttpRequest(HttpMethod::HTTP_PUT));
  std::ostringstream text;
  text << sent->GetResponseBody().rdbuf();
  std::string lower = text.str();
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_NE(lower.find("content-length: 0\n"), std::string::npos) << lower;
  EXPECT_EQ(lower.find("transfer-encoding"), std::string::npos) << lower;
}

}  // namespace
