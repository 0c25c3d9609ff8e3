# The daemon builds the server carries (src/packages; linked into tuvaris alone, see
# src/server/CMakeLists.txt):
#   linux-amd64     tuvarid_static (src/client), this build's objects linked fully static
#   linux-arm64     this tree again with cmake/toolchain-linux-arm64.cmake, daemon only;
#                   ISA-L's erasure code from scripts/cross-deps.sh
#   windows-amd64   likewise with cmake/toolchain-windows-amd64.cmake; OpenSSL, snappy and
#                   ISA-L come from scripts/cross-deps.sh, built once into TUVARIS_CROSS_CACHE
# (linux-amd64 links the ISA-L archive that script builds as well: src/transport)
# Each foreign build is an external project of its own (build/cross/<platform>), rebuilt
# incrementally with every build. With TUVARIS_CROSS=OFF (or a sanitizer build for the
# amd64 one) a slot holds an empty file and its download answers an error.
include(ExternalProject)

set(TUV_CROSS_DIR ${PROJECT_BINARY_DIR}/cross)
if(DEFINED ENV{TUVARIS_CROSS_CACHE})
  set(tuv_cache_default $ENV{TUVARIS_CROSS_CACHE})
else()
  set(tuv_cache_default $ENV{HOME}/.cache/tuvaris-cross)
endif()
set(TUVARIS_CROSS_CACHE ${tuv_cache_default} CACHE PATH "Where scripts/cross-deps.sh keeps the libraries it builds")

# An empty slot (CONFIGURE: rewritten only when missing, so what carries it is not relinked
# after every configure).
set(TUV_EMPTY_FILE ${TUV_CROSS_DIR}/empty)
file(CONFIGURE OUTPUT ${TUV_EMPTY_FILE} CONTENT "")
set(TUV_DAEMON_DEPENDS "")
if(TUVARIS_SANITIZE)
  set(TUV_DAEMON_LINUX_AMD64 ${TUV_EMPTY_FILE})
else()
  set(TUV_DAEMON_LINUX_AMD64 ${TUV_CROSS_DIR}/linux-amd64/bin/tuvarid)
  list(APPEND TUV_DAEMON_DEPENDS tuvarid_static)
endif()
set(TUV_DAEMON_LINUX_ARM64 ${TUV_EMPTY_FILE})
set(TUV_DAEMON_WINDOWS_AMD64 ${TUV_EMPTY_FILE})

if(TUVARIS_CROSS)
  # The header-only libraries, without the rest of the build machine's include folder.
  set(hdr ${TUV_CROSS_DIR}/include)
  file(MAKE_DIRECTORY ${hdr})
  foreach(probe boost/asio.hpp nlohmann/json.hpp toml++/toml.h)
    string(MAKE_C_IDENTIFIER ${probe} var)
    find_path(TUV_HDR_${var} ${probe} REQUIRED)
    get_filename_component(top ${probe} DIRECTORY)
    file(CREATE_LINK ${TUV_HDR_${var}}/${top} ${hdr}/${top} SYMBOLIC)
  endforeach()
  set(tuv_args -DTUVARIS_DAEMON_ONLY=ON -DTUVARIS_PCH=OFF -DTUVARIS_UNITY=${TUVARIS_UNITY}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVARIS_HEADER_DIR=${hdr})
  # The outer build runs one of these at a time next to its own jobs.
  set(tuv_build ${CMAKE_COMMAND} --build <BINARY_DIR> --target tuvarid --parallel 2)

  ExternalProject_Add(tuvarid_linux_arm64
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${TUV_CROSS_DIR}/linux-arm64
    CMAKE_ARGS ${tuv_args} -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-linux-arm64.cmake
               -DTUVARIS_ISAL_PREFIX=${TUVARIS_CROSS_CACHE}/aarch64-linux-gnu
    BUILD_COMMAND ${tuv_build}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${TUV_CROSS_DIR}/linux-arm64/bin/tuvarid
    USES_TERMINAL_BUILD ON)
  ExternalProject_Add_Step(tuvarid_linux_arm64 libraries
    COMMAND ${CMAKE_COMMAND} -E env TUVARIS_CROSS_CACHE=${TUVARIS_CROSS_CACHE}
            bash ${PROJECT_SOURCE_DIR}/scripts/cross-deps.sh isal aarch64-linux-gnu
    DEPENDEES download DEPENDERS configure
    USES_TERMINAL ON)
  set(TUV_DAEMON_LINUX_ARM64 ${TUV_CROSS_DIR}/linux-arm64/bin/tuvarid)

  set(win_prefix ${TUVARIS_CROSS_CACHE}/x86_64-w64-mingw32)
  ExternalProject_Add(tuvarid_windows_amd64
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${TUV_CROSS_DIR}/windows-amd64
    CMAKE_ARGS ${tuv_args} -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-windows-amd64.cmake
               -DTUVARIS_LIB_PREFIX=${win_prefix}
    BUILD_COMMAND ${tuv_build}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${TUV_CROSS_DIR}/windows-amd64/bin/tuvarid.exe
    USES_TERMINAL_BUILD ON)
  ExternalProject_Add_Step(tuvarid_windows_amd64 libraries
    COMMAND ${CMAKE_COMMAND} -E env TUVARIS_CROSS_CACHE=${TUVARIS_CROSS_CACHE}
            bash ${PROJECT_SOURCE_DIR}/scripts/cross-deps.sh
    DEPENDEES download DEPENDERS configure
    USES_TERMINAL ON)
  # the windows one waits for the arm one: one daemon build at a time
  add_dependencies(tuvarid_windows_amd64 tuvarid_linux_arm64)
  set(TUV_DAEMON_WINDOWS_AMD64 ${TUV_CROSS_DIR}/windows-amd64/bin/tuvarid.exe)
  list(APPEND TUV_DAEMON_DEPENDS tuvarid_linux_arm64 tuvarid_windows_amd64)
endif()
