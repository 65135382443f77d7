# rq_agente_aparte(PREFIX DIR FIXTURE [-DSETTING=VALUE...])
# The agent built once more for a test, in DIR, with the given settings on top of this build's
# compilers, build type, sanitizer and GUI choice: two tests, PREFIX_configurar and
# PREFIX_construir (only the agent's target, 8 jobs), the second setting up the fixture FIXTURE.
# The agent is then DIR/src/app/rivivu-quibel.
# Each such build costs a whole build of the agent: a test that only needs an agent with another
# version or page origin runs the one already built aside (RQ_APARTE_AGENTE, RQ_APARTE_VERSION,
# RQ_APARTE_PAGINA, fixture RQ_APARTE_FIXTURE: tests/CMakeLists.txt) instead.
function(rq_agente_aparte prefijo carpeta fixture)
  add_test(NAME ${prefijo}_configurar
    COMMAND ${CMAKE_COMMAND} -S "${PROJECT_SOURCE_DIR}" -B "${carpeta}" -G "${CMAKE_GENERATOR}"
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DRQ_SANITIZER=${RQ_SANITIZER} -DRQ_GUI=${RQ_GUI}
      -DRQ_TESTS=OFF -DRQ_BENCH=OFF -DRQ_FUZZ=OFF ${ARGN})
  add_test(NAME ${prefijo}_construir
    COMMAND ${CMAKE_COMMAND} --build "${carpeta}" --target rivivu-quibel --parallel 8)
  set_tests_properties(${prefijo}_configurar PROPERTIES
    LABELS integration FIXTURES_SETUP ${fixture}_configurado TIMEOUT 120)
  # It compiles with 8 jobs: ctest counts them, so that it runs beside nothing else under -j8.
  set_tests_properties(${prefijo}_construir PROPERTIES
    LABELS integration FIXTURES_REQUIRED ${fixture}_configurado FIXTURES_SETUP ${fixture}
    PROCESSORS 8 TIMEOUT 600)
endfunction()
