# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The posix thread model gives std::thread and std::mutex; -static keeps the .exe files free
# of the compiler's own DLLs, which Wine and a bare Windows do not have.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BF_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BF_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw tree only: /usr/include holds glibc's headers.
set(CMAKE_FIND_ROOT_PATH /usr/${BF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest and gtest_discover_tests run the test programs through Wine. The root CMakeLists.txt
# adds the settings that keep Wine quiet and private to the build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
