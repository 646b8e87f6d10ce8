// fuzz-links: Common Poco::JSON Poco::Foundation Boost::filesystem
// fuzz-sources: src/FileSystem/Rest/RequestParameters.cpp src/Rest/HttpParameters.cpp
// Feeds outside requests to the readings of the file system's REST routes:
// the first byte chooses the reading (a state request's body, a listing, a
// single-object file's metadata, a flag), the rest is the body or a query
// ("name=value" pairs joined by "&", taken as decoded). A request is either
// read or refused with the system's or the JSON library's exception;
// what is read keeps the promises the readers make.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <Poco/Exception.h>

#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"
#include "FileSystem/Rest/RequestParameters.h"
#include "FuzzCheck.h"

namespace {

namespace Parsing = FileSystemRestParsing;

// Splits at each "&", then at the first "=" only, so "a=b=c&x" gives ("a", "b=c") and ("x", "").
// Empty pieces are kept: an empty text yields one pair of empty strings, and so does the end of
// "a=1&".
HttpParameters ToQuery(const std::string& text) {
  HttpParameters parameters;
  std::string::size_type start = 0;
  // Uses <= so that the empty piece after a trailing "&" is still read; substr accepts a start
  // equal to the size but throws beyond it. The last piece sets start to size + 1, which ends the
  // loop.
  while (start <= text.size()) {
    const std::string::size_type end = std::min(text.find('&', start), text.size());
    const std::string pair = text.substr(start, end - start);
    const std::string::size_type equals = pair.find('=');
    if (equals == std::string::npos) {
      parameters.emplace_back(pair, std::string());
    } else {
      parameters.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return parameters;
}

bool Trimmed(const std::string& text) {
  // The casts matter: std::isspace is undefined for a negative char, which bytes above 127 can be.
  return text.empty() || (!std::isspace(static_cast<unsigned char>(text.front())) &&
                          !std::isspace(static_cast<unsigned char>(text.back())));
}

void ReadBody(const std::string& text) {
  std::istringstream body(text);
  try {
    // A body that names no path has to be refused; an empty list counts as a failure.
    Check(!Parsing::ParseEntryPaths(body).empty());
  } catch (const InvalidArgumentException&) {
  } catch (const Poco::Exception&) {
  }
}

void ReadListing(const HttpParameters& parameters) {
  Parsing::ListingRequest request;
  try {
    request = Parsing::ParseListingRequest(parameters);
  } catch (const InvalidArgumentException&) {
    // An unreadable "depth" is the one accepted reason for a refusal, so odd field or type names
    // must not cause one.
    uint32_t depth = 0;
    const auto found = FindQueryParameter(parameters, "depth");
    Check(found != parameters.end() && !TryParseUInt32(found->second, depth));
    return;
  }
  for (const std::string& field : request.fields) {
    Check(Trimmed(field));
  }
  for (const FsEntry::Type type : request.types) {
    // Catches a number turned into an enum value past the last enumerator checked here.
    Check(static_cast<uint8_t>(type) <= static_cast<uint8_t>(FsEntry::Type::DataStream));
  }
  if (FindQueryParameter(parameters, "depth") == parameters.end()) {
    Check(request.depth == 1);
  }
}

void ReadMetadata(const HttpParameters& parameters) {
  const bool size = FindQueryParameter(parameters, "size") != parameters.end();
  const bool checksum = FindQueryParameter(parameters, "checksum") != parameters.end();
  try {
    const std::optional<SingleObjectFileMetadata> metadata = Parsing::ParseSingleObjectFileMetadata(parameters);
    // Presence decides, not content: "size=" counts as given. With both names a value must come
    // back, with neither none may, and with just one both outcomes fail a check, which leaves
    // refusal as the only way out.
    Check(metadata.has_value() == (size && checksum));
    Check(metadata.has_value() || (!size && !checksum));
    if (metadata) {
      Check(!metadata->checksum.empty());
    }
  } catch (const InvalidArgumentException&) {
    Check(size || checksum);
  }
}

// Only the value is lowered, so a and b must be passed in lower case.
bool IsOneOf(const std::string& value, const char* a, const char* b) {
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == a || lower == b;
}

void ReadFlag(const HttpParameters& parameters) {
  const auto found = FindQueryParameter(parameters, "resolvePaths");
  try {
    const bool flag = Parsing::ParseFlagParameter(parameters, "resolvePaths");
    if (found == parameters.end()) {
      Check(!flag);
    } else {
      // An empty value means true, as do "true" and "1" in any letter case. The next check allows
      // false only for "false" or "0", so "yes" must end in the refusal below.
      Check(flag == (found->second.empty() || IsOneOf(found->second, "true", "1")));
      Check(flag || IsOneOf(found->second, "false", "0"));
    }
  } catch (const InvalidArgumentException&) {
    Check(found != parameters.end() && !found->second.empty() && !IsOneOf(found->second, "true", "1") &&
          !IsOneOf(found->second, "false", "0"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder makes every first byte valid: 5 picks the listing, 7 the flag.
  switch (data[0] % 4) {
    case 0:
      ReadBody(text);
      break;
    case 1:
      ReadListing(ToQuery(text));
      break;
    case 2:
      ReadMetadata(ToQuery(text));
      break;
    default:
      ReadFlag(ToQuery(text));
      break;
  }
  return 0;
}
