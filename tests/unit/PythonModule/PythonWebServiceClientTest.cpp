// The module's service-account client of the web service: its whole road
// against the web service for tests over HTTPS (token, member, workspace,
// kelsums, link parameters opened from the real key chain), and its statuses,
// request form and JSON details against a scripted HTTPS peer that records
// every request.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClosedPort.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "HttpsWebServicePeer.h"
#include "Platform/Base64.h"
#include "Python/PythonWebServiceClient.h"
#include "TestWebService.h"
#include "WebServicePeer.h"

namespace {

using PythonModule::PythonWebServiceClient;
using PythonModule::ServiceAccountCredentials;

SecureString Secret(const std::string& text) { return SecureString(text.data(), text.size()); }
std::string Plain(const SecureString& secret) { return std::string(secret.data(), secret.size()); }

/// The key a PEM text holds, whatever its line breaks: its Base64 body.
std::string PemBody(const std::string& pem) {
  std::string body;
  bool inHeader = false;
  for (size_t i = 0; i < pem.size(); ++i) {
    if (pem.compare(i, 5, "-----") == 0) {
      inHeader = !inHeader;
      i += 4;
    } else if (!inHeader && pem[i] != '\n' && pem[i] != '\r') {
      body += pem[i];
    }
  }
  return body;
}

/// The runtime_error's text, or "" when nothing of that type was thrown.
template <typename E = std::runtime_error, typename F>
std::string Failure(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return GetOriginalExceptionMessage(e);
  }
  return "";
}

TEST(PythonWebServiceClientTest, AServiceAccountTokenBecomesItsWorkspaceKelsumsAndLinkParameters) {
  TestWeb::WebService service;
  TestWeb::WebService::TrustInProcess(service.CaFile());
  const std::string workspace = service.AddWorkspace("Research");
  const TestWeb::ServiceAccount account = service.AddServiceAccount(workspace, "robot");
  const std::string first = service.AddKelsum(workspace, "alpha", "rdv.test:443", {"hub-a:1", "hub-b:2"});
  const std::string second = service.AddKelsum(workspace, "beta", "rdv2.test:443", {});
  const PythonWebServiceClient client(service.ServiceUrl());

  const PythonModule::ServiceAccountCredentials credentials =
      client.AuthenticateServiceAccount(Secret(account.token));
  EXPECT_EQ(credentials.workspaceId, workspace);
  const std::string bearer = account.token.substr(0, account.token.rfind(':'));
  EXPECT_EQ(Plain(credentials.accessKey), bearer);
  EXPECT_EQ(Plain(credentials.secretKey), account.token.substr(account.token.rfind(':') + 1));

  const PythonModule::MemberKeys keys = client.GetMemberKeys(credentials);
  EXPECT_EQ(keys.workspaceId, workspace);
  EXPECT_FALSE(keys.encryptedPrivateKey.empty());
  EXPECT_EQ(client.GetWorkspace(workspace, credentials.accessKey).name, "Research");

  const std::vector<PythonModule::KelsumListEntry> kelsums = client.ListKelsums(workspace, credentials.accessKey);
  ASSERT_EQ(kelsums.size(), 2u);
  for (const auto& entry : kelsums) {
    EXPECT_FALSE(entry.createdAt.empty());
    EXPECT_EQ(entry.totalBytes, 0u);
  }
  const PythonModule::KelsumInfo byName = client.FindKelsumByName(workspace, "alpha", credentials.accessKey);
  EXPECT_EQ(byName.id, first);
  EXPECT_EQ(byName.hubDataEndpoints, (std::vector<std::string>{"hub-a:1", "hub-b:2"}));
  const PythonModule::KelsumInfo byId = client.GetKelsum(workspace, second, credentials.accessKey);
  EXPECT_EQ(byId.name, "beta");
  EXPECT_EQ(byId.discoveryServiceEndpoint, "rdv2.test:443");

  const Auth::KelsumLinkParams link = PythonWebServiceClient::DeriveLinkParams(credentials, keys, byName);
  EXPECT_EQ(PemBody(Base64Decode(Plain(link.privateKey))),
            PemBody(service.MemberPrivateKeyPem(account.member.memberId)));
  EXPECT_EQ(Base64Decode(Plain(link.workspaceKey)), service.WorkspaceCommonKey(workspace));
  EXPECT_EQ(Plain(link.workspaceToken), bearer);
  EXPECT_EQ(link.kelsumId, first);
  EXPECT_EQ(link.discoveryServiceEndpoint, "rdv.test:443");
  EXPECT_EQ(link.hubDataEndpoints, byName.hubDataEndpoints);
  EXPECT_FALSE(link.webServiceUrl.has_value());

  // Every request carries the client's headers and the bearer key, no body.
  for (const auto& request : service.Requests()) {
    SCOPED_TRACE(request.uri);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.Values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.Values("Authorization"), std::vector<std::string>{"Bearer " + bearer});
    EXPECT_EQ(request.Values("Orvik-Application"), std::vector<std::string>{"OrvikPythonSDKBeta"});
    EXPECT_EQ(request.Values("Orvik-Platform"), std::vector<std::string>{"Linux"});
    EXPECT_EQ(request.Values("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_TRUE(request.Values("User-Agent").empty());
  }
  EXPECT_EQ(service.Count(TestWeb::Route::kServiceAccount), 1u);
  EXPECT_EQ(service.Count(TestWeb::Route::kWorkspace), 1u);
  EXPECT_EQ(service.Count(TestWeb::Route::kKelsum), 1u);

  // A wrong secret opens nothing: the crypto refusal, not an OpenSSL text.
  PythonModule::ServiceAccountCredentials wrong = credentials;
  wrong.secretKey = Secret(Base64EncodeSingleLine(MemRange(std::string(32, 'k').data(), 32)));
  EXPECT_THROW(PythonWebServiceClient::DeriveLinkParams(wrong, keys, byName), WrongCredentialsException);
  // An unknown kelsum, another workspace, a bad token: the service's statuses.
  EXPECT_EQ(Failure([&] {
              client.GetKelsum(workspace, "nope", credentials.accessKey);
            }).rfind("ResourceNotFoundError: GET workspaces/" + workspace + "/kelsums/nope failed (HTTP 404)", 0),
            0u);
  EXPECT_EQ(Failure([&] {
              client.AuthenticateServiceAccount(Secret("orvsa:unknown:secret"));
            }).rfind("AuthenticationError: GET service-accounts/me failed (HTTP 401)", 0),
            0u);
}

class ScriptedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { TestWeb::WebService::TrustInProcess(peer_.CaFile()); }

  void Answer(int status, std::string body) {
    peer_.SetScript([status, body](const HttpsWebServicePeer::Request&) {
      HttpsWebServicePeer::Answer answer;
      answer.status = status;
      answer.body = body;
      return answer;
    });
  }

  HttpsWebServicePeer peer_;
  PythonWebServiceClient client_{peer_.Url("/api")};
  const SecureString key_ = Secret("orvsa:key");
};

