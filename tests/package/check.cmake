# Installs the build tree into a scratch prefix, then builds the consumer project against it and runs
# its programs: the README's example must print what the README shows.
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/readme_block.cmake)
get_filename_component(project_dir "${SOURCE_DIR}/../.." ABSOLUTE)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/run")
set(prefix "${WORK_DIR}/prefix")
# Runs a command in the scratch folder, which holds no kernels; its standard output goes to last_output.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK_DIR}/run"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(path bin/fashion include/nncore/main.hpp include/nncore/output_status.hpp
        include/nncore/math/tensor/cpu/math.hpp share/nncore/kernels/matrix.cl lib/cmake/nncore/nncoreConfig.cmake)
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
if(EXISTS "${prefix}/bin/nn")
  message(FATAL_ERROR "installed: bin/nn")
endif()

# The consumer is built as the installed tree was: its compiler, and the sanitizers when they are on
# (the static OpenCL runtime then calls into their run-time libraries).
file(STRINGS "${BUILD_DIR}/CMakeCache.txt" compiler REGEX "^CMAKE_CXX_COMPILER:")
string(REGEX REPLACE "^[^=]*=" "" compiler "${compiler}")
file(STRINGS "${BUILD_DIR}/CMakeCache.txt" sanitize REGEX "^NNCORE_SANITIZE:")
set(consumer_flags -DCMAKE_CXX_COMPILER=${compiler})
if(sanitize MATCHES "=ON$")
  list(APPEND consumer_flags "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all"
       "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -DCMAKE_PREFIX_PATH=${prefix}
    -DNNCORE_EXAMPLES=${project_dir}/examples ${consumer_flags})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
if(NOT last_output STREQUAL "11\n")
  message(FATAL_ERROR "consumer printed '${last_output}'")
endif()
# The fixed arithmetic travels with the target.
file(READ "${WORK_DIR}/build/compile_commands.json" commands)
if(NOT commands MATCHES "-ffp-contract=off")
  message(FATAL_ERROR "the consumer is not compiled with -ffp-contract=off")
endif()

run("${WORK_DIR}/build/readme")
nncore_readme_block("${project_dir}/README.md" text 0 shown)
if(NOT last_output STREQUAL shown)
  message(FATAL_ERROR "the README's example printed\n${last_output}\nwhere the README shows\n${shown}")
endif()
run("${WORK_DIR}/build/xor")

if(EXISTS "${WORK_DIR}/build/consumer_opencl")
  run("${WORK_DIR}/build/consumer_opencl")
  # The device report, then the installed kernel file as the last line.
  set(loaded "\nLoaded program: ${prefix}/share/nncore/kernels/matrix.cl\n")
  string(FIND "${last_output}" "${loaded}" at REVERSE)
  string(LENGTH "${last_output}" total)
  string(LENGTH "${loaded}" tail)
  math(EXPR expected "${total} - ${tail}")
  if(at EQUAL -1 OR NOT at EQUAL expected)
    message(FATAL_ERROR "consumer_opencl printed '${last_output}'")
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "package consumer: ok")
