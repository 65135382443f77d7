# Whether a Windows program runs alone: the DLLs it imports (objdump -p's "DLL Name" lines) are
# all Windows' own, none of the toolchain's (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll) or any other library's; and it is built for the subsystem asked (2: a GUI
# program, 3: a console one).
#   cmake -DOBJDUMP=... -DPROGRAMA=... -DSUBSISTEMA=2|3 -P solo_dlls_de_windows.cmake
cmake_minimum_required(VERSION 3.25)
set(de_windows
  advapi32 bcrypt cfgmgr32 comctl32 comdlg32 crypt32 gdi32 hid iphlpapi kernel32 msvcrt mswsock ntdll ole32
  oleaut32 rpcrt4 setupapi shell32 shlwapi user32 userenv uxtheme version winmm ws2_32 wtsapi32)
execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAMA}" OUTPUT_VARIABLE cabeceras RESULT_VARIABLE estado)
if(NOT estado EQUAL 0)
  message(FATAL_ERROR "objdump no pudo leer ${PROGRAMA}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" nombres "${cabeceras}")
if(NOT nombres)
  message(FATAL_ERROR "${PROGRAMA} no importa ninguna DLL: objdump no dio lo esperado")
endif()
set(ajenas "")
foreach(linea IN LISTS nombres)
  string(REGEX REPLACE "DLL Name: " "" dll "${linea}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" minuscula)
  string(REGEX REPLACE "\\.dll$" "" base "${minuscula}")
  if(NOT base IN_LIST de_windows)
    list(APPEND ajenas "${dll}")
  endif()
endforeach()
if(ajenas)
  message(FATAL_ERROR "${PROGRAMA} necesita DLLs que Windows no trae: ${ajenas}")
endif()
string(REGEX MATCH "Subsystem[ \t]+0*([0-9a-fA-F]+)" _ "${cabeceras}")
if(NOT CMAKE_MATCH_1 STREQUAL SUBSISTEMA)
  message(FATAL_ERROR "${PROGRAMA}: subsistema ${CMAKE_MATCH_1}, se esperaba ${SUBSISTEMA}")
endif()
message(STATUS "${PROGRAMA}: solo DLLs de Windows, subsistema ${SUBSISTEMA}")