TEST_F(ScriptedPeerTest, StatusesOutsideTwoHundredsFailWithTheirClassAndNeverShowTheKey) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {401, "", "AuthenticationError: GET workspaces/w failed (HTTP 401)"},
      {403, "{\"errors\":[]}", "PermissionDeniedError: GET workspaces/w failed (HTTP 403): {\"errors\":[]}"},
      {404, "", "ResourceNotFoundError: GET workspaces/w failed (HTTP 404)"},
      {302, "", "HTTPError: GET workspaces/w failed (HTTP 302)"},
      {418, "tea", "HTTPError: GET workspaces/w failed (HTTP 418): tea"},
      {500, "", "ServerError: GET workspaces/w failed (HTTP 500)"},
      {503, "down", "ServerError: GET workspaces/w failed (HTTP 503): down"},
      // A service that echoes the request back shows no key.
      {400, "got Bearer orvsa:key", "HTTPError: GET workspaces/w failed (HTTP 400): got Bearer [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Answer(c.status, c.body);
    EXPECT_EQ(Failure([&] { client_.GetWorkspace("w", key_); }), c.expected);
  }
  // A refused key and a refused right are typed, so that Python gets
  // PermissionError; the other statuses stay plain errors of the service.
  Answer(401, "");
  EXPECT_EQ(Failure<UnauthorizedException>([&] { client_.GetWorkspace("w", key_); }),
            "AuthenticationError: GET workspaces/w failed (HTTP 401)");
  Answer(403, "");
  EXPECT_EQ(Failure<AuthorizationException>([&] { client_.GetWorkspace("w", key_); }),
            "PermissionDeniedError: GET workspaces/w failed (HTTP 403)");
  Answer(299, "{\"id\":\"w\",\"name\":\"n\"}");
  EXPECT_EQ(client_.GetWorkspace("w", key_).name, "n");
  Answer(204, "");
  EXPECT_EQ(client_.HttpGet("anything"), "");
}

