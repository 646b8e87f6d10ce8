#include "Compat/Utils/Xml/XmlSerializer.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <mutex>

namespace Aws {
namespace Utils {
namespace Xml {

namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

const xmlChar* Chars(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

bool NameIs(const xmlNode* node, std::string_view name) {
  return name.empty() || std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

xmlNode* ElementFrom(xmlNode* node, std::string_view name) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && NameIs(node, name)) {
      return node;
    }
  }
  return nullptr;
}

}  // namespace

std::string XmlNode::GetName() const {
  return node_ == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(node_->name));
}

std::string XmlNode::GetText() const {
  if (node_ == nullptr) {
    return {};
  }
  xmlChar* content = xmlNodeGetContent(node_);
  if (content == nullptr) {
    return {};
  }
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

std::string XmlNode::GetAttributeValue(std::string_view name) const {
  if (node_ == nullptr) {
    return {};
  }
  xmlChar* value = xmlGetProp(node_, Chars(std::string(name)));
  if (value == nullptr) {
    return {};
  }
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

bool XmlNode::HasChildren() const { return !FirstChild().IsNull(); }

XmlNode XmlNode::FirstChild() const { return FirstChild(std::string_view()); }

XmlNode XmlNode::FirstChild(std::string_view name) const {
  if (node_ == nullptr) {
    return {};
  }
  xmlNode* child = ElementFrom(node_->children, name);
  return child == nullptr ? XmlNode() : XmlNode(document_, child);
}

XmlNode XmlNode::NextNode() const { return NextNode(std::string_view()); }

XmlNode XmlNode::NextNode(std::string_view name) const {
  if (node_ == nullptr) {
    return {};
  }
  xmlNode* next = ElementFrom(node_->next, name);
  return next == nullptr ? XmlNode() : XmlNode(document_, next);
}

XmlDocument XmlDocument::CreateFromXmlString(std::string_view text) {
  InitOnce();
  XmlDocument result;
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    result.error_ = "XML document too large";
    return result;
  }
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (context == nullptr) {
    result.error_ = "Out of memory for the XML parser";
    return result;
  }
  xmlDocPtr document = xmlCtxtReadMemory(context, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) {
    const xmlError* error = xmlCtxtGetLastError(context);
    result.error_ = error != nullptr && error->message != nullptr ? error->message : "Malformed XML";
    while (!result.error_.empty() && result.error_.back() == '\n') {
      result.error_.pop_back();
    }
    if (result.error_.empty()) {
      result.error_ = "Malformed XML";
    }
  } else if (document->intSubset != nullptr || document->extSubset != nullptr) {
    xmlFreeDoc(document);
    result.error_ = "XML document type declarations are not accepted";
  } else if (xmlDocGetRootElement(document) == nullptr) {
    xmlFreeDoc(document);
    result.error_ = "XML document without a root element";
  } else {
    result.document_ = std::shared_ptr<_xmlDoc>(document, [](xmlDocPtr doc) { xmlFreeDoc(doc); });
  }
  xmlFreeParserCtxt(context);
  return result;
}

XmlNode XmlDocument::GetRootElement() const {
  if (document_ == nullptr) {
    return {};
  }
  return XmlNode(document_, xmlDocGetRootElement(document_.get()));
}

}  // namespace Xml
}  // namespace Utils
}  // namespace Aws
