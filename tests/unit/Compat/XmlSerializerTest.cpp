// The XML reader over the documents object-storage services answer with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Compat/Utils/Xml/XmlSerializer.h"

using Aws::Utils::Xml::XmlDocument;
using Aws::Utils::Xml::XmlNode;

TEST(XmlSerializerTest, WalksAListingPage) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>bucket</Name><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a &amp; b</Key><Size>10</Size></Contents>"
      "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
      "<Contents><Key>caf\xc3\xa9 <![CDATA[<x>]]></Key><Size>0</Size></Contents>"
      "</ListBucketResult>";
  const XmlDocument document = XmlDocument::CreateFromXmlString(text);
  ASSERT_TRUE(document.WasParseSuccessful()) << document.GetErrorMessage();
  const XmlNode root = document.GetRootElement();
  EXPECT_EQ(root.GetName(), "ListBucketResult");
  EXPECT_EQ(root.FirstChild("IsTruncated").GetText(), "true");
  std::vector<std::pair<std::string, std::string>> contents;
  for (XmlNode entry = root.FirstChild("Contents"); !entry.IsNull(); entry = entry.NextNode("Contents")) {
    contents.emplace_back(entry.FirstChild("Key").GetText(), entry.FirstChild("Size").GetText());
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{"a & b", "10"}, {"caf\xc3\xa9 <x>", "0"}};
  EXPECT_EQ(contents, expected);
  EXPECT_EQ(root.FirstChild().GetName(), "Name");
  EXPECT_EQ(root.FirstChild().NextNode().GetName(), "IsTruncated");
  EXPECT_TRUE(root.FirstChild("Missing").IsNull());
  EXPECT_TRUE(root.FirstChild("Missing").FirstChild("Deeper").IsNull());
  EXPECT_EQ(root.FirstChild("Missing").GetText(), "");
  EXPECT_TRUE(root.HasChildren());
  EXPECT_FALSE(root.FirstChild("Name").HasChildren());
}

TEST(XmlSerializerTest, NodesOutliveTheirDocumentObject) {
  XmlNode code;
  {
    const XmlDocument document = XmlDocument::CreateFromXmlString(
        "<Error code=\"x\"><Code>SlowDown</Code><Message>Reduce your rate</Message></Error>");
    code = document.GetRootElement().FirstChild("Code");
    EXPECT_EQ(document.GetRootElement().GetAttributeValue("code"), "x");
    EXPECT_EQ(document.GetRootElement().GetAttributeValue("none"), "");
  }
  EXPECT_EQ(code.GetText(), "SlowDown");
  EXPECT_EQ(code.NextNode().GetText(), "Reduce your rate");
}

TEST(XmlSerializerTest, RefusesWhatIsNotASafeDocument) {
  const std::vector<std::string> texts = {
      "",
      "not xml at all",
      "<a><b></a>",
      "<a>unterminated",
      "<?xml version=\"1.0\"?>",
      // Entities nest exponentially: refused before anything expands.
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><a>&lol2;</a>",
      // An external entity would read a local file.
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const XmlDocument document = XmlDocument::CreateFromXmlString(text);
    EXPECT_FALSE(document.WasParseSuccessful());
    EXPECT_FALSE(document.GetErrorMessage().empty());
    EXPECT_TRUE(document.GetRootElement().IsNull());
  }
}