// What a program sees of a 2xx answer it cannot read is which request and
// what was wrong, not the JSON library's bare class name.
TEST_F(ScriptedPeerTest, AnswersThatCannotBeReadNameTheirRequestAndWhatWasWrong) {
  const ServiceAccountCredentials credentials{"w", key_, "", Secret("s")};
  struct Case {
    std::string body;
    std::function<void()> call;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"", [&] { client_.GetWorkspace("w", key_); }, "ServerError: unreadable answer to GET workspaces/w: "},
      {"{\"id\":", [&] { client_.GetWorkspace("w", key_); }, "ServerError: unreadable answer to GET workspaces/w: "},
      {"[1]", [&] { client_.GetWorkspace("w", key_); }, "ServerError: unreadable answer to GET workspaces/w: "},
      {"{\"id\":\"w\"}", [&] { client_.GetWorkspace("w", key_); },
       "ServerError: unreadable answer to GET workspaces/w: "},
      {R"([{"id": "c", "name": "full", "hubDataEndpoints": "h1"}])", [&] { client_.ListKelsums("w", key_); },
       "ServerError: unreadable answer to GET workspaces/w/kelsums: "},
      {R"([{"name": "no id"}])", [&] { client_.ListKelsums("w", key_); },
       "ServerError: unreadable answer to GET workspaces/w/kelsums: "},
      {"[3]", [&] { client_.ListKelsums("w", key_); },
       "ServerError: unreadable answer to GET workspaces/w/kelsums: "},
      {"{}", [&] { client_.ListKelsums("w", key_); },
       "ServerError: unreadable answer to GET workspaces/w/kelsums: "},
      {"[]", [&] { client_.GetKelsum("w", "k", key_); },
       "ServerError: unreadable answer to GET workspaces/w/kelsums/k: "},
      {"[]", [&] { client_.GetServiceAccount(key_); },
       "ServerError: unreadable answer to GET service-accounts/me: "},
      {"<html>", [&] { client_.GetMemberKeys(credentials); },
       "ServerError: unreadable answer to GET workspaces/w/members/me: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(200, c.body);
    const std::string text = Failure(c.call);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    // Something after the prefix says what was wrong.
    EXPECT_GT(text.size(), c.prefix.size()) << text;
  }
  // A well-formed object that lacks a field keeps its decoder's refusal.
  Answer(200, "{}");
  EXPECT_THROW(client_.GetServiceAccount(key_), UnauthorizedException);
}

TEST_F(ScriptedPeerTest, RequestTargetsJoinTheBasePathAndEncodeIdsAsOneSegment) {
  Answer(200, "{\"id\":\"x\",\"name\":\"n\"}");
  struct Case {
    std::string base;
    std::string id;
    std::string target;
  };
  const std::vector<Case> cases = {
      {peer_.Url(), "w", "/workspaces/w"},
      {peer_.Url("/"), "w", "/workspaces/w"},
      {peer_.Url("/api"), "w", "/api/workspaces/w"},
      {peer_.Url("/api/"), "w", "/api/workspaces/w"},
      {peer_.Url("/api"), "a/b?c#d e\r\nX: y", "/api/workspaces/a%2Fb%3Fc%23d%20e%0D%0AX%3A%20y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.id);
    PythonWebServiceClient(c.base).GetWorkspace(c.id, key_);
    EXPECT_EQ(peer_.Requests().back().uri, c.target);
  }
  // Without a key there is no Authorization header at all.
  client_.HttpGet("x");
  EXPECT_TRUE(peer_.Requests().back().Values("Authorization").empty());
}

TEST_F(ScriptedPeerTest, KelsumListingsReadOptionalKeysAndResolveNamesExactly) {
  Answer(200, R"([
    {"id": 7, "name": "twin", "size": 12, "discoveryServiceEndpoint": "d1", "hubDataEndpoints": []},
    {"id": "b", "name": "twin", "size": {"other": 1}, "createdAt": "2026-01-01"},
    {"id": "c", "name": "full", "size": {"totalBytes": 4096}, "legacyKelsumName": "old",
     "hubDataEndpoints": ["h1", "h2"]}
  ])");
  const auto kelsums = client_.ListKelsums("w", key_);
  ASSERT_EQ(kelsums.size(), 3u);
  EXPECT_EQ(kelsums[0].id, "7");
  EXPECT_EQ(kelsums[0].totalBytes, 0u);
  EXPECT_TRUE(kelsums[0].hubDataEndpoints.empty());
  EXPECT_EQ(kelsums[1].totalBytes, 0u);
  EXPECT_EQ(kelsums[1].createdAt, "2026-01-01");
  EXPECT_EQ(kelsums[2].totalBytes, 4096u);
  EXPECT_EQ(kelsums[2].legacyName, "old");
  EXPECT_EQ(kelsums[2].hubDataEndpoints, (std::vector<std::string>{"h1", "h2"}));
  // The first of two of one name; an empty endpoint is returned as it is.
  EXPECT_EQ(client_.FindKelsumByName("w", "twin", key_).id, "7");
  EXPECT_EQ(client_.FindKelsumByName("w", "full", key_).discoveryServiceEndpoint, "");
  EXPECT_EQ(Failure([&] { client_.FindKelsumByName("w", "TWIN", key_); }),
            "ResourceNotFoundError: Kelsum with name 'TWIN' not found");

  Answer(200, R"({"id": "c", "name": "full"})");
  EXPECT_EQ(Failure([&] { client_.GetKelsum("w", "c", key_); }),
            "ResourceNotFoundError: Unable to fetch discovery endpoint for kelsum");
}

