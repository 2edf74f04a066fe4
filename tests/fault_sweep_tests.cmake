# Writes the fault sweep's tests for CTest, one for each scenario the built sweep
# names: cmake -D SWEEP=<fault_sweep> -D OUT=<file> -P fault_sweep_tests.cmake
execute_process(COMMAND ${SWEEP} --list OUTPUT_VARIABLE names RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SWEEP} --list failed (${status})")
endif()
string(REGEX REPLACE "\n$" "" names "${names}")
string(REPLACE "\n" ";" names "${names}")
set(tests "")
foreach(name IN LISTS names)
  # The sweep runs as many processes at once as there are cores; a scenario takes
  # seconds, a few hundred runs at the most.
  string(APPEND tests "add_test([==[FaultSweep.${name}]==] [==[${SWEEP}]==] [==[${name}]==])\n"
                      "set_tests_properties([==[FaultSweep.${name}]==] PROPERTIES TIMEOUT 600)\n")
endforeach()
file(WRITE ${OUT} "${tests}")
