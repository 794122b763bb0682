# -DSERVERHUB_FUZZ=ON (clang only): every target gets libFuzzer's coverage hooks and the address
# and undefined-behaviour sanitizers, so that the fuzz targets see coverage of the libraries
# under test. Each fuzz target adds libFuzzer's main with SERVERHUB_FUZZER_MAIN at link.
if(NOT SERVERHUB_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "SERVERHUB_FUZZ needs clang: add -DCMAKE_CXX_COMPILER=clang++")
endif()
if(SERVERHUB_ASAN OR SERVERHUB_TSAN)
  message(FATAL_ERROR "SERVERHUB_FUZZ brings its own sanitizers: leave SERVERHUB_ASAN and SERVERHUB_TSAN off")
endif()

set(SERVERHUB_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(-fsanitize=fuzzer-no-link ${SERVERHUB_FUZZ_SANITIZERS})
add_link_options(-fsanitize=fuzzer-no-link ${SERVERHUB_FUZZ_SANITIZERS})
set(SERVERHUB_FUZZER_MAIN -fsanitize=fuzzer)
