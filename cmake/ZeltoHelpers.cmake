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

# zelto_test_dir(<dir> [LIBS...]): one test executable per directory of tests/,
# every TEST registered with CTest as its own process, labelled with the program's name.
function(zelto_test_dir dir)
  file(GLOB srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  set(exe "test_${dir}")
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE zelto_test_support ${ARGN} GTest::gmock_main)
  set_property(GLOBAL APPEND PROPERTY ZELTO_TEST_PROGRAMS ${exe})
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${exe}
               ENVIRONMENT "ZELTO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELTO_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
