# SPDX-License-Identifier: BSD-2-Clause
# The module sources (kit/, resume/, driver/) build into two images:
#  - a host module: a shared object built by the host compiler with the firmware's freestanding
#    discipline, loaded by the host platform as a fresh copy for every load;
#  - SataS3Save.efi: a PE32+ SMM driver built by clang for x86_64-unknown-windows and linked by lld-link.
# Both see only the project's headers and the compiler's own stdint.h/stddef.h.

execute_process(COMMAND clang -print-resource-dir OUTPUT_VARIABLE SATA_S3_CLANG_RESOURCE_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
find_program(SATA_S3_CLANG clang REQUIRED)
find_program(SATA_S3_LLD_LINK lld-link REQUIRED)

# The libraries a module can link (cmake/Libraries.cmake), those the driver links, and the driver itself.
# A test module (tests/modules/) names its own libraries, driver sources and entry.
include(${CMAKE_SOURCE_DIR}/cmake/Libraries.cmake)
set(SATA_S3_DRIVER_LIBRARIES PciExpress BootScript BufferGuard)
file(GLOB SATA_S3_DRIVER_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/driver/*.cpp ${CMAKE_SOURCE_DIR}/driver/tables/*.cpp)

set(SATA_S3_FREESTANDING_FLAGS
    -ffreestanding -nostdinc -nostdinc++ -isystem ${SATA_S3_CLANG_RESOURCE_DIR}/include
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -Wall -Wextra -Werror=return-type)
set(SATA_S3_FIRMWARE_INCLUDES -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR})

# A PE32+ image is built for the least size (-Oz), SMRAM being scarce, except the capture passes, built
# -Os: the request's record path (the boot-script append after the lock with its LockBox lookup and the
# two copies) is marked to be taken inline into them (always_inline under link-time optimisation), so it
# is compiled where the capture's loop runs, once per register of every request, and the rest of the
# library keeps its own, smaller out-of-line forms. Each function keeps its own choice through the link.
# (Measured when this was set, per "AHCI" request on SataS3Save.efi: the capture -Oz as well costs about
# 30 more instructions, -O2 about 5 more and 85 more bytes; the rest -Os instead of -Oz about 140 more
# bytes for nothing on the request path.)
set(SATA_S3_REQUEST_PATH_SOURCES ${CMAKE_SOURCE_DIR}/driver/CapturePasses.cpp)

# Writes the sources of one image into OUT_VAR: those of its libraries (LIBRARIES, else the driver's), the
# generated entry with the library chains and the thunk that the kit's entry calls
# (ModuleDriverEntryPoint -> ENTRY) and, for the driver, the hook list with the named SATA_SAVE_HOOK
# functions then the terminator. The driver sources are DRIVER_SOURCES when given, else the driver's own.
function(sata_s3_module_sources OUT_VAR TARGET_NAME)
  cmake_parse_arguments(ARG "" "ENTRY" "LIBRARIES;HOOKS;DRIVER_SOURCES;EXTRA_SOURCES" ${ARGN})
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY SataS3SaveEntryPoint)
  endif()
  if(NOT ARG_LIBRARIES)
    set(ARG_LIBRARIES ${SATA_S3_DRIVER_LIBRARIES})
  endif()
  sata_s3_library_sources(library_sources ${TARGET_NAME} ${ARG_ENTRY} ${ARG_LIBRARIES})
  set(sources ${library_sources} ${ARG_EXTRA_SOURCES})
  if(ARG_DRIVER_SOURCES)
    list(APPEND sources ${ARG_DRIVER_SOURCES})
  else()
    sata_s3_hook_list(hook_src ${TARGET_NAME} "${ARG_HOOKS}")
    list(APPEND sources ${SATA_S3_DRIVER_SOURCES} ${hook_src})
  endif()
  set(${OUT_VAR} ${sources} PARENT_SCOPE)
endfunction()

function(sata_s3_hook_list OUT_VAR TARGET_NAME HOOKS)
  set(decls "")
  set(entries "")
  foreach(hook IN LISTS HOOKS)
    string(APPEND decls "extern \"C\" VOID ${hook}(UINT8 Bus, UINT8 Device, UINT8 Function);\n")
    string(APPEND entries "    ${hook},\n")
  endforeach()
  set(SATA_S3_HOOK_DECLS "${decls}")
  set(SATA_S3_HOOK_ENTRIES "${entries}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${TARGET_NAME}_HookList.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/driver/tables/HookList.cpp.in ${out} @ONLY)
  set(${OUT_VAR} ${out} PARENT_SCOPE)
endfunction()

# sata_s3_add_host_module(NAME [ENTRY fn] [LIBRARIES l...] [HOOKS h...] [DRIVER_SOURCES s...]
#                         [EXTRA_SOURCES s...])
function(sata_s3_add_host_module NAME)
  sata_s3_module_sources(sources ${NAME} ${ARGN})
  add_library(${NAME} MODULE ${sources})
  set_target_properties(${NAME} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  # The assembly source takes the C-level flags only: -nostdinc++ means nothing to it.
  set(asm_flags ${SATA_S3_FREESTANDING_FLAGS})
  list(REMOVE_ITEM asm_flags -nostdinc++)
  target_compile_options(${NAME} PRIVATE
    "$<IF:$<COMPILE_LANGUAGE:ASM>,${asm_flags},${SATA_S3_FREESTANDING_FLAGS}>" ${SATA_S3_FIRMWARE_INCLUDES})
  # No C or C++ runtime: every symbol must come from the module itself (or from the sanitizer runtime
  # that the host executable carries, in the sanitizer build).
  target_link_options(${NAME} PRIVATE -nostdlib -Wl,-Bsymbolic)
  if(NOT SATA_S3_SANITIZE)
    target_link_options(${NAME} PRIVATE -Wl,--no-undefined)
  endif()
  # Optimised builds link the module with link-time optimisation, as the PE32+ image is built, so that
  # the request path is inlined across the kit, the libraries and the driver in both images alike.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(optimised "$<NOT:$<CONFIG:Debug>>")
    target_compile_options(${NAME} PRIVATE "$<$<AND:${optimised},$<COMPILE_LANGUAGE:CXX>>:-flto>")
    target_link_options(${NAME} PRIVATE "$<${optimised}:-flto;-fuse-ld=lld>")
  endif()
endfunction()

# sata_s3_add_efi_image(NAME OUTPUT file.efi [BUDGET bytes] [SMRAM_BUDGET bytes] [ENTRY fn] [LIBRARIES l...]
#                       [HOOKS h...] [DRIVER_SOURCES s...] [EXTRA_SOURCES s...])
# BUDGET and SMRAM_BUDGET fail the link when the file, or the image loaded into SMRAM, is larger.
function(sata_s3_add_efi_image NAME)
  cmake_parse_arguments(ARG "" "OUTPUT;BUDGET;SMRAM_BUDGET" "" ${ARGN})
  set(size_budget_args "")
  if(ARG_BUDGET)
    list(APPEND size_budget_args -DBUDGET=${ARG_BUDGET})
  endif()
  if(ARG_SMRAM_BUDGET)
    list(APPEND size_budget_args -DSMRAM_BUDGET=${ARG_SMRAM_BUDGET})
  endif()
  sata_s3_module_sources(sources ${NAME} ${ARG_UNPARSED_ARGUMENTS})
  # -nostdinc already leaves only the compiler's own headers; clang reports -nostdinc++ as unused for
  # this target, once per file.
  set(efi_freestanding_flags ${SATA_S3_FREESTANDING_FLAGS})
  list(REMOVE_ITEM efi_freestanding_flags -nostdinc++)
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.objs)
  file(MAKE_DIRECTORY ${objdir})
  set(objs "")
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" objname "${rel}")
    string(REPLACE ".." "up" objname "${objname}")
    set(obj ${objdir}/${objname}.obj)
    if(src MATCHES "\\.S$")
      set(lang_flags -x assembler-with-cpp)
    else()
      if(src IN_LIST SATA_S3_REQUEST_PATH_SOURCES)
        set(optimise -Os)
      else()
        set(optimise -Oz)
      endif()
      # -flto: the object is LLVM bitcode, and lld-link optimises the whole image at once (inlining across
      # the kit, the libraries and the driver), then generates its code.
      set(lang_flags -x c++ -std=c++20 ${efi_freestanding_flags} ${optimise} -flto -mno-red-zone -fshort-wchar
                     -mno-stack-arg-probe -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${SATA_S3_CLANG} --target=x86_64-unknown-windows ${lang_flags} ${SATA_S3_FIRMWARE_INCLUDES}
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${rel} for the PE32+ image"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT})
  # The link, flag by flag:
  #  /subsystem:efi_boot_service_driver  subsystem 11, the kind of image an SMM core dispatches.
  #  /entry:_ModuleEntryPoint            the kit's image entry, which runs the initialiser chain.
  #  /nodefaultlib                       no C or C++ runtime: every symbol comes from the module itself,
  #                                      and an unresolved one fails the link instead of becoming an import.
  #  no /dll                             an EFI driver is an executable image with an entry point, not a
  #                                      library: IMAGE_FILE_DLL has no meaning to an SMM core.
  #  /dynamicbase /fixed:no              keep the base relocations: the SMM core picks the load address in
  #                                      SMRAM, never the linked ImageBase.
  #  section alignment                   lld-link's default for x86-64 is the 4 KiB page, which is what an
  #                                      SMM core needs to protect code and data separately; /align is left
  #                                      out because lld-link warns about it outside kernel-driver links.
  #                                      The loader refuses anything else and the image test checks it.
  #  /filealign:1                        section data packed in the file. Alignment in the file matters only
  #                                      to an image run in place, which an SMM driver never is: the SMM
  #                                      core (and our loader, sim/loader/PeLoader.cpp, which copies each section
  #                                      from PointerToRawData byte-wise and accepts any power of two) maps
  #                                      it into SMRAM pages first. Every padding byte would be flash spent.
  #  /opt:ref /opt:noicf                 drop unreferenced functions and data, but keep identical functions
  #                                      apart: callbacks are told apart by address, as in the host module.
  #  (bitcode objects)                   link-time optimisation at lld-link's default level
  #                                      (/opt:lldlto=2), over every object of the image.
  #  /mllvm:-align-loops=1               no padding in front of loops (the code generator pads each to 16
  #                                      bytes at -O2): the loops on the request path, the configuration
  #                                      table scan and the queue walk, run a few times per lookup, and
  #                                      the pads cost about 100 bytes of SMRAM.
  #  /timestamp:0                        no link time in the header, so two builds of one tree give the
  #                                      same bytes and an image can be checked against its source (/Brepro
  #                                      would do the same with a hash, but adds a debug directory entry).
  #  /debug:none                         no debug directory or PDB path in a shipped image. Unwind tables
  #                                      (.pdata/.xdata) are not generated (-fno-asynchronous-unwind-tables):
  #                                      nothing in SMM unwinds.
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${SATA_S3_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint
            /nodefaultlib /dynamicbase /fixed:no /filealign:1 /opt:ref /opt:noicf /timestamp:0 /debug:none
            /mllvm:-align-loops=1 /out:${out} ${objs}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${out} ${size_budget_args} -P ${CMAKE_SOURCE_DIR}/cmake/ImageSize.cmake
    DEPENDS ${objs} ${CMAKE_SOURCE_DIR}/cmake/ImageSize.cmake
    COMMENT "Linking ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${NAME} ALL DEPENDS ${out})
  set_target_properties(${NAME} PROPERTIES IMAGE_FILE ${out})
endfunction()

sata_s3_add_host_module(SataS3SaveHost)
include(${CMAKE_SOURCE_DIR}/cmake/SizeBudget.cmake)
sata_s3_add_efi_image(SataS3SaveEfi OUTPUT SataS3Save.efi BUDGET ${SATA_S3_EFI_FILE_BUDGET}
                      SMRAM_BUDGET ${SATA_S3_EFI_SMRAM_BUDGET})
