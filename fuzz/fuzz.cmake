# libFuzzer targets, one per parser of outside input (KELOD_FUZZ=ON, clang++;
# the "fuzz" preset). scripts/fuzz.sh builds and runs them; each target's seed
# inputs lie in fuzz/corpus/<target>/.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KELOD_FUZZ needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
endif()
find_package(nlohmann_json 3 REQUIRED)
enable_testing()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/artifacts)

set(KELOD_FUZZERS command_line ip_output json log_line log_view plugin_conf
                  plugin_info proc_stat routes strings)
add_custom_target(fuzzers)
foreach(name ${KELOD_FUZZERS})
  add_executable(${name}_fuzzer ${CMAKE_SOURCE_DIR}/fuzz/${name}_fuzzer.cc)
  target_include_directories(${name}_fuzzer PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_fuzzer PRIVATE kelodlib
                                               nlohmann_json::nlohmann_json)
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name}_fuzzer)
  # Every seed once, no fuzzing: the seeds still pass their checks.
  add_test(NAME fuzz_${name}_seeds
           COMMAND ${name}_fuzzer -runs=0 -artifact_prefix=artifacts/${name}-
                   ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_${name}_seeds PROPERTIES TIMEOUT 60 LABELS fuzz)
endforeach()
