# rq_recursos_win(TARGET): gives a Windows agent executable its resources (src/app/recursos_win.rc.in):
# the application icon and the four state symbols as .ico files made here from src/app/iconos/*.svg
# with ImageMagick, the manifest (per-monitor DPI, no elevation) and the version information.
# Included from more than one folder: the icons are made once, and what names them is global.
include_guard(GLOBAL)
find_program(RQ_CONVERT NAMES convert PATHS /usr/bin NO_DEFAULT_PATH)
find_program(RQ_CONVERT NAMES convert)
if(NOT RQ_CONVERT)
  message(FATAL_ERROR "Falta convert (ImageMagick) para hacer los íconos de Windows: bash scripts/setup.sh test")
endif()

set(rq_iconos_fuente "${PROJECT_SOURCE_DIR}/src/app/iconos")
set(rq_iconos_win "${PROJECT_BINARY_DIR}/iconos-win")
file(MAKE_DIRECTORY "${rq_iconos_win}")
# The sizes Windows asks for: the notification area at 100 % to 200 % scale (16 to 32 px), and
# for the application icon also Explorer's views (48, 256).
set(rq_tamanos_estado "16,20,24,32,40,48,64")
set(rq_tamanos_aplicacion "16,20,24,32,40,48,64,256")
set(rq_icos "")
foreach(par "gota|drop.fill|${rq_tamanos_estado}" "leyendo|arrow.triangle.2.circlepath|${rq_tamanos_estado}"
            "lista|checkmark.circle.fill|${rq_tamanos_estado}" "alerta|exclamationmark.triangle.fill|${rq_tamanos_estado}"
            "aplicacion|drop.fill|${rq_tamanos_aplicacion}")
  string(REPLACE "|" ";" partes "${par}")
  list(GET partes 0 nombre)
  list(GET partes 1 simbolo)
  list(GET partes 2 tamanos)
  set(ico "${rq_iconos_win}/${nombre}.ico")
  # Drawn at a density high enough for the largest size, on a transparent background.
  add_custom_command(OUTPUT "${ico}"
    COMMAND "${RQ_CONVERT}" -background none -density 1024 "${rq_iconos_fuente}/${simbolo}.svg"
            -define "icon:auto-resize=${tamanos}" "${ico}"
    DEPENDS "${rq_iconos_fuente}/${simbolo}.svg"
    COMMENT "Ícono de Windows ${nombre}.ico"
    VERBATIM)
  string(TOUPPER "${nombre}" mayus)
  set(RQ_ICO_${mayus} "${ico}" CACHE INTERNAL "")
  list(APPEND rq_icos "${ico}")
endforeach()
add_custom_target(rq_iconos_win DEPENDS ${rq_icos})
set(rq_icos "${rq_icos}" CACHE INTERNAL "")

function(rq_recursos_win destino)
  # Four numbers for the binary version fields.
  string(REGEX MATCHALL "[0-9]+" numeros "${PROJECT_VERSION}.0.0.0")
  list(SUBLIST numeros 0 4 numeros)
  list(JOIN numeros "," RQ_VERSION_COMAS)
  list(JOIN numeros "." RQ_VERSION_WIN)
  set(RQ_NOMBRE_EXE "$<TARGET_FILE_NAME:${destino}>")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/recursos-${destino}")
  set(RQ_MANIFIESTO "${dir}/${destino}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/src/app/rivivu-quibel.manifest.in" "${RQ_MANIFIESTO}" @ONLY)
  set(RQ_NOMBRE_EXE "${destino}.exe")
  configure_file("${PROJECT_SOURCE_DIR}/src/app/recursos_win.rc.in" "${dir}/recursos.rc" @ONLY)
  target_sources(${destino} PRIVATE "${dir}/recursos.rc")
  set_source_files_properties("${dir}/recursos.rc" PROPERTIES OBJECT_DEPENDS "${rq_icos};${RQ_MANIFIESTO}")
  target_include_directories(${destino} PRIVATE "${PROJECT_SOURCE_DIR}/src/app")
  add_dependencies(${destino} rq_iconos_win)
endfunction()
