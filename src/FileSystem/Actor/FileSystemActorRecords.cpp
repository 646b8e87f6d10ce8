/*
 * Gives the performance record's four latency distributions the same band limits.
 */
#include "FileSystem/Actor/FileSystemActorRecords.h"

std::vector<unsigned long> FileSystemPerformance::BandLimits() {
  return {0, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000};
}

// The totals already start at zero through their in-class initialisers.
FileSystemPerformance::FileSystemPerformance()
    : readLatencies(BandLimits()),
      writeLatencies(BandLimits()),
      getInfoLatencies(BandLimits()),
      opsLatencies(BandLimits()) {}
