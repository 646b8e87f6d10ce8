// The dictionaries the Python class FileSystem returns for the facade's
// records: an entry (17 keys), the size counters (5) and the statistics (the
// entry counts and the size counters), keys in the order Python shows them.
// Built with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/Interface/FsEntry.h"

namespace PythonModule::Internal {

pybind11::dict EntryDict(const FsEntry& entry);
pybind11::dict SizeDict(const FsSize& size);
pybind11::dict StatisticsDict(const FsStats& stats);

}  // namespace PythonModule::Internal
