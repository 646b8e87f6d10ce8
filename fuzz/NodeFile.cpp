// fuzz-links: Node
// Feeds an outside node file ("node.cfg", which any program or a damaged
// disk may have left in the kelsum's folder) to the node identity, through
// the real file. It is either refused with one of the node's own errors, or
// gives an identity whose index is none yet or an assignable id, never 0,
// the hub's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Common/BasicTypes/Version.h"
#include "Common/Exceptions.h"
#include "Node/Node.h"
#include "FuzzCheck.h"

namespace {

// A folder of this process's own, removed when it exits; the name is kept
// for the life of the process, so the removal can still read it.
const std::string& RootFolder() {
  static const std::string* root = [] {
    char pattern[] = "/tmp/fuzz_NodeFile.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    Check(made != nullptr);
    std::atexit([] { boost::filesystem::remove_all(RootFolder()); });
    return new std::string(made);
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream file(RootFolder() + "/node.cfg", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  NodeParams params;
  params.rootFolder = RootFolder();
  params.initialNodeIndex = GetMaxNodeId();
  try {
    Node node(params);
    try {
      const NodeId index = node.GetNodeInfo().nodeIndex;
      Check(index != HubNodeId && index < GetMaxAssignableNodeId());
    } catch (const InvalidStateException&) {
      // No index yet, and no counter to ask for one.
    }
  } catch (const MetadataCorruptedException&) {
  } catch (const InvalidArgumentException&) {
  } catch (const ClientVersionException&) {
  } catch (const InvalidStateException&) {
  } catch (const IoException&) {
  }
  return 0;
}
