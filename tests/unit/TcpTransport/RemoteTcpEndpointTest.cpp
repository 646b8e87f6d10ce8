#include "Actors/TcpTransport/RemoteTcpEndpoint.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "Actors/TcpTransport/TcpHostManager.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(RemoteTcpEndpoint, EqualAndHashedByEndpointOnly) {
  const RemoteTcpEndpoint a{"one", tcp::endpoint(make_address("10.1.2.3"), 80)};
  const RemoteTcpEndpoint b{"two", tcp::endpoint(make_address("10.1.2.3"), 80)};
  const RemoteTcpEndpoint otherPort{"one", tcp::endpoint(make_address("10.1.2.3"), 81)};
  const RemoteTcpEndpoint v6{"one", tcp::endpoint(make_address("fe80::1%1"), 80)};
  const RemoteTcpEndpoint v6OtherScope{"one", tcp::endpoint(make_address("fe80::1%2"), 80)};
  EXPECT_EQ(a, b);
  EXPECT_EQ(RemoteTcpEndpointHash()(a), RemoteTcpEndpointHash()(b));
  EXPECT_FALSE(a == otherPort);
  EXPECT_FALSE(v6 == v6OtherScope);
  std::unordered_set<RemoteTcpEndpoint, RemoteTcpEndpointHash> table{a};
  EXPECT_TRUE(table.contains(b));
  EXPECT_EQ(table.find(b)->name, "one") << "keeps the first name";
  EXPECT_FALSE(table.contains(otherPort));
}

TEST(RemoteTcpEndpoint, UnspecifiedIsThePlaceholder) {
  EXPECT_TRUE(RemoteTcpEndpoint().IsUnspecified());
  EXPECT_TRUE((RemoteTcpEndpoint{"name", tcp::endpoint()}.IsUnspecified()));
  EXPECT_FALSE((RemoteTcpEndpoint{"", tcp::endpoint(make_address("0.0.0.0"), 1)}.IsUnspecified()));
  EXPECT_EQ(FormatEndpoint(tcp::endpoint(make_address("::1"), 5)), "[::1]:5");
  EXPECT_EQ(FormatEndpoint(tcp::endpoint(make_address("127.0.0.1"), 5)), "127.0.0.1:5");
}

TEST(RemoteTcpEndpoint, RegistrationTextsTakeTheDefaultPortWhenTheyNameNone) {
  struct Case {
    const char* text;
    const char* address;
    uint16_t port;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", 8910}, {"10.0.0.5:0", "10.0.0.5", 8910},   {"10.0.0.5:7000", "10.0.0.5", 7000},
      {"[::1]:7000", "::1", 7000},    {"[fe80::1%3]", "fe80::1%3", 8910}, {"", "0.0.0.0", 8910},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RemoteTcpEndpoint remote = TcpHostManager::MakeRemoteEndpoint(c.text, "hub", 8910);
    EXPECT_EQ(remote.name, "hub");
    EXPECT_EQ(remote.endpoint, tcp::endpoint(make_address(c.address), c.port));
  }
  EXPECT_THROW(TcpHostManager::MakeRemoteEndpoint("hub.example:80", "hub", 8910), std::invalid_argument);
  EXPECT_THROW(TcpHostManager::MakeRemoteEndpoint("10.0.0.5:", "hub", 8910), std::invalid_argument);
}

TEST(TcpTransportConfig, DefaultsAndSharedChanges) {
  auto config = std::make_shared<TcpTransportConfig>();
  EXPECT_EQ(config->connectTimeoutMs.load(), 10000);
  EXPECT_EQ(config->inactivityTimeoutMs.load(), 1800000);
  EXPECT_FALSE(config->compressionEnabled.load());
  const std::shared_ptr<TcpTransportConfig> holder = config;
  config->connectTimeoutMs.exchange(5);
  EXPECT_EQ(holder->connectTimeoutMs.load(), 5);
}

}  // namespace
