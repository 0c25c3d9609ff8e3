# Small helpers shared by the folders of the tree.

# How Asio and Beast are compiled, for tuv_asio of the full build and of the daemon-only
# builds alike (every file using them must agree). Handlers, coroutine frames and posted
# functions are recycled per thread; a relay has several of each in flight, more than
# Asio's default two slots hold.
set(TUV_ASIO_DEFINITIONS
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)

# tuv_library(NAME folder-sources... DEPS libs...)
function(tuv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tuv_use_pch(${name})
  if(TUVARIS_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TUVARIS_UNITY})
    # a unit includes the sources, so GCC takes their file-local types for a header's
    tuv_no_subobject_linkage_warning(${name})
  endif()
endfunction()

# In a unity unit GCC warns about file-local types used by templates of the sources it
# includes (-Wsubobject-linkage); in a unit they are no header's, so the warning is noise.
function(tuv_no_subobject_linkage_warning name)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The shared precompiled header (src/pch.hpp), when it is on.
function(tuv_use_pch name)
  if(TUVARIS_PCH)
    target_precompile_headers(${name} REUSE_FROM tuv_pch)
  endif()
endfunction()

# Tests are built with light optimisation: they compile in about half the time of -O2
# and still run quickly. Their precompiled header (tests/unit/test_pch.hpp) is made with
# the same flags.
set(TUV_TEST_FLAGS -Og)

# tuv_unit_test(NAME SOURCES ... DEPS ...): one GoogleTest executable, its cases
# registered with CTest under the label "unit" (ctest -L unit).
function(tuv_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${TUV_TEST_FLAGS})
  if(TUVARIS_PCH)
    target_precompile_headers(${name} REUSE_FROM tuv_test_pch)
  endif()
  if(TUVARIS_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TUVARIS_TEST_UNITY})
    tuv_no_subobject_linkage_warning(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120 LABELS unit)
endfunction()

# tuv_embed_package_files(TARGET linux-amd64 linux-arm64 windows-amd64): links the files of
# packages::File into the executable TARGET as read-only data, in the order of that enum:
# the three daemon files given, then the package scripts (src/packages/files). A generated
# TARGET_files.S .incbin's each of them between the symbols tuv_file_<n>_begin and _end
# that packages::Embedded reads. Only executables carry them: tuvaris its daemon builds
# (cmake/cross.cmake), a test executable small files of its own, so that the libraries,
# and the tests built on them, never wait for the daemon builds.
function(tuv_embed_package_files target)
  set(dir ${PROJECT_SOURCE_DIR}/src/packages/files)
  set(files ${ARGN} ${dir}/start.sh ${dir}/stop.sh ${dir}/update.sh ${dir}/start.bat ${dir}/stop.bat
      ${dir}/update.bat)
  list(LENGTH ARGN n)
  if(NOT n EQUAL 3)
    message(FATAL_ERROR "tuv_embed_package_files(${target}): three daemon files, not ${n}")
  endif()
  set(asm "  .section .rodata.tuv_files,\"a\",%progbits\n")
  set(i 0)
  foreach(f IN LISTS files)
    string(APPEND asm "  .balign 16\n  .globl tuv_file_${i}_begin\n  .globl tuv_file_${i}_end\n"
                      "tuv_file_${i}_begin:\n  .incbin \"${f}\"\ntuv_file_${i}_end:\n  .byte 0\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "  .section .note.GNU-stack,\"\",%progbits\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.S)
  file(CONFIGURE OUTPUT ${out} CONTENT "${asm}")
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES
    OBJECT_DEPENDS "${files}" SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()
