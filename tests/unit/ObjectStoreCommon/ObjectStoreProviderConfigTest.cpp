// Provider settings: the parameter list built from a configuration group,
// its parsing, the credential pairs, bucket names and the marker key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"

namespace {

std::string Cat(std::string head, const std::string& tail) {
  head.append(tail);
  return head;
}

Config::Setting Text(const std::string& name, const std::string& value) {
  return Config::Setting(Cat("KelsumConfig.", name), value);
}
Config::Setting Flag(const std::string& name, bool value) {
  return Config::Setting(Cat("KelsumConfig.", name), static_cast<uint32_t>(value ? 1 : 0));
}

TEST(ObjectStoreProviderConfigTest, BuildsTheParameterListInItsOrder) {
  const std::vector<Config::Setting> settings = {
      Text("objectPrefix", "pre"),
      Text("region", ""),
      Flag("virtualAddressing", false),
      Flag("locationConstraint", true),
      Text("provider", "wasabi"),
      Text("secretKey", "s"),
      Text("accessKeyId", "a"),
      Text("serverAccessKeyId", "sa"),
      Text("serverSecretKey", "ss"),
      Text("endpoint", "https://s3.wasabisys.com"),
      Text("accessKeyId", "later, ignored"),
  };
  const ObjectStoreConnectionParams expected = {
      {"accessKeyId", "a"},       {"secretKey", "s"}, {"provider", "wasabi"},
      {"locationConstraint", ""}, {"region", ""},     {"endpoint", "https://s3.wasabisys.com"},
      {"objectPrefix", "pre"},
  };
  EXPECT_EQ(GetClientConnectionParams(settings), expected);
  EXPECT_EQ(GetClientCredentials(settings), std::make_pair(std::string("a"), std::string("s")));
  EXPECT_EQ(GetServerCredentials(settings), std::make_pair(std::string("sa"), std::string("ss")));
  EXPECT_EQ(GetServerCredentials({Text("serverSecretKey", "only")}),
            std::make_pair(std::string(), std::string("only")));
  EXPECT_TRUE(GetClientConnectionParams({}).empty());
}

TEST(ObjectStoreProviderConfigTest, ParsesPairsInOrderLaterOnesWinning) {
  const ObjectStoreProviderConfig defaults({});
  EXPECT_TRUE(defaults.useHttps);
  EXPECT_FALSE(defaults.locationConstraint);
  EXPECT_FALSE(defaults.virtualAddressing);
  EXPECT_TRUE(defaults.proxy.host.empty());

  const ObjectStoreProviderConfig config({
      {"accessKeyId", "first"},
      {"serverAccessKeyId", "second"},
      {"secretKey", "s1"},
      {"serverSecretKey", "s2"},
      {"provider", "aws"},
      {"region", "eu-west-1"},
      {"endpoint", "e"},
      {"locationConstraint", "false"},
      {"virtualAddressing", ""},
      {"protocol", "http"},
      {"protocol", "https"},
      {"bucketName", "ignored"},
      {"unknown", "ignored"},
      {"proxy", "http://user:pw@127.0.0.1:3128"},
  });
  EXPECT_EQ(config.accessKeyId, "second");
  EXPECT_EQ(config.secretKey, "s2");
  EXPECT_EQ(config.provider, "aws");
  EXPECT_EQ(config.region, "eu-west-1");
  EXPECT_EQ(config.endpoint, "e");
  EXPECT_TRUE(config.locationConstraint);  // presence is the flag, whatever its text
  EXPECT_TRUE(config.virtualAddressing);
  EXPECT_TRUE(config.useHttps);
  EXPECT_EQ(config.proxy.host, "127.0.0.1");
  EXPECT_EQ(config.proxy.port, 3128);
  EXPECT_EQ(config.proxy.user, "user");

  for (const auto& [protocol, https] :
       std::vector<std::pair<std::string, bool>>{{"http", false}, {"HTTP", true}, {"", true}, {"https", true}}) {
    EXPECT_EQ(ObjectStoreProviderConfig({{"protocol", protocol}}).useHttps, https) << protocol;
  }
  for (const std::string proxy : {"socks5://127.0.0.1:1080", "http://proxy.example:3128", "::bad"}) {
    EXPECT_THROW(ObjectStoreProviderConfig({{"proxy", proxy}}), InvalidArgumentException) << proxy;
  }
}

TEST(ObjectStoreProviderConfigTest, BucketNames) {
  const std::string letters62(62, 'k');
  struct Case {
    std::string prefix;
    std::string id;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Team Data!", "F00D-1", "team-data-f00d-1"},
      {"--ab", "cd", "ab-cd"},
      {"data", "???", "data"},
      {"", "abc", "abc"},
      {"anything", letters62, letters62},
      {"x", std::string(63, 'k'), std::string(63, 'k')},
      {std::string(10, 'p'), std::string(53, 'k'), Cat(Cat(std::string(9, 'p'), "-"), std::string(53, 'k'))},
      {"ab-cdef", std::string(59, 'k'), Cat("ab--", std::string(59, 'k'))},
      {"Caf\xc3\xa9 \xc3\x89t\xc3\xa9", "Id", "caf-t-id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Cat(Cat(c.prefix, " / "), c.id));
    const std::string name = BucketNameHelper::ConstructBucketName(c.prefix, c.id);
    EXPECT_EQ(name, c.name);
    EXPECT_LE(name.size(), 63u);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "ab"}, {"", "???"}, {"a", "!"}, {"pre", std::string(70, 'k')}};
  for (const auto& [prefix, id] : refused) {
    EXPECT_THROW(BucketNameHelper::ConstructBucketName(prefix, id), InvalidArgumentException) << prefix << "/" << id;
  }
  try {
    BucketNameHelper::ConstructBucketName("", "ab");
    FAIL();
  } catch (const InvalidArgumentException& e) {
    EXPECT_NE(std::string(e.what()).find("Not enough information to create bucket name"), std::string::npos);
  }
  try {
    BucketNameHelper::ConstructBucketName("p", std::string(64, 'k'));
    FAIL();
  } catch (const InvalidArgumentException& e) {
    EXPECT_NE(std::string(e.what()).find("Kelsum id is too long to for a bucket name"), std::string::npos);
  }
}

TEST(ObjectStoreProviderConfigTest, MarkerKey) {
  EXPECT_EQ(MakeBucketMarkerKey(""), ".orvik_00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(MakeBucketMarkerKey("data"), "data/.orvik_00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(MakeBucketMarkerKey("data/"), "data//.orvik_00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(MakeBucketMarkerKey("").size(), 43u);
}

}  // namespace