TEST(PythonWebServiceClientAddressTest, TheKeyNeverTravelsInClearOffThisMachine) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://web.example.com/api", true}, {"HTTPS://web.example.com", true},
      {"http://127.0.0.1:8080/api", true},   {"http://127.5.6.7", true},
      {"http://localhost:9/api", true},      {"http://[::1]:9", true},
      {"http://web.example.com/api", false}, {"http://10.0.0.1:8080", false},
      {"ftp://web.example.com", false},      {"http://localhost.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.accepted) {
      EXPECT_NO_THROW(PythonWebServiceClient{c.url});
    } else {
      EXPECT_EQ(Failure<std::invalid_argument>([&] { PythonWebServiceClient{c.url}; }),
                "WebService URL must use https (plain http only to this machine's loopback): " + c.url);
    }
  }
  EXPECT_EQ(Failure<std::invalid_argument>([] { PythonWebServiceClient{""}; }), "WebService URL cannot be empty");

  // Plain http to loopback works; a closed port fails as the library says.
  WebServicePeer peer;
  peer.SetBodies([](int) { return std::string("{\"id\":\"w\",\"name\":\"local\"}"); });
  EXPECT_EQ(PythonWebServiceClient(peer.Address()).GetWorkspace("w", Secret("orvsa:k")).name, "local");
  EXPECT_EQ(peer.Requests().back().authorization, "Bearer orvsa:k");
  ClosedPort closed;
  // The network's failure, which Python gets as ConnectionError.
  EXPECT_EQ(Failure<TransportException>([&] {
              PythonWebServiceClient(closed.Url()).HttpGet("x", Secret("orvsa:k"));
            }).rfind("HTTP request failed: ", 0),
            0u);
}

TEST(PythonWebServiceClientTokenTest, ATokenSplitsAtItsSecondColon) {
  struct Case {
    std::string token;
    std::string access;
    std::string secret;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"orvsa:id:secret", "orvsa:id", "secret", ""},
      {"orvsa:id:", "orvsa:id", "", ""},
      {"a:b:c:d", "a:b", "c:d", ""},
      {"::", ":", "", ""},
      {"nocolon", "", "", "Invalid service account token format (missing first colon)"},
      {"one:colon", "", "", "Invalid service account token format (missing second colon)"},
      {"trailing:", "", "", "Invalid service account token format (missing second colon)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    if (c.failure.empty()) {
      const auto [access, secret] = PythonWebServiceClient::SplitServiceAccountToken(Secret(c.token));
      EXPECT_EQ(Plain(access), c.access);
      EXPECT_EQ(Plain(secret), c.secret);
    } else {
      EXPECT_EQ(
          Failure<std::invalid_argument>([&] { PythonWebServiceClient::SplitServiceAccountToken(Secret(c.token)); }),
          c.failure);
    }
  }
}

}  // namespace
