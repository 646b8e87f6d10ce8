// One change of one key as conflict resolution sees it: what a side of a
// conflict did, and what a resolution commits.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyStore.h"

struct KeyValueUpdate {
  KeyStoreOperation operation = KeyStoreOperation::Put;
  Tuple key;
  Tuple value;
  Version version;

  /// "KeyValueUpdate1(PUT|DELETE, <key text> -> (<value bytes in upper-case
  /// hex>), <version>)".
  static std::string ToString(const KeyValueUpdate& update);
};

/// The text conflict logs give an update: "KeyValueUpdate2(PUT|DELETE, <key
/// text> -> <value text>, <counter>:<node>)"; any operation but a put prints
/// as DELETE, and the nil version as 0:0. A key or value that is no valid
/// tuple prints as "(__invalid__)".
std::string KeyValueUpdateToString(const KeyValueUpdate& update);

/// The changes of one transaction, in order.
using TransactionUpdates = std::vector<KeyValueUpdate>;
/// Conflicting changes: (ours, theirs).
using TransactionConflicts = std::vector<std::pair<KeyValueUpdate, KeyValueUpdate>>;
