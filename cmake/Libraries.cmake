# SPDX-License-Identifier: BSD-2-Clause
# The firmware libraries a module can link (kit/ and resume/), and the image's library chains built from
# them. A module names the libraries it calls; the build adds what those depend on, compiles exactly their
# sources into the image, and generates the image's initialiser and tear-down chains from them
# (cmake/ModuleEntry.cpp.in): a module that links no boot-script library runs no boot-script initialiser,
# and kit/ itself names no library above it.
#
# The libraries are declared in the order their initialisers run, which is the order they depend on each
# other: gBS, gSmst, the SMRAM snapshot, the PCI Express window base, the LockBox store, the boot-script
# library, the buffer-guard lookup. The tear-downs run in the reverse order, for the libraries that have
# one. The base (image entry, jump buffer, memory operations) is in every image and has no chain step.

# sata_s3_library(NAME SOURCES s... [HEADER h] [INITIALISER call] [TEAR_DOWN call] [DEPENDS libs...])
# INITIALISER and TEAR_DOWN are the calls as the chain makes them, with ImageHandle and SystemTable in scope.
function(sata_s3_library NAME)
  cmake_parse_arguments(ARG "" "HEADER;INITIALISER;TEAR_DOWN" "SOURCES;DEPENDS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY SATA_S3_LIBRARIES ${NAME})
  foreach(key SOURCES HEADER INITIALISER TEAR_DOWN DEPENDS)
    set_property(GLOBAL PROPERTY SATA_S3_LIBRARY_${NAME}_${key} "${ARG_${key}}")
  endforeach()
endfunction()

set(kit ${CMAKE_SOURCE_DIR}/kit)
set(resume ${CMAKE_SOURCE_DIR}/resume)
file(GLOB lock_box_sources CONFIGURE_DEPENDS ${resume}/LockBox*.cpp)
file(GLOB boot_script_sources CONFIGURE_DEPENDS ${resume}/BootScript*.cpp)

sata_s3_library(Base SOURCES ${kit}/UefiDriverEntryPoint.cpp ${kit}/SetJumpLongJump.S ${kit}/BaseMemoryLib.cpp
                             ${kit}/CompilerIntrinsics.cpp)
sata_s3_library(BootServicesTable SOURCES ${kit}/BootServicesTable.cpp HEADER kit/BootServicesTable.h
                INITIALISER "BootServicesTableInitialize(ImageHandle, SystemTable)")
sata_s3_library(SmmServicesTable SOURCES ${kit}/SmmServicesTable.cpp HEADER kit/SmmServicesTable.h
                INITIALISER "SmmServicesTableInitialize(ImageHandle, SystemTable)" DEPENDS BootServicesTable)
sata_s3_library(SmramSnapshot SOURCES ${kit}/SmramSnapshot.cpp HEADER kit/SmmServicesTable.h
                INITIALISER "SmramSnapshotInitialize(ImageHandle, SystemTable)"
                TEAR_DOWN "SmramSnapshotRelease(ImageHandle, SystemTable)" DEPENDS SmmServicesTable)
sata_s3_library(Pcd SOURCES ${kit}/PcdLib.cpp DEPENDS BootServicesTable)
sata_s3_library(PciExpress SOURCES ${kit}/PciExpressLib.cpp HEADER kit/PciExpressLib.h
                INITIALISER "PciExpressLibInitialize()" DEPENDS Pcd)
sata_s3_library(LockBox SOURCES ${lock_box_sources} HEADER resume/LockBoxLib.h
                INITIALISER "LockBoxStoreInitialize()" TEAR_DOWN "LockBoxStoreTearDown()"
                DEPENDS SmmServicesTable SmramSnapshot)
sata_s3_library(BootScript SOURCES ${boot_script_sources} HEADER resume/BootScriptLib.h
                INITIALISER "BootScriptTableInitialize()" TEAR_DOWN "BootScriptTableTearDown()"
                DEPENDS LockBox Pcd SmramSnapshot)
sata_s3_library(BufferGuard SOURCES ${kit}/SmmBufferGuardLib.cpp HEADER kit/SmmBufferGuardLib.h
                INITIALISER "SmmBufferGuardLookupInitialize()" DEPENDS SmmServicesTable)

# Every library source belongs to one library: a file added to kit/ or resume/ and named in none would be
# left out of every image without a word.
file(GLOB all_library_sources CONFIGURE_DEPENDS ${kit}/*.cpp ${kit}/*.S ${resume}/*.cpp)
get_property(libraries GLOBAL PROPERTY SATA_S3_LIBRARIES)
foreach(library IN LISTS libraries)
  get_property(library_sources GLOBAL PROPERTY SATA_S3_LIBRARY_${library}_SOURCES)
  list(REMOVE_ITEM all_library_sources ${library_sources})
endforeach()
if(all_library_sources)
  message(FATAL_ERROR "Sources in no library of cmake/Libraries.cmake: ${all_library_sources}")
endif()

# Writes into SOURCES_VAR the sources of LIBRARIES, the libraries they depend on and the base, and the
# generated entry of TARGET_NAME: its library chains and the thunk to its driver entry ENTRY.
function(sata_s3_library_sources SOURCES_VAR TARGET_NAME ENTRY)
  get_property(declared GLOBAL PROPERTY SATA_S3_LIBRARIES)
  set(linked "")
  set(pending Base ${ARGN})
  while(pending)
    list(POP_FRONT pending library)
    if(NOT library IN_LIST declared)
      message(FATAL_ERROR "${TARGET_NAME}: no library ${library} (cmake/Libraries.cmake declares ${declared})")
    endif()
    if(NOT library IN_LIST linked)
      list(APPEND linked ${library})
      get_property(depends GLOBAL PROPERTY SATA_S3_LIBRARY_${library}_DEPENDS)
      list(APPEND pending ${depends})
    endif()
  endwhile()

  set(sources "")
  set(headers "")
  set(initialisers "")
  set(tear_downs "")
  foreach(library IN LISTS declared)  # declaration order: the order of the chain
    if(NOT library IN_LIST linked)
      continue()
    endif()
    foreach(key SOURCES HEADER INITIALISER TEAR_DOWN)
      get_property(${key} GLOBAL PROPERTY SATA_S3_LIBRARY_${library}_${key})
    endforeach()
    list(APPEND sources ${SOURCES})
    if(HEADER AND NOT HEADER IN_LIST headers)
      list(APPEND headers ${HEADER})
    endif()
    if(INITIALISER)
      string(APPEND initialisers "  ${INITIALISER};\n")
    endif()
    if(TEAR_DOWN)
      string(PREPEND tear_downs "  ${TEAR_DOWN};\n")
    endif()
  endforeach()

  list(SORT sources)  # the order the whole folders once gave, which the link follows

  set(SATA_S3_CHAIN_INCLUDES "")
  foreach(header IN LISTS headers)
    string(APPEND SATA_S3_CHAIN_INCLUDES "#include \"${header}\"\n")
  endforeach()
  set(SATA_S3_LIBRARY_NAMES "${linked}")
  list(SORT SATA_S3_LIBRARY_NAMES)
  list(JOIN SATA_S3_LIBRARY_NAMES ", " SATA_S3_LIBRARY_NAMES)
  set(SATA_S3_INITIALISER_CALLS "${initialisers}")
  set(SATA_S3_TEAR_DOWN_CALLS "${tear_downs}")
  set(SATA_S3_ENTRY_POINT ${ENTRY})
  set(entry_out ${CMAKE_CURRENT_BINARY_DIR}/${TARGET_NAME}_ModuleEntry.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/ModuleEntry.cpp.in ${entry_out} @ONLY)
  set(${SOURCES_VAR} ${sources} ${entry_out} PARENT_SCOPE)
endfunction()
