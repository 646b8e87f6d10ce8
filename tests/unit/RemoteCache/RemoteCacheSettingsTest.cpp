// The location setting of the remote cache: its definition, and which texts
// its validator takes, judged the way the configuration manager judges a
// value (through the definition's hooks).
#include "ObjectStore/RemoteCache/RemoteCacheSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "ConfigManager/Settings/SettingExceptions.h"

namespace {

const Config::SettingDefinition& Location() {
  const Config::SettingDefinitionList& settings = Config::GetRemoteCacheSettings();
  EXPECT_EQ(settings.size(), 1u);
  return settings.at(0);
}

bool Accepts(const std::string& text) { return ValidateRemoteCacheLocation(TupleElement(text)); }

std::string Labels(size_t count, size_t length) {
  std::string name;
  for (size_t i = 0; i < count; ++i) {
    name += (i == 0 ? "" : ".") + std::string(length, 'a');
  }
  return name;
}

TEST(RemoteCacheSettingsTest, TheTableHoldsTheOneLocationDefinition) {
  const Config::SettingDefinition& location = Location();
  EXPECT_EQ(location.GetFullName(), "Trevane.Location");
  EXPECT_EQ(location.description, "Location of the Trevane proxy.");
  EXPECT_EQ(location.typeDescription, "IP or hostname (and optionally port).");
  EXPECT_EQ(location.GetType(), TupleElementType::String);
  EXPECT_EQ(location.defaultValue.Get(0).TextAsString(), "");
  EXPECT_EQ(location.effect, Config::SettingDefinition::Effect::Immediate);
  EXPECT_EQ(location.edit, Config::SettingDefinition::Edit::Yes);
  EXPECT_EQ(location.encryption, Config::SettingDefinition::Encryption::Client);
  EXPECT_EQ(location.localityFlags, 3);
  EXPECT_EQ(location.category, 0);
  EXPECT_EQ(&Config::GetRemoteCacheSettings(), &Config::GetRemoteCacheSettings());
}

TEST(RemoteCacheSettingsTest, TheNormaliserTrimsAndLowers) {
  EXPECT_EQ(NormalizeRemoteCacheLocation("  HTTPS://Cache.Example:8443 \t\n"), "https://cache.example:8443");
  EXPECT_EQ(NormalizeRemoteCacheLocation(" \t "), "");
  EXPECT_EQ(NormalizeRemoteCacheLocation("in ner"), "in ner");
  EXPECT_EQ(Location().ParseInput(" Node1.Example ", "Parsing init parameter"), "node1.example");
}

TEST(RemoteCacheSettingsTest, LocationsAreJudgedAsHostsWithAnOptionalSchemeAndPort) {
  const struct {
    std::string text;
    bool accepted;
  } kCases[] = {
      {"", true},
      {"   ", true},
      {"10.1.2.3:8080", true},
      {"http://10.1.2.3", true},
      {"https://[2001:db8::1]:8443", true},
      {"http://[::1]", true},
      {"HTTPS://CACHE.EXAMPLE.COM:443", true},
      {"cache", true},
      {"cache-1.example.com", true},
      {"exa%6dple.com", true},
      // Real names with numeric labels among others.
      {"node1.2.3.example.com", true},
      {"1.2.3.example.com", true},
      // Names that begin with a whole dotted quad.
      {"4.3.2.1.in-addr.arpa", true},
      {"http://10.0.0.1.nip.io:8080", true},
      {"10.0.0.1.nip.io:0", false},
      {"10.0.0.1.nip.io:", false},
      {"10.0.0.1.nip.io/", false},
      {"10.0.0.1.nip.io:80/x", false},
      {"10.0.0.1.-bad", false},
      {"10.0.0.1.nip.io?q", false},
      {"eu-1.2.3.cache.internal:9000", true},
      {"1.2", true},
      // Mistyped addresses: three or more numbers that are no IPv4 address.
      {"1.2.3", false},
      {"256.1.1.1", false},
      {"1.2.3.4.5", false},
      {"http://300.300.300.300:80", false},
      // Schemes.
      {"ftp://cache.example", false},
      {"file:///etc/passwd", false},
      {"https:/cache.example", false},
      // Host names.
      {Labels(1, 63) + ".example", true},
      {Labels(1, 64) + ".example", false},
      {"-cache.example", false},
      {"cache-.example", false},
      {"ca_che.example", false},
      {"cache..example", false},
      {".cache.example", false},
      {"http://", false},
      {"http://:8080", false},
      // 4 labels of 62 and one of 1: 253 characters; one more is 254.
      {Labels(4, 62) + ".a", true},
      {Labels(4, 62) + ".ab", false},
      // Ports.
      {"cache:1", true},
      {"cache:65535", true},
      {"cache:0", false},
      {"cache:65536", false},
      {"cache:", false},
      {"cache:99999999999999999999999", false},
      {"cache:80a", false},
      // Nothing but scheme, host and port.
      {"cache/", false},
      {"cache:8080/", false},
      {"http://cache/path", false},
      {"user@cache", false},
      {"http://user:secret@cache", false},
      {"cache?x=1", false},
      {"cache#top", false},
      {"cache example", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Accepts(c.text), c.accepted) << '"' << c.text << '"';
  }
}

TEST(RemoteCacheSettingsTest, OnlyTextElementsAreLocations) {
  EXPECT_FALSE(ValidateRemoteCacheLocation(TupleElement(uint32_t{80})));
  EXPECT_FALSE(ValidateRemoteCacheLocation(TupleElement(uint64_t{80})));
}

TEST(RemoteCacheSettingsTest, TheDefinitionCreatesAcceptedValuesUnchangedAndRefusesOthers) {
  const Config::SettingDefinition& location = Location();
  EXPECT_EQ(location.CreateSetting(std::string("Cache.Example:8080")).GetValueString(), "Cache.Example:8080");
  EXPECT_EQ(location.CreateSetting(std::string()).GetValueString(), "");
  EXPECT_THROW(location.CreateSetting(std::string("ftp://cache.example")), SettingValidationFailedException);
}

}  // namespace
