# Prints the size of a built image, a figure watched because SMRAM and flash are scarce: the bytes the file
# takes in flash and, for a PE32+ image, the bytes (SizeOfImage) it takes in SMRAM once loaded.
#   cmake -DIMAGE=path -P ImageSize.cmake

# Reads the little-endian unsigned field of BYTES bytes at OFFSET into OUT_VAR ("" when the file is short).
function(image_size_read_le OUT_VAR OFFSET BYTES)
  file(READ ${IMAGE} hex OFFSET ${OFFSET} LIMIT ${BYTES} HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR wanted "${BYTES} * 2")
  if(NOT digits EQUAL wanted)
    set(${OUT_VAR} "" PARENT_SCOPE)
    return()
  endif()
  set(value 0)
  math(EXPR last "${BYTES} - 1")
  foreach(i RANGE ${last} 0 -1)
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR value "(${value} << 8) | 0x${byte}")
  endforeach()
  set(${OUT_VAR} ${value} PARENT_SCOPE)
endfunction()

file(SIZE ${IMAGE} size)
get_filename_component(name ${IMAGE} NAME)

set(loaded "")
image_size_read_le(pe_offset 60 4)  # e_lfanew
if(NOT pe_offset STREQUAL "")
  # "PE\0\0", the 20-byte file header, then SizeOfImage 0x38 into the optional header.
  math(EXPR size_of_image_offset "${pe_offset} + 4 + 20 + 56")
  image_size_read_le(size_of_image ${size_of_image_offset} 4)
  if(NOT size_of_image STREQUAL "")
    math(EXPR pages "${size_of_image} / 4096")
    set(loaded ", ${size_of_image} bytes (${pages} pages) in SMRAM")
  endif()
endif()
message(STATUS "${name}: ${size} bytes in the file${loaded}")
