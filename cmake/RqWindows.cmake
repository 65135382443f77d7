# What the Windows build (the MinGW-w64 cross compiler, cmake/toolchain-mingw64.cmake) takes from
# the machine: the platform-neutral headers only. The cross compiler must never search
# /usr/include (Linux headers), so a folder of the build's own holds links to exactly Asio and
# nlohmann-json, given as a system include folder.
# Where they are: Debian's /usr/include here, MSYS2's own include folder on a Windows runner.
set(RQ_CABECERAS_SISTEMA "/usr/include" CACHE PATH "Carpeta con asio.hpp y nlohmann/ para el compilador de Windows")
set(RQ_CABECERAS_NEUTRAS "${PROJECT_BINARY_DIR}/cabeceras-neutras")
file(MAKE_DIRECTORY "${RQ_CABECERAS_NEUTRAS}")
foreach(cabecera asio asio.hpp nlohmann)
  if(NOT EXISTS "${RQ_CABECERAS_SISTEMA}/${cabecera}")
    message(FATAL_ERROR "No está ${RQ_CABECERAS_SISTEMA}/${cabecera}: instalá libasio-dev y nlohmann-json3-dev "
                        "(bash scripts/setup.sh build).")
  endif()
  file(CREATE_LINK "${RQ_CABECERAS_SISTEMA}/${cabecera}" "${RQ_CABECERAS_NEUTRAS}/${cabecera}" SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${RQ_CABECERAS_NEUTRAS}")
set(RQ_ASIO_INCLUDE "${RQ_CABECERAS_NEUTRAS}" CACHE PATH "Carpeta que contiene asio.hpp" FORCE)

# GCC 12's libstdc++ for MinGW warns, falsely, that the concatenation of short strings may
# overlap itself (-Wrestrict, GCC bug 105329); the Linux build keeps the warning.
target_compile_options(rq_warnings INTERFACE -Wno-restrict)

# Windows 10 and later: the API level every Windows header and Asio read.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# GoogleTest for the test programs, built with the cross compiler from Debian's googletest
# sources (platform-neutral C++).
if(RQ_TESTS)
  set(RQ_GOOGLETEST_FUENTES "/usr/src/googletest" CACHE PATH "Fuentes de GoogleTest (paquete googletest de Debian)")
  if(NOT EXISTS "${RQ_GOOGLETEST_FUENTES}/CMakeLists.txt")
    message(FATAL_ERROR "No están las fuentes de GoogleTest en ${RQ_GOOGLETEST_FUENTES}: "
                        "instalá el paquete googletest (bash scripts/setup.sh test).")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory("${RQ_GOOGLETEST_FUENTES}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  set(GTest_FOUND TRUE)
endif()
