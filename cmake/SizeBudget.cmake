# SPDX-License-Identifier: BSD-2-Clause
# The size budget of SataS3Save.efi. SMRAM and flash are scarce: the link fails when the image grows past
# either figure (cmake/ImageSize.cmake checks them and prints where the bytes go).
#
# The image as built by clang 14 / lld-link 14 with link-time optimisation: 8,184 bytes in the file (544 of
# headers, 6,992 of code, 620 of read-only data, 16 of data, 12 of relocations) and 6 pages in SMRAM (the
# headers, two pages of code, one each of read-only data, data and relocations). 8 bytes of headroom in
# the file and none in SMRAM: one more page of code would make the image as large in SMRAM as it was before
# it was built this way. Raise a budget only together with the reason the image grew.
#
# 8,192 bytes is the figure the image is held to. The LockBox store's check of every caller's buffer
# against its own state (239 bytes of code) once took the image past it; the bytes came back without
# changing what the image does, most of them from the initialisers and tear-downs reading gSmst and gBS
# once into locals instead of after every call into the platform. Merging the read-only data into the
# code would save 50 bytes (a section header and its padding) and a page of SMRAM, but makes the GUIDs and
# register tables executable.
if(NOT DEFINED SATA_S3_EFI_FILE_BUDGET)
  set(SATA_S3_EFI_FILE_BUDGET 8192)
endif()
if(NOT DEFINED SATA_S3_EFI_SMRAM_BUDGET)
  set(SATA_S3_EFI_SMRAM_BUDGET 24576)  # 6 pages
endif()
