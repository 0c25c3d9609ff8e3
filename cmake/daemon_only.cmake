# The device daemon alone (TUVARIS_DAEMON_ONLY): what cmake/cross.cmake builds for each
# platform the server carries. Only base, transport, cli and client; every library linked
# in statically. Header-only libraries come from TUVARIS_HEADER_DIR (the build machine's
# Boost, nlohmann-json and toml++, which hold nothing of the build machine's own).

set(TUVARIS_HEADER_DIR "" CACHE PATH "Folder with the header-only libraries (boost, nlohmann, toml++)")
set(TUVARIS_LIB_PREFIX "" CACHE PATH "Prefix of the target's static OpenSSL and snappy (empty: the toolchain's own)")
set(TUVARIS_ISAL_PREFIX "" CACHE PATH "Prefix of the target's static ISA-L erasure code (empty: TUVARIS_LIB_PREFIX)")
set(TUVARIS_TESTS OFF CACHE BOOL "" FORCE)

find_package(Threads REQUIRED)
if(TUVARIS_LIB_PREFIX)
  set(tuv_hint HINTS ${TUVARIS_LIB_PREFIX}/lib NO_DEFAULT_PATH)
endif()
find_library(TUV_SSL_A NAMES libssl.a ${tuv_hint} REQUIRED)
find_library(TUV_CRYPTO_A NAMES libcrypto.a ${tuv_hint} REQUIRED)
find_library(TUV_SNAPPY_A NAMES libsnappy.a ${tuv_hint} REQUIRED)
find_path(TUV_OPENSSL_INCLUDE openssl/ssl.h HINTS ${TUVARIS_LIB_PREFIX}/include REQUIRED)
# scripts/cross-deps.sh builds it for each target (Debian ships no archive of it)
if(NOT TUVARIS_ISAL_PREFIX)
  set(TUVARIS_ISAL_PREFIX ${TUVARIS_LIB_PREFIX})
endif()
find_library(TUV_ISAL_A NAMES libisal.a HINTS ${TUVARIS_ISAL_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)

add_library(tuv_headers INTERFACE)
target_include_directories(tuv_headers SYSTEM INTERFACE ${TUVARIS_HEADER_DIR})
if(TUVARIS_LIB_PREFIX)
  target_include_directories(tuv_headers SYSTEM INTERFACE ${TUVARIS_LIB_PREFIX}/include)
endif()
target_include_directories(tuv_headers SYSTEM INTERFACE ${TUVARIS_ISAL_PREFIX}/include)
add_library(Boost::headers ALIAS tuv_headers)
add_library(nlohmann_json::nlohmann_json ALIAS tuv_headers)
set(TOMLPP_INCLUDE_DIRS ${TUVARIS_HEADER_DIR})

if(WIN32)
  # Windows 7 and later; the system libraries OpenSSL and Asio use.
  # (localtime_r and gmtime_r come with the POSIX thread-safe functions of mingw-w64)
  add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
  set(tuv_system_libs ws2_32 mswsock crypt32 iphlpapi advapi32 bcrypt user32)
else()
  set(tuv_system_libs ${CMAKE_DL_LIBS})
endif()
set(TUV_STATIC_HEAD 1)
set(TUV_OPENSSL_CRYPTO ${TUV_CRYPTO_A} ${tuv_system_libs})
set(TUV_OPENSSL ${TUV_SSL_A} ${TUV_OPENSSL_CRYPTO})

include(cmake/tuvaris.cmake)
add_library(tuv_asio STATIC src/asio_impl.cpp)
target_compile_definitions(tuv_asio PUBLIC ${TUV_ASIO_DEFINITIONS})
target_link_libraries(tuv_asio PUBLIC Boost::headers ${TUV_OPENSSL} Threads::Threads)

add_subdirectory(src/base)
add_subdirectory(src/cli)
add_subdirectory(src/transport)
add_subdirectory(src/client)
