// SPDX-License-Identifier: BSD-2-Clause
// What the platform's SMM access protocol answers for the SMRAM map (sim/services/SmmAccess.h plays it).
// By default the one SMRAM region; a substitute map adds ranges of its own and may answer a larger size
// the second time it is asked, as the maps of machines do that describe several ranges or change between
// two calls.
#ifndef SATA_S3_SIM_SERVICES_SMRAM_MAP_CONFIG_H_
#define SATA_S3_SIM_SERVICES_SMRAM_MAP_CONFIG_H_

#include <cstdint>
#include <vector>

namespace s3sim {

struct SmramMapConfig {
  struct Range {
    uint64_t start = 0;  // any byte: the map's ranges need not be page-aligned
    uint64_t size = 0;
  };
  // Described after the SMRAM region, in this order. They are SMRAM in the firmware's eyes alone: the
  // platform keeps them as ordinary memory (a test places them beside memory a table can use, which
  // SMRAM's own edges are not).
  std::vector<Range> extra_ranges;
  // From the second call on, the map names this many descriptors more than the first call did (copies
  // of the last one). A caller whose buffer holds the first answer gets the descriptors it has room for,
  // the larger size and EFI_BUFFER_TOO_SMALL.
  unsigned grows_by = 0;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_SMRAM_MAP_CONFIG_H_
