# SPDX-License-Identifier: Apache-2.0
# The fuzz targets of fuzz/. With -DTARNVALE_FUZZ=ON (clang++ only) each is a
# libFuzzer executable fuzz_<what> under AddressSanitizer and
# UndefinedBehaviorSanitizer, with the daemon's code instrumented for
# coverage; tools/fuzz builds and runs them. In an ordinary build with the
# suites, each target is linked with a replay driver instead and runs its
# committed corpus once as a unit test, so that every input that ever found a
# fault stays a regression case for every compiler.
set(tarnvale_fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)

if(TARNVALE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TARNVALE_FUZZ needs clang++: configure with -DCMAKE_CXX_COMPILER=clang++")
    endif()
    set(tarnvale_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
    target_compile_options(tarnvale_core PRIVATE -fsanitize=fuzzer-no-link ${tarnvale_fuzz_sanitizers})
    target_link_options(tarnvale_core INTERFACE ${tarnvale_fuzz_sanitizers})
elseif(NOT TARNVALE_TESTS)
    return()
endif()

# tarnvale_fuzz_target(<what> [sources...] [WRAP symbols...]): fuzz/fuzz_<what>.cpp
# with the shared support, further sources, and further symbols wrapped at
# link time besides syslog (and __syslog_chk, its name under _FORTIFY_SOURCE).
function(tarnvale_fuzz_target what)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "WRAP")
    set(sources ${tarnvale_fuzz_dir}/fuzz_${what}.cpp ${tarnvale_fuzz_dir}/FuzzSupport.cpp
        ${arg_UNPARSED_ARGUMENTS})
    if(TARNVALE_FUZZ)
        set(name fuzz_${what})
        add_executable(${name} ${sources})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${tarnvale_fuzz_sanitizers})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    else()
        set(name fuzz_${what}_replay)
        add_executable(${name} ${sources} ${tarnvale_fuzz_dir}/ReplayMain.cpp)
        add_test(NAME fuzz_corpus_${what} COMMAND ${name} ${tarnvale_fuzz_dir}/corpus/${what})
        set_tests_properties(fuzz_corpus_${what} PROPERTIES LABELS unit)
    endif()
    target_include_directories(${name} PRIVATE ${tarnvale_fuzz_dir})
    target_link_libraries(${name} PRIVATE tarnvale_core)
    foreach(symbol syslog __syslog_chk ${arg_WRAP})
        target_link_options(${name} PRIVATE -Wl,--wrap=${symbol})
    endforeach()
endfunction()

tarnvale_fuzz_target(cmdline $<TARGET_OBJECTS:tarnvale_entry_in_process>)
tarnvale_fuzz_target(ini $<TARGET_OBJECTS:tarnvale_entry_in_process> WRAP fputs)
tarnvale_fuzz_target(atanswer)
tarnvale_fuzz_target(sensor)
tarnvale_fuzz_target(record ${tarnvale_fuzz_dir}/ShellModel.cpp WRAP system)

if(TARNVALE_FUZZ)
    target_compile_options(tarnvale_entry_in_process PRIVATE
        -fsanitize=fuzzer-no-link ${tarnvale_fuzz_sanitizers})
endif()
