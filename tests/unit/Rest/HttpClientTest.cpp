#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Rest/HttpClient.h"
#include "Rest/HttpHandler.h"
#include "Rest/RestfulService.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Replies with the body its table holds for the path; records the request.
class TableHandler : public HttpHandler {
 public:
  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override {
    Serve("GET", path, headers, parameters, in, out);
  }
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override {
    Serve("PUT", path, headers, parameters, in, out);
  }
  void HttpPost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                std::istream* in, std::ostream* out) override {
    Serve("POST", path, headers, parameters, in, out);
  }
  void HttpDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                  std::istream* in, std::ostream* out) override {
    Serve("DELETE", path, headers, parameters, in, out);
  }

  std::string lastVerb;
  HttpHeaders lastHeaders;
  HttpParameters lastParameters;
  std::string lastBody;

 private:
  void Serve(const char* verb, const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
             std::istream* in, std::ostream* out) {
    lastVerb = verb;
    lastHeaders = headers;
    lastParameters = parameters;
    lastBody.assign(std::istreambuf_iterator<char>(*in), {});
    static const std::map<std::string, std::string> kBodies = {
        {"object", "{\"name\": \"orvik\", \"port\": 7775}"},
        {"emptyobject", "{}"},
        {"array", "[1, 2, 3]"},
        {"emptyarray", "[]"},
        {"number", "5"},
        {"string", "\"text\""},
        {"null", "null"},
        {"empty", ""},
        {"notjson", "<html>not json</html>"},
        {"twovalues", "1, 2"},
        {"blank", " \r\n"},
    };
    if (path == "gone") {
      ORVIK_THROW(ResourceNotFoundException("gone for good"));
    }
    *out << kBodies.at(path);
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<RestfulService>("127.0.0.1", 0, "HttpClientTest");
    handler_ = std::make_shared<TableHandler>();
    service_->RegisterHandler("app", handler_);
    service_->Start();
    port_ = service_->GetPort();
  }

  HttpClient::ConnectionProvider ProviderFor(uint16_t port, int64_t timeoutSeconds = 5) {
    return [port, timeoutSeconds] { return HttpClientConnection{"127.0.0.1", port, timeoutSeconds}; };
  }

  std::unique_ptr<RestfulService> service_;
  std::shared_ptr<TableHandler> handler_;
  uint16_t port_ = 0;
};

TEST_F(HttpClientTest, ProviderWithoutHostGivesNoSession) {
  int asked = 0;
  HttpClient client([&asked] {
    ++asked;
    return HttpClientConnection{"", 1234, 1};
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client.HttpGet("app/object", {}, {}, HttpClient::kDisplay));
  EXPECT_FALSE(client.HttpPut("app/object", {}, {}, HttpClient::kDisplay));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(asked, 2);  // asked again while there is no session
  try {
    client.GetSocketAddress();
    FAIL() << "nothing thrown";
  } catch (const InvalidSessionException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "HttpClient has no session!");
  }
}

TEST_F(HttpClientTest, ProviderWithoutCallableFails) {
  HttpClient client(nullptr);
  EXPECT_THROW(client.HttpGet("app/object", {}, {}, HttpClient::kQuiet), std::bad_function_call);
}

TEST_F(HttpClientTest, KeepsObjectOrArrayReplies) {
  HttpClient client(ProviderFor(port_));
  ASSERT_TRUE(client.HttpGet("app/object", {}, {}, HttpClient::kQuiet));
  ASSERT_FALSE(client.GetJsonObject().isNull());
  EXPECT_EQ(client.GetJsonObject()->getValue<std::string>("name"), "orvik");
  EXPECT_EQ(client.GetJsonObject()->getValue<int>("port"), 7775);
  EXPECT_TRUE(client.GetJsonArray().isNull());
  EXPECT_FALSE(client.GetResponse().isEmpty());

  ASSERT_TRUE(client.HttpGet("/app/array", {}, {}, HttpClient::kQuiet));
  EXPECT_TRUE(client.GetJsonObject().isNull());
  ASSERT_FALSE(client.GetJsonArray().isNull());
  EXPECT_EQ(client.GetJsonArray()->size(), 3u);

  ASSERT_TRUE(client.HttpGet("app/emptyobject", {}, {}, HttpClient::kQuiet));
  ASSERT_FALSE(client.GetJsonObject().isNull());
  EXPECT_EQ(client.GetJsonObject()->size(), 0u);

  ASSERT_TRUE(client.HttpGet("app/emptyarray", {}, {}, HttpClient::kQuiet));
  ASSERT_FALSE(client.GetJsonArray().isNull());
  EXPECT_EQ(client.GetJsonArray()->size(), 0u);

  const auto address = client.GetSocketAddress();
  EXPECT_EQ(address.host().toString(), "127.0.0.1");
  EXPECT_NE(address.port(), port_);  // the local end, not the server
}

