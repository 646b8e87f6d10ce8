// The names of the audit trail below the audit directory: each node's log
// directory, and its log files named by the UTC second of their first record,
// "2024-03-05T14.07.09Z.log" once closed and with ".active" after it while
// being written (':' would not do in file names on every host).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"

/// Where a node keeps its log files: the node and, when the kelsum groups
/// nodes into bundles, the function that gives the node's bundle prefix (an
/// empty function: no prefix).
struct LogDirParams {
  uint32_t nodeId = 0;
  std::function<boost::filesystem::path(uint32_t)> prefixBuilder;
};

inline constexpr char kLogFileSuffix[] = ".log";
inline constexpr char kActiveLogFileSuffix[] = ".active";

/// ".orvik_audit", then the prefix when there is one, then the node id in
/// decimal; relative to the kelsum root.
boost::filesystem::path MakeLogDirPath(const LogDirParams& params);

/// The UTC time of the record's whole second, ':' replaced by '.'.
std::string LogFileStemForTime(uint64_t micros);

/// The stem, ".log" and ".active": the name of a file opened for the time.
std::string NewLogFileName(uint64_t micros);

/// Seconds since the epoch named by an open or closed log file name or a bare
/// stem. Throws InvalidArgumentException for any other name.
std::time_t TimeFromLogFileName(std::string_view name);

/// Whether the path's file name is a log file name that ends in ".active"; a
/// name that is no log file name is logged as a warning and is not active.
bool IsActiveLogFile(const boost::filesystem::path& path);

/// Closes an open log file: moves it, through the file-system actor, to its
/// name without the last extension in the same directory. The move's
/// failures pass through.
void RenameActiveLogFile(const ActorRef& fileSystem, const boost::filesystem::path& path);

/// The number a year or month directory's name begins with, read as
/// std::stoi does (leading blanks, a sign, trailing text ignored); empty when
/// it begins with no number. Throws std::out_of_range beyond int.
std::optional<int> ToInt(const boost::filesystem::path& path);

/// The length of the name without the suffix when it ends with it, else the
/// whole length.
size_t StripSuffix(std::string_view name, std::string_view suffix);
