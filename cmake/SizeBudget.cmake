# The size budget of SataS3Save.efi. SMRAM and flash are scarce: the link fails when the image grows past
# either figure (cmake/ImageSize.cmake checks them and prints where the bytes go).
#
# Set from the image as built by clang 14 / lld-link 14: 9,964 bytes in the file (544 of headers, 8,752 of
# code, 640 of read-only data, 16 of data, 12 of relocations) and 7 pages in SMRAM (the headers, three
# pages of code, one each of read-only data, data and relocations). The headroom is about 13 % of the file
# and one page of SMRAM; raise a budget only together with the reason the image grew.
if(NOT DEFINED SATA_S3_EFI_FILE_BUDGET)
  set(SATA_S3_EFI_FILE_BUDGET 11264)  # 11 KiB
endif()
if(NOT DEFINED SATA_S3_EFI_SMRAM_BUDGET)
  set(SATA_S3_EFI_SMRAM_BUDGET 32768)  # 8 pages
endif()
