# Cross-building for 64-bit Windows with Debian's MinGW-w64. The -posix compilers use the POSIX
# thread model (winpthreads), which std::thread, std::mutex and std::condition_variable need; the
# -win32 ones have no std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RQ_MINGW x86_64-w64-mingw32)

if(CMAKE_HOST_WIN32)
  # On Windows itself (MSYS2's MinGW-w64, .github/workflows/windows.yml): its GCC has the POSIX
  # thread model under the plain names.
  set(CMAKE_C_COMPILER gcc)
  set(CMAKE_CXX_COMPILER g++)
  set(CMAKE_RC_COMPILER windres)
else()
  set(CMAKE_C_COMPILER ${RQ_MINGW}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${RQ_MINGW}-g++-posix)
  set(CMAKE_RC_COMPILER ${RQ_MINGW}-windres)
endif()

# Only the cross compiler's own headers and libraries: the machine's /usr/include holds Linux
# headers, never to be mixed in. Platform-neutral headers (Asio, nlohmann-json) are given one by
# one (cmake/RqWindows.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${RQ_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Each program runs alone: the C and C++ runtimes and winpthreads linked in, so an .exe imports
# only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, in a prefix of the build's own (tools/windows/wine.sh).
# On Windows itself they run as they are.
if(NOT CMAKE_HOST_WIN32)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tools/windows/wine.sh")
endif()
