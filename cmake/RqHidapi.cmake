# hidapi, for the HID transport (src/meter/usb_hidapi.cpp), as the target rq_hidapi.
#   Linux    Debian's libhidapi-dev, its libusb backend (hidapi-libusb), in a build with RQ_HIDAPI
#            only: by default libusb reads the meter on Linux whatever its class.
#   macOS    hidapi's own backends (mac/hid.c on IOHIDManager, windows/hid.c on the HID class
#   Windows  driver), compiled from the upstream source of Debian's package, which
#            scripts/fuente-debian.sh unpacks (pinned, checksum checked) into RQ_FUENTE_HIDAPI.
#            Nothing is fetched here: a missing folder is a configure error that says what to run.
# Sets RQ_TRANSPORTE_HID to ON when the HID transport is built.
option(RQ_HIDAPI "Linux: leer un medidor de clase HID con hidapi (su backend de libusb) en vez de libusb" OFF)
set(RQ_FUENTE_HIDAPI "${PROJECT_SOURCE_DIR}/build/fuentes/hidapi-0.13.1" CACHE PATH
    "Fuente de hidapi desempacada por scripts/fuente-debian.sh hidapi (builds de macOS y Windows)")

set(RQ_TRANSPORTE_HID OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(RQ_HIDAPI)
    pkg_check_modules(HIDAPI IMPORTED_TARGET hidapi-libusb)
    if(NOT HIDAPI_FOUND)
      message(FATAL_ERROR "RQ_HIDAPI=ON necesita hidapi con su backend de libusb (pkg-config hidapi-libusb): "
                          "instalá el paquete de Debian libhidapi-dev (bash scripts/setup.sh build), "
                          "o configurá sin -DRQ_HIDAPI=ON.")
    endif()
    add_library(rq_hidapi INTERFACE)
    target_link_libraries(rq_hidapi INTERFACE PkgConfig::HIDAPI)
    set(RQ_TRANSPORTE_HID ON)
  endif()
elseif(APPLE OR WIN32)
  if(APPLE)
    set(rq_hid_c "${RQ_FUENTE_HIDAPI}/mac/hid.c")
  else()
    set(rq_hid_c "${RQ_FUENTE_HIDAPI}/windows/hid.c")
  endif()
  if(NOT EXISTS "${rq_hid_c}" OR NOT EXISTS "${RQ_FUENTE_HIDAPI}/hidapi/hidapi.h")
    message(FATAL_ERROR "Falta la fuente de hidapi en ${RQ_FUENTE_HIDAPI} (no está ${rq_hid_c}): "
                        "corré bash scripts/fuente-debian.sh hidapi, o pasá -DRQ_FUENTE_HIDAPI=<carpeta>.")
  endif()
  # Upstream's code, built as upstream builds it: none of our warnings apply.
  add_library(rq_hidapi STATIC "${rq_hid_c}")
  target_include_directories(rq_hidapi SYSTEM PUBLIC "${RQ_FUENTE_HIDAPI}/hidapi")
  if(APPLE)
    target_include_directories(rq_hidapi SYSTEM PUBLIC "${RQ_FUENTE_HIDAPI}/mac")
    target_link_libraries(rq_hidapi PRIVATE Threads::Threads
                          "-framework IOKit" "-framework CoreFoundation" "-framework AppKit")
  endif()
  # Windows: hid.dll and cfgmgr32.dll are loaded at run time by hid.c itself; nothing to link.
  # Its stand-ins for the Windows SDK's headers need the whole of windows.h (PROPERTYKEY), which
  # the build's WIN32_LEAN_AND_MEAN (cmake/RqWindows.cmake) leaves out.
  if(WIN32)
    target_compile_options(rq_hidapi PRIVATE -UWIN32_LEAN_AND_MEAN)
  endif()
  set(RQ_TRANSPORTE_HID ON)
else()
  message(FATAL_ERROR "Sistema sin transporte HID: ${CMAKE_SYSTEM_NAME}")
endif()
