// Reading the XML documents that object-storage services answer with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct _xmlDoc;
struct _xmlNode;

namespace Aws {
namespace Utils {
namespace Xml {

/// An element of a document; a null node stands for "no such element". It
/// keeps its document alive, so nodes may outlive the XmlDocument they came
/// from. Read-only; a document and its nodes may be read from several
/// threads at once.
class XmlNode {
 public:
  XmlNode() = default;

  bool IsNull() const { return node_ == nullptr; }
  /// The element's local name (without a namespace prefix).
  std::string GetName() const;
  /// The text content of the element and all it holds, entities decoded.
  std::string GetText() const;
  /// The value of the attribute, "" when absent.
  std::string GetAttributeValue(std::string_view name) const;
  bool HasChildren() const;
  /// The first child element (of that name when given); null when none.
  XmlNode FirstChild() const;
  XmlNode FirstChild(std::string_view name) const;
  /// The next sibling element (of that name when given); null when none.
  XmlNode NextNode() const;
  XmlNode NextNode(std::string_view name) const;

 private:
  friend class XmlDocument;
  XmlNode(std::shared_ptr<_xmlDoc> document, _xmlNode* node) : document_(std::move(document)), node_(node) {}

  std::shared_ptr<_xmlDoc> document_;
  _xmlNode* node_ = nullptr;
};

class XmlDocument {
 public:
  /// Parses `text`. Never throws for bad input: WasParseSuccessful tells.
  /// Documents with a document type declaration are refused (no service
  /// sends one, and its entities are the way to blow a parser up), and
  /// nothing is ever fetched from the network.
  static XmlDocument CreateFromXmlString(std::string_view text);

  bool WasParseSuccessful() const { return document_ != nullptr; }
  const std::string& GetErrorMessage() const { return error_; }
  /// Null when parsing failed.
  XmlNode GetRootElement() const;

 private:
  std::shared_ptr<_xmlDoc> document_;
  std::string error_;
};

}  // namespace Xml
}  // namespace Utils
}  // namespace Aws
