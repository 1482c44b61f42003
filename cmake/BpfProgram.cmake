# SPDX-License-Identifier: BSD-2-Clause
# Compiles <program>/<program>.bpf.c into a BPF object and generates
# <program>.skel.h from it with our own generator, both in the build tree.
# Defines the variable <program>_SKEL_DIR (where the skeleton lands) and the
# target <program>_skel that produces it.

find_program(BPF_CLANG NAMES clang clang-14 REQUIRED)
find_program(BPF_STRIP NAMES llvm-strip llvm-strip-14 REQUIRED)
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
                OUTPUT_VARIABLE HOST_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
set(BPF_KERNEL_TYPES_DIR ${PROJECT_SOURCE_DIR}/kernel)

function(bpf_program program)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${program}.bpf.c)
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/${program}.bpf.o)
  set(skel ${CMAKE_CURRENT_BINARY_DIR}/${program}.skel.h)

  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${BPF_CLANG} -target bpf -mcpu=v3 -g -O2 -D__TARGET_ARCH_x86
            -Wall -Wextra -Werror
            # The object is embedded in the tracer: its BTF line info names
            # the source relative to the tree, so that the bytes don't depend
            # on where the tree was checked out or built.
            -fdebug-compilation-dir=. -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
            -I${BPF_KERNEL_TYPES_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}
            -idirafter /usr/include/${HOST_MULTIARCH}
            -MD -MF ${obj}.d
            -c ${src} -o ${obj}
    # DWARF is of no use to libbpf; BTF carries the types and line info.
    COMMAND ${BPF_STRIP} -g ${obj}
    DEPENDS ${src}
    DEPFILE ${obj}.d
    COMMENT "Compiling BPF object ${program}.bpf.o"
    VERBATIM)

  add_custom_command(
    OUTPUT ${skel}
    COMMAND skelgen ${obj} ${skel}
    DEPENDS skelgen ${obj}
    COMMENT "Generating skeleton ${program}.skel.h"
    VERBATIM)

  add_custom_target(${program}_skel DEPENDS ${skel})
  set(${program}_BPF_OBJECT ${obj} PARENT_SCOPE)
  set(${program}_SKEL_DIR ${CMAKE_CURRENT_BINARY_DIR} PARENT_SCOPE)
endfunction()

# A tracer: its user-side unit, which includes the generated skeleton, and the
# shared console helpers.
function(tracer_executable program)
  add_executable(${program} ${program}.cpp)
  # Through the target alone: a generated file listed in two targets gets a
  # rule in each, and a parallel build then writes it twice at once.
  add_dependencies(${program} ${program}_skel)
  target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${program} PRIVATE tracer_common)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  if(TRACERS_STATIC)
    target_link_options(${program} PRIVATE -static)
  endif()
  # Administrator tools: they need root or its capabilities.
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${program}.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endfunction()
