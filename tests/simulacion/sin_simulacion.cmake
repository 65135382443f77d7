# cmake -DNM=nm -DAGENTE=rivivu-quibel -DSIMULADO=rivivu-quibel-simulado
#       [-DMODULO=rivivu-quibel-bandeja.so -DMODULO_PRUEBA=<the tests' build of it>] -P sin_simulacion.cmake
# Fails when the agent defines a symbol of the virtual clock or of the simulated bus, or when the
# development agent lacks one of them; and when the tray module holds the report channel's mark
# ("rq-informe"), or the tests' build of it does not.
set(reloj "rq::RelojVirtual::")
set(bus "rq::simulado::Bus::")

function(simbolos programa salida)
  execute_process(COMMAND "${NM}" -C --defined-only "${programa}"
    OUTPUT_VARIABLE texto RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${programa}: ${err}")
  endif()
  set(${salida} "${texto}" PARENT_SCOPE)
endfunction()

simbolos("${AGENTE}" agente)
simbolos("${SIMULADO}" simulado)
foreach(marca IN ITEMS "${reloj}" "${bus}")
  string(FIND "${agente}" "${marca}" en_agente)
  if(NOT en_agente EQUAL -1)
    message(FATAL_ERROR "${AGENTE} lleva ${marca}: el agente enlaza la maquinaria de pruebas")
  endif()
  string(FIND "${simulado}" "${marca}" en_simulado)
  if(en_simulado EQUAL -1)
    message(FATAL_ERROR "${SIMULADO} no lleva ${marca}: la comprobación ya no mira lo que debe")
  endif()
endforeach()
message(STATUS "rivivu-quibel sin reloj virtual ni bus simulado")

if(DEFINED MODULO)
  file(STRINGS "${MODULO}" en_modulo REGEX "rq-informe")
  if(en_modulo)
    message(FATAL_ERROR "${MODULO} lleva el canal de informes de las pruebas")
  endif()
  file(STRINGS "${MODULO_PRUEBA}" en_prueba REGEX "rq-informe")
  if(NOT en_prueba)
    message(FATAL_ERROR "${MODULO_PRUEBA} no lleva rq-informe: la comprobación ya no mira lo que debe")
  endif()
  message(STATUS "el módulo de la bandeja sin canal de informes")
endif()
