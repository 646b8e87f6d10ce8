// fuzz-links: Compat
// Feeds outside bytes to the XML reader, as object-storage services answer
// with. A document either parses, with a root element, or fails with a
// message; every element of a parsed one can be walked and read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Compat/Utils/Xml/XmlSerializer.h"
#include "FuzzCheck.h"

using Aws::Utils::Xml::XmlDocument;
using Aws::Utils::Xml::XmlNode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so that a read past the text is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const XmlDocument document = XmlDocument::CreateFromXmlString(text);
  if (!document.WasParseSuccessful()) {
    Check(!document.GetErrorMessage().empty());
    Check(document.GetRootElement().IsNull());
    return 0;
  }
  Check(!document.GetRootElement().IsNull());
  // Walk every element without recursion (a deep document is legal).
  std::vector<XmlNode> stack{document.GetRootElement()};
  size_t visited = 0;
  while (!stack.empty() && visited < 100000) {
    const XmlNode node = stack.back();
    stack.pop_back();
    ++visited;
    Check(!node.GetName().empty());
    const std::string name = node.GetName();
    (void)node.GetText();
    (void)node.GetAttributeValue("id");
    Check(node.FirstChild(name).IsNull() || node.FirstChild(name).GetName() == name);
    for (XmlNode child = node.FirstChild(); !child.IsNull(); child = child.NextNode()) {
      stack.push_back(child);
    }
  }
  return 0;
}
