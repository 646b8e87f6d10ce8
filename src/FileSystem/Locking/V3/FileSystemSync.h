// The file-system actor's folder synchronisation, as the older-format
// file-locking client asks for it before a lock: FileSystem::SyncFolder.
#pragma once

#include "FileSystem/Interface/FileSystem.h"
