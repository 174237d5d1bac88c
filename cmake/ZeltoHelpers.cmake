# zelto_embed(<target> <file> <symbol>): compiles <file>'s bytes into <target>
# as `extern const unsigned char <symbol>[]` and `<symbol>_size`, with the files
# its include lines name spliced in (see embed.cmake); editing one redoes it.
function(zelto_embed target file symbol)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT=${out} -DSYMBOL=${symbol} -DDEPFILE=${out}.d
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS "${abs}" ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPFILE "${out}.d"
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE "${out}")
endfunction()

# zelto_test_dir(<dir> [LIBS...] [ASAN_OPTIONS <options>]): one test executable per directory
# of tests/, every TEST registered with CTest as its own process, labelled with the program's
# name. ASAN_OPTIONS are added to the sanitizer options its tests run with (":name=value...").
function(zelto_test_dir dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ASAN_OPTIONS" "")
  file(GLOB srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  set(exe "test_${dir}")
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE zelto_test_support ${arg_UNPARSED_ARGUMENTS} GTest::gmock_main)
  set_property(GLOBAL APPEND PROPERTY ZELTO_TEST_PROGRAMS ${exe})
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${exe})
  # The environment is set once the tests are known: a list given to the discovery keeps only
  # its first element. What is added to ASAN_OPTIONS reaches the programs a test starts too.
  set(environment "ZELTO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELTO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(script "set_tests_properties(\${${exe}_TESTS} PROPERTIES ENVIRONMENT [==[${environment}]==]")
  if(arg_ASAN_OPTIONS)
    string(APPEND script " ENVIRONMENT_MODIFICATION [==[ASAN_OPTIONS=string_append:${arg_ASAN_OPTIONS}]==]")
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_environment.cmake")
  file(WRITE "${file}" "if(DEFINED ${exe}_TESTS)\n  ${script})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
