// The address a registering node is seen under, and the endpoints the
// rendezvous service adds for it: outside input, parsed strictly.
#include <gtest/gtest.h>
#include <net/if.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "Common/Proxy/Utils.h"
#include "Rendezvous/RendezvousService/ExternalAddress.h"

namespace {

using Rendezvous::AddExternalAddressEndpoints;
using Rendezvous::ParseExternalAddress;

TEST(ExternalAddressTest, AddressesAreParsedStrictly) {
  struct Case {
    std::string text;
    std::optional<std::string> address;  // the parsed address's text, without scope
    uint32_t scope = 0;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8::7", "2001:db8::7"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%7", "fe80::1", 7},
      {"ff02::1%12", "ff02::1", 12},
      {"2001:db8::7%3", "2001:db8::7", 3},
      // Malformed: refused, never guessed at.
      {"", std::nullopt},
      {"hub.test", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"[2001:db8::7]", std::nullopt},
      {"2001:db8::7%", std::nullopt},
      {"2001:db8::7%lo", std::nullopt},
      {"fe80::1%no-such-interface", std::nullopt},
      {"fe80::1%-1", std::nullopt},
      {"fe80::1%99999999999", std::nullopt},
      {"fe80::1%3x", std::nullopt},
      {std::string(64, '0').append("::1"), std::nullopt},
      {std::string("2001:db8::7\0junk", 16), std::nullopt},
      {std::string("1.2.3.4\0", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseExternalAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.address.has_value()) << "'" << c.text << "'";
    if (parsed) {
      if (parsed->is_v6()) {
        EXPECT_EQ(boost::asio::ip::address_v6(parsed->to_v6().to_bytes()).to_string(), *c.address) << c.text;
        EXPECT_EQ(parsed->to_v6().scope_id(), c.scope) << c.text;
      } else {
        EXPECT_EQ(parsed->to_string(), *c.address) << c.text;
      }
    }
  }
}

TEST(ExternalAddressTest, ALinkLocalScopeNamesAnInterface) {
  const unsigned int loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u) << "the loopback interface exists here";
  const auto parsed = ParseExternalAddress("fe80::1%lo");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->to_v6().scope_id(), loopback);
}

TEST(ExternalAddressTest, EndpointsGainTheExternalAddressOncePerPort) {
  struct Case {
    const char* name;
    std::string external;
    std::vector<std::string> endpoints;
    std::vector<std::string> expected;
    bool wellFormed = true;
  };
  const std::vector<std::string> two = {"10.0.0.5:7001", "10.0.0.5:7000"};
  const Case cases[] = {
      {"ports ascending, after the node's own",
       "203.0.113.7",
       two,
       {"10.0.0.5:7001", "10.0.0.5:7000", "203.0.113.7:7000", "203.0.113.7:7001"}},
      {"address already present",
       "203.0.113.7",
       {"10.0.0.5:7001", "203.0.113.7:9"},
       {"10.0.0.5:7001", "203.0.113.7:9"}},
      {"loopback v4", "127.0.0.1", two, two},
      {"other loopback v4", "127.8.9.10", two, two},
      {"unspecified v4", "0.0.0.0", two, two},
      {"unspecified v6", "::", two, two},
      {"loopback v6", "::1", two, two},
      {"same port once, no-port and host-name endpoints add nothing",
       "203.0.113.7",
       {"10.0.0.5:7000", "10.0.0.6:7000", "10.0.0.7", "hub.test:7100", "garbage:port"},
       {"10.0.0.5:7000", "10.0.0.6:7000", "10.0.0.7", "hub.test:7100", "garbage:port", "203.0.113.7:7000"}},
      {"IPv6 sender, bracketed", "2001:db8::7", {"10.0.0.5:7000"}, {"10.0.0.5:7000", "[2001:db8::7]:7000"}},
      {"IPv6 already present", "2001:db8::7", {"[2001:db8::7]:1"}, {"[2001:db8::7]:1"}},
      {"IPv6 with a scope", "fe80::1%7", {"10.0.0.5:7000"}, {"10.0.0.5:7000", "[fe80::1%7]:7000"}},
      {"malformed sender", "not an address", two, two, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> endpoints = c.endpoints;
    EXPECT_EQ(AddExternalAddressEndpoints(endpoints, c.external), c.wellFormed) << c.name;
    EXPECT_EQ(endpoints, c.expected) << c.name;
  }
}

TEST(ExternalAddressTest, AddedIpv6EndpointsReadBackThroughTheEndpointParser) {
  std::vector<std::string> endpoints = {"10.0.0.5:7000"};
  ASSERT_TRUE(AddExternalAddressEndpoints(endpoints, "2001:db8::7"));
  ASSERT_EQ(endpoints.size(), 2u);
  const auto endpoint = ParseIpPort(endpoints[1], 0);
  EXPECT_EQ(endpoint.address().to_string(), "2001:db8::7");
  EXPECT_EQ(endpoint.port(), 7000);
}

}  // namespace
