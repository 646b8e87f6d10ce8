#include "Common/Proxy/Utils.h"

#include <net/if.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

struct IpPortCase {
  const char* text;
  uint16_t defaultPort;
  const char* address;  // expected address, or nullptr when it must fail
  uint16_t port;
  const char* error;
};
void PrintTo(const IpPortCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.text)) << " default " << c.defaultPort;
}

class ParseIpPortTest : public ::testing::TestWithParam<IpPortCase> {};

TEST_P(ParseIpPortTest, GivesTheEndpointOrItsError) {
  const IpPortCase& c = GetParam();
  if (c.address != nullptr) {
    const tcp::endpoint endpoint = ParseIpPort(c.text, c.defaultPort);
    EXPECT_EQ(endpoint, tcp::endpoint(make_address(c.address), c.port)) << c.text;
    return;
  }
  try {
    const tcp::endpoint endpoint = ParseIpPort(c.text, c.defaultPort);
    FAIL() << c.text << " gave " << endpoint;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), c.error) << c.text;
    EXPECT_NE(dynamic_cast<const ExceptionWrapperBase*>(&e), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseIpPortTest,
                         ::testing::Values(
                             // The empty text ignores the default port.
                             IpPortCase{"", 7775, "0.0.0.0", 0, nullptr},
                             IpPortCase{"127.0.0.1", 7775, "127.0.0.1", 7775, nullptr},
                             IpPortCase{"10.0.0.5:3128", 7775, "10.0.0.5", 3128, nullptr},
                             IpPortCase{"10.0.0.5:+80", 7775, "10.0.0.5", 80, nullptr},
                             IpPortCase{"10.0.0.5:-1", 7775, "10.0.0.5", 65535, nullptr},
                             IpPortCase{"10.0.0.5:0", 7775, "10.0.0.5", 0, nullptr},
                             IpPortCase{"[::1]", 7775, "::1", 7775, nullptr},
                             IpPortCase{"[::1]:8910", 7775, "::1", 8910, nullptr},
                             IpPortCase{"[fe80::1%lo]:8910", 1, "fe80::1%lo", 8910, nullptr},
                             IpPortCase{"127.0.0.1:", 7775, nullptr, 0, "Malformed IPv4 endpoint."},
                             IpPortCase{":80", 7775, nullptr, 0, "The IP address is malformed."},
                             IpPortCase{"host.example:80", 7775, nullptr, 0, "The IP address is malformed."},
                             IpPortCase{"[]:80", 7775, nullptr, 0, "The IP address is malformed."},
                             IpPortCase{"[::1]:", 7775, nullptr, 0, "Malformed IPv6 endpoint."},
                             IpPortCase{"[::1]x", 7775, nullptr, 0, "Malformed IPv6 endpoint."},
                             IpPortCase{"[::1:80", 7775, nullptr, 0, "Malformed IPv6 endpoint."},
                             IpPortCase{"127.0.0.1:65536", 7775, nullptr, 0, "Invalid port."},
                             IpPortCase{"127.0.0.1:8a", 7775, nullptr, 0, "Invalid port."},
                             IpPortCase{"127.0.0.1: 80", 7775, nullptr, 0, "Invalid port."},
                             IpPortCase{"127.0.0.1:-", 7775, nullptr, 0, "Invalid port."},
                             // A long port with a byte below '0' among its digits, as in an
                             // endpoint a rendezvous registration brought.
                             IpPortCase{"203.0.113.7:\xb0"
                                        "00000",
                                        7775, nullptr, 0, "Invalid port."},
                             IpPortCase{"[::1]:1/00000", 7775, nullptr, 0, "Invalid port."},
                             // The port is checked before the address.
                             IpPortCase{"nonsense:x", 7775, nullptr, 0, "Invalid port."},
                             // An unbracketed IPv6 address splits at its first colon.
                             IpPortCase{"fe80::1", 7775, nullptr, 0, "Invalid port."}));

TEST(ParseIpPortTest, LinkLocalZoneSelectsTheInterface) {
  const unsigned loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  const tcp::endpoint endpoint = ParseIpPort("[fe80::1%lo]:9", 1);
  ASSERT_TRUE(endpoint.address().is_v6());
  EXPECT_EQ(endpoint.address().to_v6().scope_id(), loopback);
  EXPECT_EQ(ParseIpPort("[2001:db8::1%7]:9", 1).address().to_v6().scope_id(), 7u);
}

struct HostPortCase {
  const char* text;
  const char* host;  // nullptr when it must fail
  uint16_t port;
  const char* error;
};
void PrintTo(const HostPortCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class ParseHostPortTest : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(ParseHostPortTest, GivesHostAndPortOrItsError) {
  const HostPortCase& c = GetParam();
  if (c.host != nullptr) {
    const auto [host, port] = ParseHostPort(c.text, 443);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    return;
  }
  try {
    ParseHostPort(c.text, 443);
    FAIL() << c.text;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), c.error) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseHostPortTest,
                         ::testing::Values(HostPortCase{"", "", 443, nullptr},
                                           HostPortCase{"hub.example.com", "hub.example.com", 443, nullptr},
                                           HostPortCase{"hub.example.com:8910", "hub.example.com", 8910, nullptr},
                                           HostPortCase{"10.0.0.5:1", "10.0.0.5", 1, nullptr},
                                           HostPortCase{":81", "", 81, nullptr},
                                           HostPortCase{"hub:", nullptr, 0, "Invalid port."},
                                           HostPortCase{"hub:70000", nullptr, 0, "Invalid port."},
                                           HostPortCase{"hub:1:2", nullptr, 0, "Malformed endpoint address."},
                                           HostPortCase{"[::1]:80", nullptr, 0, "Malformed endpoint address."}));

TEST(ParsePortTest, ConvertsSignedDecimalTextWithinSixteenBits) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("8910"), 8910);
  EXPECT_EQ(ParsePort("+8910"), 8910);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("-1"), 65535);
  EXPECT_EQ(ParsePort("-65535"), 1);
  EXPECT_EQ(ParsePort("-0"), 0);
  EXPECT_EQ(ParsePort("0000000000000000000008910"), 8910);
  // Every byte below '0' stands for a digit value past 2^16 - 10 to a
  // conversion that multiplies before it checks; behind five digits that
  // product overflowed int.
  for (const char* bad : {"", "+", "-", " 80", "80 ", "0x50", "65536", "-65536", "8a", "1e3", "+-1", "--1",
                          "\xb0"
                          "00000",
                          "/00000", " 00000",
                          "7\x01"
                          "00000",
                          "99999999999999999999"}) {
    try {
      ParsePort(bad);
      FAIL() << "accepted '" << bad << "'";
    } catch (const InvalidArgumentException& e) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), std::string("Invalid argument: \"") + bad + "\"");
    }
  }
}

TEST(EndpointToStringTest, WritesAddressAndPortWithoutBrackets) {
  EXPECT_EQ(EndpointToString(tcp::endpoint(make_address("10.0.0.5"), 3128)), "10.0.0.5:3128");
  EXPECT_EQ(EndpointToString(tcp::endpoint(make_address("::1"), 8910)), "::1:8910");
  EXPECT_EQ(EndpointToString(tcp::endpoint(make_address("fe80::1%lo"), 1)), "fe80::1%lo:1");
  EXPECT_EQ(EndpointToString(tcp::endpoint(make_address("2001:db8::1%7"), 2)), "2001:db8::1%7:2");
  EXPECT_EQ(EndpointToString(tcp::endpoint()), "0.0.0.0:0");
}

}  // namespace
