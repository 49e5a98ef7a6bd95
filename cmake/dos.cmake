# The real-mode build: each DOS program is compiled with -m16 for a 386 in real mode, freestanding,
# and linked by a linker script into a flat .COM image loaded at offset 100h.
#
#   add_dos_program(<name> COM <FILE.COM> START <start-up sources...> SOURCES <sources...>
#                   [NATIVE_SOURCES <sources of the native build only...>])
#
# makes <name>_com (the .COM image and its map file in DOS_OUTPUT_DIR), <name>_native (an object
# library of the same sources built for the host against platform/native) and <name>_module (the
# native build as a loadable module in NATIVE_OUTPUT_DIR, which the virtual PC runs for --native).

set(DOS_COMPILER clang CACHE STRING "Compiler family of the real-mode build: clang or gcc")
# The calling convention of the real-mode code (both compilers): arguments in EAX, EDX, ECX, the
# callee pops the rest, small structs (far_ptr) come back in registers, and the stack is kept on
# 4-byte rather than 16-byte boundaries (each compiler spells that its own way, below). Smaller
# code and much less own stack for bridge (measured with bench/resident); the assembly that calls
# C++ (platform/dos/entry.S) follows it.
set(DOS_ABI -mregparm=3 -mrtd -freg-struct-return)
if(DOS_COMPILER STREQUAL "clang")
  find_program(DOS_CXX NAMES clang++ clang++-14 REQUIRED)
  # Under -m16 every 32-bit operation carries a prefix: keep byte and word instructions as they
  # are, inline little, and compare chains rather than jump tables (measured: 424 resident bytes
  # less for bridge, 8 bytes of stack bound less; inline thresholds are fragile, neighbouring
  # values differ by hundreds of bytes: -5 to -8 were the smallest).
  set(DOS_OPT -Oz -fno-jump-tables -mllvm -fixup-byte-word-insts=0 -mllvm -inline-threshold=-5)
  list(APPEND DOS_ABI -mstack-alignment=4)
  # Link-time optimisation: the program is compiled as one module at the link, where the
  # inliner and identical-code folding see across the sources (measured on bridge: 2,234
  # resident bytes less; the static stack bound 44 bytes higher). The code generator runs in
  # the linker, so the options of the code generation go to it too; the frame sizes come from
  # the ELF's .stack_sizes section instead of .su files. -inline-threshold=-10 is the smallest
  # at the link (-5: 240 bytes more, -30 and below: 32 more); the ext-TSP block placement needs
  # fewer jumps than the default one (68 bytes less; the same stack).
  option(DOS_LTO "Link-time optimisation of the real-mode programs (clang)" ON)
  if(DOS_LTO)
    set(DOS_LTO_CXXFLAGS -flto)
    set(DOS_LTO_LDFLAGS -mllvm -fixup-byte-word-insts=0 -mllvm -inline-threshold=-10 --icf=safe
        -mllvm -enable-ext-tsp-block-placement -mllvm -stack-size-section)
  endif()
else()
  find_program(DOS_CXX NAMES g++ REQUIRED)
  # -Oz (g++ 12 and later): smaller than -Os here, the same stack. No jump tables, no
  # interprocedural clones or rewritten signatures (96 resident bytes less for bridge, a 12-byte
  # lower stack bound); no shrink-wrapping, tail merging or dominator optimisations (128 bytes
  # less, 8 bytes of stack bound less; all measured).
  set(DOS_OPT -Oz -fno-jump-tables -fno-ipa-cp -fno-ipa-sra -fno-shrink-wrap -fno-tree-tail-merge
      -fno-tree-dominator-opts)
  list(APPEND DOS_ABI -mpreferred-stack-boundary=2)
