/*
 * Turns query parameters and request bodies into typed values for the REST handlers.
 * ParseListingRequest builds on the helpers: SplitList cuts the lists, ParseUInt32Parameter reads
 * the depth and EntryTypeFromWord maps each type word. An absent optional parameter yields a
 * default, while a malformed number or flag throws InvalidArgumentException; an unknown type word
 * is not an error but becomes a type of its own.
 */
#include "FileSystem/Rest/RequestParameters.h"

#include <istream>
#include <iterator>
#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"
#include "Common/Utils/Utf8.h"

namespace FileSystemRestParsing {

namespace {

constexpr char kMissingPaths[] = "Missing entry path/s in the request body.";

/// The pieces between commas, trimmed; none for an empty text.
std::vector<std::string> SplitList(const std::string& text) {
  // Empty pieces are kept: "a, b,,c" gives "a", "b", "" and "c". A lone comma therefore gives two
  // empty pieces, which is not the same to a caller as an empty list.
  std::vector<std::string> pieces;
  if (text.empty()) {
    return pieces;
  }
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type comma = text.find(',', start);
    // For "ab,cd" the first piece is text[0, 2) and the second runs from 3 to the end, as no
    // further comma is found.
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    boost::algorithm::trim(piece);
    pieces.push_back(std::move(piece));
    if (comma == std::string::npos) {
      return pieces;
    }
    // After a trailing comma, start equals the text's length. Both find and substr accept that
    // position, so "a," ends with an empty piece and not with an exception.
    start = comma + 1;
  }
}

}  // namespace

uint32_t ParseUInt32Parameter(const std::string& name, const std::string& text) {
  uint32_t value = 0;
  if (!TryParseUInt32(text, value)) {
    ORVIK_THROW(InvalidArgumentException("Invalid '" + name + "' value: " + text));
  }
  return value;
}

bool ParseFlagParameter(const HttpParameters& parameters, const std::string& name) {
  const auto found = FindQueryParameter(parameters, name);
  if (found == parameters.end()) {
    return false;
  }
  const std::string& value = found->second;
  // The value is compared untrimmed, so "true" with a blank before it matches neither group and is
  // refused.
  if (value.empty() || value == "1" || boost::algorithm::iequals(value, "true")) {
    return true;
  }
  if (value == "0" || boost::algorithm::iequals(value, "false")) {
    return false;
  }
  ORVIK_THROW(InvalidArgumentException("Invalid '" + name + "' value: " + value));
}

ListingRequest ParseListingRequest(const HttpParameters& parameters) {
  // Begins with the struct's defaults, so a parameter that is absent leaves one level, all keys
  // and all types.
  ListingRequest request;
  const auto depth = FindQueryParameter(parameters, "depth");
  if (depth != parameters.end()) {
    request.depth = ParseUInt32Parameter("depth", depth->second);
  }
  const auto fields = FindQueryParameter(parameters, "fields");
  if (fields != parameters.end()) {
    request.fields = SplitList(fields->second);
  }
  const auto types = FindQueryParameter(parameters, "types");
  if (types != parameters.end()) {
    for (const std::string& word : SplitList(types->second)) {
      // An unknown word is still added, as None. The list is then not empty and the filter stays
      // on: "types=foo" does not fall back to listing every type.
      request.types.push_back(EntryTypeFromWord(Utf8ToLower(word)));
    }
  }
  return request;
}

// Matches lower case only; ParseListingRequest lowers each word before the call.
FsEntry::Type EntryTypeFromWord(const std::string& word) {
  if (word == "file") {
    return FsEntry::Type::File;
  }
  if (word == "dir") {
    return FsEntry::Type::Dir;
  }
  if (word == "link") {
    return FsEntry::Type::Link;
  }
  if (word == "datastream") {
    return FsEntry::Type::DataStream;
  }
  return FsEntry::Type::None;
}

const char* EntryTypeText(FsEntry::Type type) {
  // Not the inverse of EntryTypeFromWord: a directory is requested as "dir" but reported as
  // "directory", and "directory" used as a filter word reads as None.
  switch (type) {
    case FsEntry::Type::None:
      return "invalid";
    case FsEntry::Type::File:
      return "file";
    case FsEntry::Type::Dir:
      return "directory";
    case FsEntry::Type::Link:
      return "link";
    case FsEntry::Type::DataStream:
      return "datastream";
    default:
      return "unknown";
  }
}

std::vector<boost::filesystem::path> ParseEntryPaths(std::istream& body) {
  // The body is read whole so that an empty one gets its own message before the JSON parser sees
  // it. The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
  if (text.empty()) {
    ORVIK_THROW(InvalidArgumentException(kMissingPaths));
  }
  const Poco::JSON::Object::Ptr root = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
  const Poco::JSON::Array::Ptr entries = root->getArray("entries");
  // getArray returns a null pointer both when the key is missing and when its value is not an
  // array, so the one message covers both cases.
  if (entries.isNull()) {
    ORVIK_THROW(InvalidArgumentException("The request body has no \"entries\" array."));
  }
  if (entries->size() == 0) {
    ORVIK_THROW(InvalidArgumentException(kMissingPaths));
  }
  std::vector<boost::filesystem::path> paths;
  paths.reserve(entries->size());
  for (unsigned i = 0; i < entries->size(); ++i) {
    paths.emplace_back(entries->get(i).convert<std::string>());
  }
  return paths;
}

std::optional<SingleObjectFileMetadata> ParseSingleObjectFileMetadata(const HttpParameters& parameters) {
  const bool hasSize = FindQueryParameter(parameters, "size") != parameters.end();
  const bool hasChecksum = FindQueryParameter(parameters, "checksum") != parameters.end();
  // True when exactly one of the two is given. Past this check hasSize speaks for both, which is
  // why it alone decides on the empty result.
  if (hasSize != hasChecksum) {
    ORVIK_THROW(InvalidArgumentException("--size and --checksum must be provided together"));
  }
  if (!hasSize) {
    return std::nullopt;
  }
  const std::string sizeText = GetParameterValue(parameters, "size", true);
  SingleObjectFileMetadata metadata;
  // Parsed straight into the metadata; a failure throws, so no half-filled record is returned.
  if (!TryParseUInt64(sizeText, metadata.size)) {
    ORVIK_THROW(InvalidArgumentException("Invalid size value: " + sizeText));
  }
  metadata.checksum = GetParameterValue(parameters, "checksum", true);
  return metadata;
}

}  // namespace FileSystemRestParsing
