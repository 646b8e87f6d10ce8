// The readings of outside input that the file-system REST handlers share:
// the listing parameters of "files", the numbers of ids and snapshots, the
// flags of a query, the path list of an entry-state request and the metadata
// of a single-object file. Pure functions: no state, any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "FileSystem/ExternalFiles/ExternalFilesCreator.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Rest/HttpParameters.h"

namespace FileSystemRestParsing {

/// What a listing asks for: how many levels, which keys of each entry
/// (empty: all) and which entry types (empty: all).
struct ListingRequest {
  uint32_t depth = 1;
  std::vector<std::string> fields;
  std::vector<FsEntry::Type> types;
};

/// "depth", "fields" and "types", each its first occurrence, names in any
/// case. The depth is an unsigned decimal (an optional sign; "-" wraps
/// modulo 2^32); a value that is not one throws InvalidArgumentException
/// "Invalid 'depth' value: <value>". The lists are cut at every comma (an
/// empty value gives none), each piece trimmed; type words are lower-cased
/// and read by EntryTypeFromWord.
ListingRequest ParseListingRequest(const HttpParameters& parameters);

/// "file", "dir", "link", "datastream"; any other word is the invalid type.
FsEntry::Type EntryTypeFromWord(const std::string& word);

/// The answer's text of a type: "invalid", "file", "directory", "link",
/// "datastream", "unknown" for any other value.
const char* EntryTypeText(FsEntry::Type type);

/// `text` as an unsigned 32-bit decimal as ParseListingRequest reads the
/// depth; InvalidArgumentException "Invalid '<name>' value: <text>" else.
uint32_t ParseUInt32Parameter(const std::string& name, const std::string& text);

/// The flag `name` of a query (its first occurrence, name in any case):
/// false when absent; true when present without a value, or with "true" or
/// "1"; false with "false" or "0" (values in any case). Any other value
/// throws InvalidArgumentException "Invalid '<name>' value: <value>".
bool ParseFlagParameter(const HttpParameters& parameters, const std::string& name);

/// The paths of the body {"entries": [path, ...]} in order (numbers as
/// their decimal text). An empty body or list throws InvalidArgumentException
/// "Missing entry path/s in the request body."; text that is no JSON object,
/// or "entries" missing or not an array, throws the JSON library's error.
std::vector<boost::filesystem::path> ParseEntryPaths(std::istream& body);

/// The metadata of "size" and "checksum", which come together or not at all
/// (InvalidArgumentException "--size and --checksum must be provided
/// together"); a size that is no unsigned decimal throws "Invalid size
/// value: <text>", an empty one or an empty checksum the required-parameter
/// error. Absent when neither is given.
std::optional<SingleObjectFileMetadata> ParseSingleObjectFileMetadata(const HttpParameters& parameters);

}  // namespace FileSystemRestParsing
