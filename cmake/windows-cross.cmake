# What the mingw cross build needs beyond the toolchain file: header-only and source-only
# dependencies that Debian ships for the build machine, and Wine settings for running tests.

# mingw must never search /usr/include (glibc's headers), so nlohmann-json gets a folder of
# its own that holds only a link to Debian's copy.
set(BF_MINGW_INCLUDE ${CMAKE_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${BF_MINGW_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${BF_MINGW_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${BF_MINGW_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# mingw's GCC 12 warns of overlapping memcpy inside libstdc++'s own std::string assignment
# (char_traits.h) wherever it inlines one built from literals, in a dozen of our files; the
# code is the standard library's (GCC bug 105329), and the native build is quiet.
add_compile_options(-Wno-restrict)

# GoogleTest from the sources of Debian's googletest package, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# A private Wine prefix under the build folder; no debug chatter ("wine32 is missing"), no
# Mono or Gecko installer prompts.
set(BF_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${BF_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=d wine)

# OpenSSL, built from Debian's source package (see the module).
include(${CMAKE_CURRENT_LIST_DIR}/openssl_windows.cmake)
