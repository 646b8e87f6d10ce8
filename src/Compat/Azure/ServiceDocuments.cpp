#include "Compat/Azure/ServiceDocuments.h"

#include "Compat/Azure/StorageAccount.h"
#include "Compat/Utils/Xml/XmlSerializer.h"

namespace azure {
namespace storage {

using Aws::Utils::Xml::XmlDocument;
using Aws::Utils::Xml::XmlNode;

request_result ParseErrorResponse(int status, const std::string& errorCodeHeader, const std::string& body) {
  request_result result;
  result.http_status_code = status;
  result.is_response_available = true;
  result.extended_error_code = errorCodeHeader;
  if (!body.empty()) {
    const XmlDocument document = XmlDocument::CreateFromXmlString(body);
    const XmlNode root = document.GetRootElement();
    if (document.WasParseSuccessful() && !root.IsNull() && root.GetName() == "Error") {
      if (result.extended_error_code.empty()) {
        result.extended_error_code = root.FirstChild("Code").GetText();
      }
      result.extended_error_message = root.FirstChild("Message").GetText();
    }
  }
  return result;
}

list_blob_result_segment ParseBlobListing(const std::string& body) {
  const XmlDocument document = XmlDocument::CreateFromXmlString(body);
  const XmlNode root = document.GetRootElement();
  if (!document.WasParseSuccessful() || root.IsNull() || root.GetName() != "EnumerationResults") {
    request_result result;
    result.http_status_code = 200;
    result.is_response_available = true;
    throw storage_exception("The listing is not a blob enumeration", result);
  }
  list_blob_result_segment segment;
  for (XmlNode blob = root.FirstChild("Blobs").FirstChild("Blob"); !blob.IsNull(); blob = blob.NextNode("Blob")) {
    list_blob_item item;
    item.name = blob.FirstChild("Name").GetText();
    const XmlNode properties = blob.FirstChild("Properties");
    const std::string length = properties.FirstChild("Content-Length").GetText();
    try {
      item.properties.size = length.empty() ? 0 : std::stoull(length);
    } catch (const std::exception&) {
      item.properties.size = 0;
    }
    const std::time_t modified = ParseHttpDate(properties.FirstChild("Last-Modified").GetText());
    item.properties.last_modified = modified < 0 ? 0 : modified;
    item.properties.etag = properties.FirstChild("Etag").GetText();
    segment.results.push_back(std::move(item));
  }
  segment.next.next_marker = root.FirstChild("NextMarker").GetText();
  return segment;
}

}  // namespace storage
}  // namespace azure
