# SPDX-License-Identifier: BSD-2-Clause
# The size budget of SataS3Save.efi. SMRAM and flash are scarce: the link fails when the image grows past
# either figure (cmake/ImageSize.cmake checks them and prints where the bytes go).
#
# The image as built by clang 14 / lld-link 14 with link-time optimisation: 8,297 bytes in the file (544 of
# headers, 7,105 of code, 620 of read-only data, 16 of data, 12 of relocations) and 6 pages in SMRAM (the
# headers, two pages of code, one each of read-only data, data and relocations). There is no headroom in
# the file and none in SMRAM: one more page of code would make the image as large in SMRAM as it was before
# it was built this way. Raise a budget only together with the reason the image grew.
#
# Raised from 8,192 to 8,297 bytes when the LockBox store came to refuse every caller's buffer that lies in
# its own state (the context, the queue head, a record or a record's copy): checking a save's buffer and a
# restore's target and returned length against every walk's state costs 239 bytes of code, of which the
# jump buffer's shorter encodings and one out-of-line cancellation of a notification for every tear-down
# won back 128 without changing what the image does. The image grew by 111 bytes, 105 past the headroom it
# had. Merging the read-only data into the code would have saved 50 bytes (a section header and its
# padding) and a page of SMRAM, but makes the GUIDs and register tables executable, and still does not
# fit the old figure.
if(NOT DEFINED SATA_S3_EFI_FILE_BUDGET)
  set(SATA_S3_EFI_FILE_BUDGET 8297)
endif()
if(NOT DEFINED SATA_S3_EFI_SMRAM_BUDGET)
  set(SATA_S3_EFI_SMRAM_BUDGET 24576)  # 6 pages
endif()
