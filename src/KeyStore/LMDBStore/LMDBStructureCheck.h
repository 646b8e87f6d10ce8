// The walk that proves an LMDB data file safe to read before the process
// maps it. LMDB has no page checksums and trusts every page number, length
// and offset it reads: a damaged page can send its reader outside the map
// and end the process. The walk therefore runs in a child process, whose
// crash is only a finding for the parent.
#pragma once

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

struct MDB_val;

/// The key order of the database (null: LMDB's own byte order).
using LmdbKeyOrder = int (*)(const MDB_val*, const MDB_val*);

/// Walks the data file `dataFile` in a forked child that opens it read-only
/// and without the lock file: the meta pages (the page size, the map size
/// and the trees' flags of a store as LMDBStore makes it, all of which
/// LMDB's open takes unchecked, and the transaction number of the newest
/// one, which must name that meta page itself: a store opened with its lock
/// file reads the trees of the meta page the number names), every page of
/// both trees of that meta page, once each (its number and kind, its
/// header's bounds, every node inside the page and sharing no byte with
/// another, every overflow run inside the file, the counts the tree's
/// record names), the free-page lists (in order, every page number
/// inside the file, none in use or named twice), every entry of the main
/// database in order (each key greater than the one before under `order`,
/// every byte of its key and value read, each key found again by a lookup at
/// its own value), and the entry count against the database's statistics.
/// An `order` that throws is a finding. Returns what was wrong, or nothing
/// when the file is sound. A file shorter than the pages its meta page names
/// passes: the store's own open reports that before it reads a page.
///
/// The child runs only LMDB and this walk (no logger, no lock of the
/// parent's, default signal dispositions) and leaves with _exit, so it is
/// safe to fork from a process with threads; nothing it does, an exception
/// included, returns into the caller's code in the child. Blocks the calling
/// thread until the child has ended; a failure to start the child throws
/// SystemException.
std::optional<std::string> FindLmdbStructureDamage(const boost::filesystem::path& dataFile, LmdbKeyOrder order);
