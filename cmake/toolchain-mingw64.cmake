# Cross build of the Windows programs and tests with Debian's mingw-w64:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# The -posix compilers are named on purpose: the unversioned ones use the
# win32 thread model, which has no std::mutex or std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kovra_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kovra_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kovra_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${kovra_mingw_triple}-windres)
set(CMAKE_AR ${kovra_mingw_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${kovra_mingw_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw tree only; programs (python3,
# openssl, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${kovra_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
