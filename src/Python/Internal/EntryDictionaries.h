// The dictionaries the Python class FileSystem returns for the facade's
// records: an entry (17 keys), the size counters (5) and the statistics (the
// entry counts and the size counters), keys in the order Python shows them.
// Built with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/Interface/FsEntry.h"

namespace PythonModule::Internal {

/// A name or link target as Python's own calls give one (os.fsdecode):
/// UTF-8, a byte that is not taken as U+DC80 to U+DCFF, so that a name
/// another client stored lists, and its bytes (os.fsencode) reach it.
pybind11::str PathText(const std::string& text);
pybind11::dict EntryDict(const FsEntry& entry);
pybind11::dict SizeDict(const FsSize& size);
pybind11::dict StatisticsDict(const FsStats& stats);

}  // namespace PythonModule::Internal
