# dos_stack_bound(<name> COM <FILE.COM> ENTRY <symbol> SIZE <bytes> MARGIN <bytes> [OUT <suffix>]
#                 [ARGS <more>...])
#
# After each link of the real-mode program <name>, tools/stack_bound.py bounds from its code how
# much of its own stack of SIZE bytes the calls through ENTRY can use, prints the bound, and fails
# the build when it leaves less than MARGIN bytes (for the BIOS and hardware interrupts on that
# stack). The figures go to <base>.stack beside the .COM (<base><suffix>.stack for a second entry
# of the same program, target <name><suffix>_stack); ARGS are passed on to the script.
find_program(DOS_PYTHON NAMES python3 REQUIRED)
find_program(DOS_OBJDUMP NAMES objdump REQUIRED)
find_program(DOS_CXXFILT NAMES c++filt REQUIRED)

function(dos_stack_bound name)
  cmake_parse_arguments(S "" "COM;ENTRY;SIZE;MARGIN;OUT" "ARGS" ${ARGN})
  get_filename_component(base ${S_COM} NAME_WE)
  set(out ${DOS_OUTPUT_DIR}/${base}${S_OUT}.stack)
  set(script ${PROJECT_SOURCE_DIR}/tools/stack_bound.py)
  add_custom_command(OUTPUT ${out}
    COMMAND ${DOS_PYTHON} ${script} --elf ${CMAKE_BINARY_DIR}/dos-obj/${name}/${S_COM}.elf
            --su-dir ${CMAKE_BINARY_DIR}/dos-obj/${name} --compiler ${DOS_COMPILER}
            --entry ${S_ENTRY} --size ${S_SIZE} --margin ${S_MARGIN} ${S_ARGS}
            --objdump ${DOS_OBJDUMP} --cxxfilt ${DOS_CXXFILT} --label ${S_COM}${S_SUFFIX} --out ${out}
    DEPENDS ${DOS_OUTPUT_DIR}/${S_COM} ${script}
    COMMENT "own stack bound of ${S_COM}"
    VERBATIM)
  add_custom_target(${name}${S_OUT}_stack ALL DEPENDS ${out})
endfunction()