TEST_F(HttpClientTest, OtherBodiesOfStatus200) {
  struct Case {
    const char* path;
    bool result;
    const char* displayed;  // start of the text on the error stream
  };
  const Case cases[] = {
      {"app/empty", true, ""},
      {"app/notjson", true, ""},
      {"app/twovalues", true, ""},
      {"app/blank", true, ""},
      {"app/number", false, "Exception in "},
      {"app/string", false, "Exception in "},
      {"app/null", false, "Exception in "},
  };
  HttpClient client(ProviderFor(port_));
  for (const auto& c : cases) {
    ASSERT_TRUE(client.HttpGet("app/object", {}, {}, HttpClient::kQuiet));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(client.HttpGet(c.path, {}, {}, HttpClient::kDisplay), c.result) << c.path;
    const std::string displayed = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(displayed, StartsWith(c.displayed)) << c.path;
    if (!c.result) {
      EXPECT_THAT(displayed, HasSubstr("What: Response is not a JSON object.\n")) << c.path;
    }
    // The earlier reply is gone either way.
    EXPECT_TRUE(client.GetJsonObject().isNull()) << c.path;
    EXPECT_TRUE(client.GetJsonArray().isNull()) << c.path;
    EXPECT_TRUE(client.GetResponse().isEmpty()) << c.path;
    // And the client goes on working.
    EXPECT_TRUE(client.HttpGet("app/emptyarray", {}, {}, HttpClient::kQuiet)) << c.path;
  }
}

TEST_F(HttpClientTest, OtherStatusIsReportedWithBody) {
  HttpClient client(ProviderFor(port_));
  ASSERT_TRUE(client.HttpGet("app/object", {}, {}, HttpClient::kQuiet));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client.HttpGet("app/gone", {}, {}, HttpClient::kDisplay));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Request failed with: Not Found\ngone for good\n");
  EXPECT_TRUE(client.GetJsonObject().isNull());

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client.HttpGet("nowhere", {}, {}, HttpClient::kQuiet));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(client.HttpGet("app/object", {}, {}, HttpClient::kQuiet));
}

TEST_F(HttpClientTest, SendsMethodEncodedQueryAndHeaders) {
  HttpClient client(ProviderFor(port_));
  const HttpClient::QueryParameters parameters = {
      {"a b", "x&y=z"}, {"plus", "1+1"}, {"path", "/p?q#f"}, {"a b", "second"}, {"empty", ""}};
  const HttpClient::HttpHeaders headers = {{"X-One", "1"}, {"X-Two", "2"}, {"X-One", "again"}};
  using Method = bool (HttpClient::*)(const std::string&, const HttpClient::QueryParameters&,
                                      const HttpClient::HttpHeaders&, HttpClient::DisplayError);
  const std::pair<Method, const char*> methods[] = {{&HttpClient::HttpGet, "GET"},
                                                    {&HttpClient::HttpPut, "PUT"},
                                                    {&HttpClient::HttpPost, "POST"},
                                                    {&HttpClient::HttpDelete, "DELETE"}};
  for (const auto& [method, verb] : methods) {
    EXPECT_TRUE((client.*method)("app/object", parameters, headers, HttpClient::kQuiet)) << verb;
    EXPECT_EQ(handler_->lastVerb, verb);
    EXPECT_EQ(handler_->lastParameters, HttpParameters(parameters.begin(), parameters.end()));
    EXPECT_EQ(handler_->lastBody, "");
    std::vector<std::pair<std::string, std::string>> custom;
    for (const auto& header : handler_->lastHeaders) {
      if (header.first.rfind("X-", 0) == 0) {
        custom.push_back(header);
      }
    }
    // The HTTP library keeps repeated names together, each in its order.
    const HttpClient::HttpHeaders expected = {{"X-One", "1"}, {"X-One", "again"}, {"X-Two", "2"}};
    EXPECT_EQ(custom, expected) << verb;
  }
}

TEST_F(HttpClientTest, RefusedConnection) {
  HttpClient client(ProviderFor(port_));
  ASSERT_TRUE(client.HttpGet("app/object", {}, {}, HttpClient::kQuiet));
  service_.reset();  // nothing listens on the port any more

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client.HttpGet("app/array", {}, {}, HttpClient::kDisplay));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Orvik is currently not running on this instance.\n");
  // The request failed before it was sent: the earlier reply stays.
  EXPECT_FALSE(client.GetJsonObject().isNull());

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client.HttpGet("app/array", {}, {}, HttpClient::kQuiet));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A service back on the port is reached through the same session.
  RestfulService again("127.0.0.1", port_, "HttpClientTest");
  again.RegisterHandler("app", handler_);
  again.Start();
  EXPECT_TRUE(client.HttpGet("app/array", {}, {}, HttpClient::kQuiet));
  EXPECT_FALSE(client.GetJsonArray().isNull());
}

TEST_F(HttpClientTest, SilentServerTimesOut) {
  // Connections complete in the backlog, but no reply ever comes.
  Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
  HttpClient client(ProviderFor(silent.address().port(), 1));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client.HttpGet("app/object", {}, {}, HttpClient::kDisplay));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Timeout"));
}

}  // namespace
