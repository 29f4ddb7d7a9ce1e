# SPDX-License-Identifier: BSD-2-Clause
# The size budget of SataS3Save.efi. SMRAM and flash are scarce: the link fails when the image grows past
# either figure (cmake/ImageSize.cmake checks them and prints where the bytes go).
#
# The image as built by clang 14 / lld-link 14 with link-time optimisation: 8,186 bytes in the file (544 of
# headers, 6,994 of code, 620 of read-only data, 16 of data, 12 of relocations) and 6 pages in SMRAM (the
# headers, two pages of code, one each of read-only data, data and relocations). The headroom is 6 bytes
# of the file and none in SMRAM: one more page of code would make the image as large in SMRAM as it was
# before it was built this way. Raise a budget only together with the reason the image grew.
if(NOT DEFINED SATA_S3_EFI_FILE_BUDGET)
  set(SATA_S3_EFI_FILE_BUDGET 8192)  # 8 KiB
endif()
if(NOT DEFINED SATA_S3_EFI_SMRAM_BUDGET)
  set(SATA_S3_EFI_SMRAM_BUDGET 24576)  # 6 pages
endif()
