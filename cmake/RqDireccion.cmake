# The rule of direction, checked when CMake configures: the HTTP service knows the reader and the
# reading, never the USB layer. Two ways it could be broken, each a configure error:
#   - a library the service compiles against (its link line and, through them, what those
#     libraries pass on to their users) is the meter's or its libusb backend;
#   - a source of the service includes a meter header other than the reading's.
# The reading lives in rq_lectura with an include folder of its own, so the compiler refuses
# meter/usb.h in the service too; this check says why, before any build.

# Every target whose headers `destino` sees: its own link line, then what each of those passes
# on to its users (INTERFACE_LINK_LIBRARIES), recursively. Link-only entries carry no headers.
function(rq_vistos destino salida)
  set(vistos "")
  get_target_property(pendientes ${destino} LINK_LIBRARIES)
  if(NOT pendientes)
    set(pendientes "")
  endif()
  while(pendientes)
    list(POP_FRONT pendientes t)
    if(t MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET "${t}" OR t IN_LIST vistos)
      continue()
    endif()
    list(APPEND vistos "${t}")
    get_target_property(siguientes ${t} INTERFACE_LINK_LIBRARIES)
    if(siguientes)
      list(APPEND pendientes ${siguientes})
    endif()
  endwhile()
  set(${salida} "${vistos}" PARENT_SCOPE)
endfunction()

# Fails the configure when `destino` sees one of the targets `prohibidos`, or when one of the
# files under `carpeta` includes a header of `prefijo` other than `permitidos`.
function(rq_comprobar_direccion)
  cmake_parse_arguments(D "" "CARPETA;PREFIJO" "DESTINOS;PROHIBIDOS;PERMITIDOS" ${ARGN})
  foreach(destino IN LISTS D_DESTINOS)
    if(NOT TARGET ${destino})
      continue()
    endif()
    rq_vistos(${destino} vistos)
    foreach(p IN LISTS D_PROHIBIDOS)
      if(p IN_LIST vistos)
        message(FATAL_ERROR "Dirección: ${destino} ve ${p} (sus cabeceras quedan a su alcance). "
                            "El servicio HTTP conoce el lector y la lectura (rq_lectura), nunca la capa USB.")
      endif()
    endforeach()
  endforeach()
  file(GLOB_RECURSE fuentes "${D_CARPETA}/*.cpp" "${D_CARPETA}/*.h")
  foreach(f IN LISTS fuentes)
    file(STRINGS "${f}" lineas REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]${D_PREFIJO}/")
    foreach(linea IN LISTS lineas)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" cabecera "${linea}")
      if(NOT cabecera IN_LIST D_PERMITIDOS)
        file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${f}")
        message(FATAL_ERROR "Dirección: ${rel} incluye ${cabecera}. "
                            "Del medidor, el servicio HTTP solo conoce ${D_PERMITIDOS}.")
      endif()
    endforeach()
  endforeach()
endfunction()
