// SPDX-License-Identifier: BSD-2-Clause
// Playing an operating-system write, and what it does to the table and its LockBox copy.
#include "tools/run/Runner.h"

namespace s3sim::tool {

void Runner::Play(const OsWriteStep& write, StepReport& done) {
  uint64_t address = 0;
  if (write.address) {
    address = *write.address;
    done.title = fmt::format("os-write {} byte{} at 0x{:X}: {}", write.bytes.size(), write.bytes.size() == 1 ? "" : "s",
                             address, HexBytes(write.bytes, 16));
  } else {
    done.title = fmt::format("os-write {} byte{} at table offset 0x{:X}: {}", write.bytes.size(),
                             write.bytes.size() == 1 ? "" : "s", *write.table_offset, HexBytes(write.bytes, 16));
    auto table = LocateTableInMemory(*platform_);
    if (!table) throw std::runtime_error("there is no boot-script table yet to write into");
    if (*write.table_offset >= table->allocation || write.bytes.size() > table->allocation - *write.table_offset) {
      throw std::runtime_error(fmt::format("table-offset 0x{:X} and {} bytes run past the table's 0x{:X}-byte "
                                           "allocation at 0x{:X}",
                                           *write.table_offset, write.bytes.size(), table->allocation, table->base));
    }
    address = table->base + *write.table_offset;
    done.title = fmt::format("os-write {} byte{} at table offset 0x{:X} (0x{:X}): {}", write.bytes.size(),
                             write.bytes.size() == 1 ? "" : "s", *write.table_offset, address,
                             HexBytes(write.bytes, 16));
  }
  // A write into the table in reserved memory is remembered: a recorded set read from there later is suspect.
  if (auto table = LocateTableInMemory(*platform_);
      table && table->allocation != 0 && address <= table->base + (table->allocation - 1) &&
      table->base <= address + (write.bytes.size() - 1)) {
    cycle_.table_writes.push_back(done.index);
  }
  platform_->OsWrite(address, write.bytes);
  scope_.reach = StepScope::Reach::kOsWrite;
  scope_.written_address = address;
  scope_.written_length = write.bytes.size();
  if (PciConfigSpace::InWindow(address, 1)) done.notes.push_back("the write lands in PCI Express configuration space");
  // Show what the LockBox buys: the table in memory and the copy the resume path restores over it.
  if (observer_->Table().source == TableSource::kLockBox) {
    const TableImage& image = observer_->Table();
    if (image.allocation != 0 && InReservedMemory(image.base, image.allocation) && address >= image.base &&
        address - image.base < image.allocation) {
      const uint8_t* memory = PublishedBytes(image.base, image.allocation).data();
      size_t differ = 0;
      for (size_t i = 0; i < image.bytes.size(); ++i) differ += memory[i] != image.bytes[i];
      done.notes.push_back(fmt::format("the table in reserved memory now differs from its LockBox copy in {} of the "
                                       "{} bytes in use; the resume path restores the copy over it before it runs",
                                       differ, image.bytes.size()));
    }
  }
}

}  // namespace s3sim::tool