endif()
# ld.lld for both compilers: one map format for the tools and tests that read it, and the
# link-time optimisation of the clang build.
find_program(DOS_LD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(DOS_OBJCOPY NAMES objcopy REQUIRED)

set(DOS_CXXFLAGS
  -m16 -march=i386 ${DOS_OPT} ${DOS_ABI} -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-pic -fno-pie
  -fno-stack-protector -fno-builtin -fno-common -ffunction-sections -fdata-sections
  -mno-mmx -mno-sse -mno-sse2 -mno-80387 -Wall -Wextra ${HOSTBRIDGE_WERROR_FLAG}
  -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/platform/dos)
# Line information for the ELF of each program (addr2line maps a CS:IP of the .COM to a source
# line, see README.md; DWARF 4, whose variables binutils' nm -l places in their sources for
# tools/bench.py) and the compiler's frame sizes beside each object (.su, for the stack bound
# of tools/stack_bound.py). Neither changes a byte of the .COM image.
list(APPEND DOS_CXXFLAGS -g -gdwarf-4 -fstack-usage)
set(DOS_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/platform/dos/com.ld)
set(DOS_MAX_IMAGE 65280)

function(dos_compile out_var prog src)
  get_filename_component(abs ${src} ABSOLUTE)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
  # Per program: the platform sources go into every program.
  set(obj ${CMAKE_BINARY_DIR}/dos-obj/${prog}/${rel}.o)
  get_filename_component(objdir ${obj} DIRECTORY)
  get_filename_component(ext ${src} LAST_EXT)
  set(su)
  set(lto)
  if(NOT ext STREQUAL ".S")
    set(lto ${DOS_LTO_CXXFLAGS})
    if(NOT DOS_LTO_CXXFLAGS)
      string(REGEX REPLACE "\\.o$" ".su" su ${obj})
    endif()
  endif()
  add_custom_command(OUTPUT ${obj}
    BYPRODUCTS ${su}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
    COMMAND ${DOS_CXX} ${DOS_CXXFLAGS} ${lto} -MD -MF ${obj}.d -c ${abs} -o ${obj}
    DEPENDS ${abs}
    DEPFILE ${obj}.d
    COMMENT "real mode: ${rel}"
    VERBATIM)
  set(${out_var} ${obj} PARENT_SCOPE)
endfunction()

function(add_dos_program name)
  cmake_parse_arguments(P "" "COM" "START;SOURCES;NATIVE_SOURCES" ${ARGN})
  set(objs)
  foreach(src ${P_START} ${P_SOURCES} ${PLATFORM_DOS_SOURCES})
    dos_compile(obj ${name} ${src})
    list(APPEND objs ${obj})
  endforeach()
  set(com ${DOS_OUTPUT_DIR}/${P_COM})
  get_filename_component(base ${P_COM} NAME_WE)
  set(map ${DOS_OUTPUT_DIR}/${base}.map)
  # No libc, no libgcc: a symbol the project does not define fails the link.
  # The link writes ELF and objcopy then the flat image. The ELF keeps its relocations
  # (--emit-relocs): they show which functions have their address taken. -O2 stores a text
  # that ends another text once (52 bytes less for bridge).
  add_custom_command(OUTPUT ${com} ${map}
    COMMAND ${DOS_LD} -m elf_i386 -nostdlib --no-undefined --gc-sections -T ${DOS_LINKER_SCRIPT}
            -z noexecstack --emit-relocs -O2 ${DOS_LTO_LDFLAGS} -Map=${map} -o ${CMAKE_BINARY_DIR}/dos-obj/${name}/${P_COM}.elf ${objs}
    # A program whose data is all zero-initialised has a .data without contents: give it its
    # zeros in the file, since DOS loads a .COM from its file only.
    COMMAND ${DOS_OBJCOPY} -O binary --set-section-flags .data=alloc,load,contents ${CMAKE_BINARY_DIR}/dos-obj/${name}/${P_COM}.elf ${com}
    COMMAND ${CMAKE_COMMAND} -DFILE=${com} -DMAX=${DOS_MAX_IMAGE} -P ${PROJECT_SOURCE_DIR}/cmake/check_size.cmake
    DEPENDS ${objs} ${DOS_LINKER_SCRIPT}
    COMMENT "link ${P_COM}"
    VERBATIM)
  add_custom_target(${name}_com ALL DEPENDS ${com})

  add_library(${name}_native OBJECT ${P_SOURCES} ${P_NATIVE_SOURCES} ${PLATFORM_NATIVE_SOURCES})
  target_include_directories(${name}_native PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/native)
  add_library(${name}_module MODULE ${PROJECT_SOURCE_DIR}/platform/native/module.cpp)
  target_link_libraries(${name}_module PRIVATE ${name}_native)
  set_target_properties(${name}_module PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${NATIVE_OUTPUT_DIR})
endfunction()
