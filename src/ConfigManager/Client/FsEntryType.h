// The kinds of file-system entries and their names, as the file-system
// metadata managers print them: FsEntry::Type and FsEntry::TypeToString, which
// live with the entry record of the file-system interface.
#pragma once

#include "FileSystem/Interface/FsEntry.h"
