// fuzz-links: Compat
// fuzz-sources: src/Compat/Azure/ServiceDocuments.cpp src/Compat/Azure/StorageAccount.cpp
// Feeds outside bytes to what the Azure layer reads from outside: the blob
// service's error and listing documents, connection strings and account
// keys. The first byte chooses which; the rest is the text. Each either
// yields a value or refuses with its own exception, never anything else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Exceptions.h"
#include "Compat/Azure/ServiceDocuments.h"
#include "Compat/Azure/StorageAccount.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // An exact-size heap copy, so that a read past the text is caught.
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace azure::storage;
  switch (data[0] % 4) {
    case 0: {
      const request_result result = ParseErrorResponse(404, "", text);
      Check(result.http_status_code == 404 && result.is_response_available);
      // A code from the header wins over the document's.
      Check(ParseErrorResponse(403, "Header", text).extended_error_code == "Header");
      break;
    }
    case 1:
      try {
        const list_blob_result_segment segment = ParseBlobListing(text);
        for (const list_blob_item& item : segment.results) {
          Check(item.properties.last_modified >= 0);
        }
      } catch (const storage_exception& e) {
        Check(e.result().http_status_code == 200);
      }
      break;
    case 2:
      try {
        const cloud_storage_account account = cloud_storage_account::parse(text);
        account_shared_access_policy policy;
        policy.expiry = 2000000000;
        policy.permissions = "rc";
        Check(account.get_shared_access_signature(policy).find("&sig=") != std::string::npos);
      } catch (const InvalidArgumentException&) {
      }
      break;
    default:
      try {
        const storage_credentials credentials("account", text);
        Check(credentials.account_key().size() <= text.size());
      } catch (const InvalidArgumentException&) {
      }
      break;
  }
  return 0;
}
