// The JSON form of an entry's state, as the REST routes of the file system
// write it and their clients read it back: one object of five texts,
// "PinState" (the pin state's text), "IsDirty", "RemoteUpload" (the
// remote-upload state's text), "IsVirtual" and "IsExternalFile" ("yes" or
// "no").
#pragma once

#include <string>

#include "FileSystem/Interface/FsEntryState.h"

std::string FsEntryStateToJson(const FsEntryStateRecord& state);
/// The reverse; only "yes" itself reads as true, and the texts of the states
/// are read regardless of case. Text that is no JSON object, or an object
/// without one of the five members, throws the JSON library's exception (a
/// missing member: "Can not convert empty value.").
FsEntryStateRecord FsEntryStateFromJson(const std::string& json);
