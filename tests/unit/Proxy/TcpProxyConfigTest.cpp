#include "Common/Proxy/TcpProxyConfig.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(TcpProxyConfigTest, TwoEmptyTextsAreTheDirectConfiguration) {
  const TcpProxyConfig direct("", "");
  EXPECT_TRUE(direct.host.empty());
  EXPECT_EQ(direct.endpoint, tcp::endpoint(make_address("0.0.0.0"), 0));
  EXPECT_TRUE(direct.endpoint.address().is_v4());
  EXPECT_EQ(direct.port, 80);
  EXPECT_EQ(direct.type, TcpProxyType::Http);
  EXPECT_TRUE(direct.user.empty());
  EXPECT_TRUE(direct.password.empty());
  EXPECT_EQ(direct.ToString(), "DIRECT");
}

struct AcceptedCase {
  const char* text;
  const char* host;
  const char* address;  // nullptr: DIRECT, endpoint stays 0.0.0.0:0
  uint16_t port;
  const char* shown;
};
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class TcpProxyConfigAcceptedTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(TcpProxyConfigAcceptedTest, ParsesHostPortAndEndpoint) {
  const AcceptedCase& c = GetParam();
  const TcpProxyConfig config(c.text, "");
  EXPECT_EQ(config.host, c.host);
  EXPECT_EQ(config.port, c.port);
  EXPECT_EQ(config.type, TcpProxyType::Http);
  if (c.address == nullptr) {
    EXPECT_EQ(config.endpoint, tcp::endpoint());
  } else {
    EXPECT_EQ(config.endpoint, tcp::endpoint(make_address(c.address), c.port));
  }
  EXPECT_EQ(config.ToString(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TcpProxyConfigAcceptedTest,
    ::testing::Values(AcceptedCase{"10.0.0.5:3128", "10.0.0.5", "10.0.0.5", 3128, "http://10.0.0.5:3128"},
                      AcceptedCase{"10.0.0.5", "10.0.0.5", "10.0.0.5", 80, "http://10.0.0.5"},
                      AcceptedCase{"http://10.0.0.5:8080/", "10.0.0.5", "10.0.0.5", 8080, "http://10.0.0.5:8080/"},
                      AcceptedCase{"HTTP://10.0.0.6:3128", "10.0.0.6", "10.0.0.6", 3128, "http://10.0.0.6:3128"},
                      AcceptedCase{"http://[fe80::1]:3128", "[fe80::1]", "fe80::1", 3128, "http://[fe80::1]:3128"},
                      AcceptedCase{"[::1]:8888", "[::1]", "::1", 8888, "http://[::1]:8888"},
                      AcceptedCase{"http://[2001:db8::7]", "[2001:db8::7]", "2001:db8::7", 80,
                                   "http://[2001:db8::7]"},
                      // Nothing before the port colon: no proxy at all.
                      AcceptedCase{"http://:3128", "", nullptr, 3128, "DIRECT"},
                      AcceptedCase{"", "", nullptr, 80, "DIRECT"}));

struct RefusedCase {
  const char* text;
  const char* message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class TcpProxyConfigRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TcpProxyConfigRefusedTest, ThrowsInvalidArgumentWithItsMessage) {
  const RefusedCase& c = GetParam();
  try {
    TcpProxyConfig config(c.text, "name");
    FAIL() << c.text << " gave " << config.ToString();
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), c.message);
    const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ASSERT_NE(wrapper, nullptr) << "thrown without its throw site";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TcpProxyConfigRefusedTest,
    ::testing::Values(RefusedCase{"http://[]:3128", "Invalid proxy URI"}, RefusedCase{"[]", "Invalid proxy URI"},
                      RefusedCase{"http://10.0.0.5:99999", "Invalid proxy URI"},
                      RefusedCase{"http://10.0.0.5:80a", "Invalid proxy URI"},
                      RefusedCase{"https://10.0.0.5:3128", "Unsupported tcp proxy scheme: https"},
                      RefusedCase{"socks5://10.0.0.5:1080", "Unsupported tcp proxy scheme: socks5"},
                      RefusedCase{"http://proxy.example.com:3128",
                                  "Invalid proxy host (only IP addresses are supported): proxy.example.com"},
                      RefusedCase{"10.0.0:3128", "Invalid proxy host (only IP addresses are supported): 10.0.0"}));

TEST(TcpProxyConfigTest, CredentialsSplitAtTheFirstColonAndThePasswordIsNeverShown) {
  const TcpProxyConfig both("http://alice:pa:ss@10.0.0.5:3128", "");
  EXPECT_EQ(both.user, "alice");
  EXPECT_EQ(both.password, "pa:ss");
  EXPECT_EQ(both.ToString(), "http://alice:*@10.0.0.5:3128");

  const TcpProxyConfig userOnly("http://alice@10.0.0.5:3128", "");
  EXPECT_EQ(userOnly.user, "alice");
  EXPECT_EQ(userOnly.password, "");
  EXPECT_EQ(userOnly.ToString(), "http://alice@10.0.0.5:3128");

  const TcpProxyConfig passwordOnly("http://:secret@10.0.0.5:3128", "");
  EXPECT_EQ(passwordOnly.user, "");
  EXPECT_EQ(passwordOnly.password, "secret");
  EXPECT_EQ(passwordOnly.ToString(), "http://:*@10.0.0.5:3128");

  for (const TcpProxyConfig* config : {&both, &passwordOnly}) {
    EXPECT_EQ(config->ToString().find(config->password), std::string::npos);
  }
}

TEST(TcpProxyConfigTest, HostNameTravelsUncheckedAndCopiesKeepEveryField) {
  TcpProxyConfig config("http://bob:pw@10.1.2.3:3128", "proxy.corp.example");
  EXPECT_EQ(config.hostName, "proxy.corp.example");
  EXPECT_EQ(config.host, "10.1.2.3");

  const TcpProxyConfig copy = config;
  TcpProxyConfig moved = std::move(config);
  for (const TcpProxyConfig* c : {&copy, static_cast<const TcpProxyConfig*>(&moved)}) {
    EXPECT_EQ(c->hostName, "proxy.corp.example");
    EXPECT_EQ(c->host, "10.1.2.3");
    EXPECT_EQ(c->port, 3128);
    EXPECT_EQ(c->endpoint, tcp::endpoint(make_address("10.1.2.3"), 3128));
    EXPECT_EQ(c->user, "bob");
    EXPECT_EQ(c->password, "pw");
    EXPECT_EQ(c->ToString(), "http://bob:*@10.1.2.3:3128");
  }
  TcpProxyConfig assigned("", "");
  assigned = copy;
  EXPECT_EQ(assigned.endpoint, copy.endpoint);
}

TEST(MaskProxyCredentialsTest, ShowsThePasswordOfAnyProxyTextAsAStar) {
  struct Case {
    const char* text;
    const char* shown;
  };
  for (const Case& c : {
           Case{"http://user:pw@proxy.example:3128", "http://user:*@proxy.example:3128"},
           Case{"socks5://user:pw@10.0.0.5:1080", "socks5://user:*@10.0.0.5:1080"},
           Case{"user:p:w@10.0.0.5:3128", "user:*@10.0.0.5:3128"},
           Case{"http://user:p@ss/w@rd@host:1", "http://user:*@host:1"},
           Case{"http://:pw@host", "http://:*@host"},
           Case{"not a uri:pw@ host", "not a uri:*@ host"},
           Case{"http://user@10.0.0.5:3128", "http://user@10.0.0.5:3128"},
           Case{"http://10.0.0.5:3128", "http://10.0.0.5:3128"},
           Case{"DIRECT", "DIRECT"},
           Case{"", ""},
       }) {
    EXPECT_EQ(MaskProxyCredentials(c.text), c.shown) << c.text;
  }
}

}  // namespace
