# test_headers: a program that only makes the test programs' precompiled
# header, with their options but none of their own macros (GCC takes a
# header only where every macro it was made with is defined alike).
function(tesmora_test_headers)
  if(TARGET test_headers)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/test_headers.cpp "int main() { return 0; }\n")
  add_executable(test_headers ${CMAKE_BINARY_DIR}/test_headers.cpp)
  target_link_libraries(test_headers PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(test_headers PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/testkit/TestHeaders.h>")
  if(TESMORA_SANITIZE)
    target_compile_options(test_headers PRIVATE -O0)
  endif()
endfunction()

# tesmora_add_tests(NAME dir [EXCLUDE regex] LIBS ... SOURCES ...): one
# GoogleTest program from every dir/*_test.cpp (but those EXCLUDE matches;
# no dir: none) and the SOURCES given, each test case registered with CTest.
function(tesmora_add_tests name dir)
  cmake_parse_arguments(T "" "EXCLUDE" "LIBS;SOURCES" ${ARGN})
  set(_srcs)
  if(dir)
    file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_fixture.cpp)
  endif()
  if(T_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${T_EXCLUDE}")
  endif()
  list(APPEND _srcs ${T_SOURCES})
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  # testmain: the program runs in an installation of its own (testkit/main).
  target_link_libraries(${name} PRIVATE ${T_LIBS} testmain GTest::gtest GTest::gmock Threads::Threads)
  # GoogleTest and the standard headers the tests use, parsed once for all
  # test programs (test_headers below makes the precompiled header).
  tesmora_test_headers()
  target_precompile_headers(${name} REUSE_FROM test_headers)
  # Under the sanitizers the tests' own code is compiled without optimisation:
  # the code under test keeps the build's level, and the build is much faster.
  if(TESMORA_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # Test programs export their symbols so that plug-ins they load can bind them.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  # Tests run through env (a list in ENVIRONMENT does not survive discovery).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;TESMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TESMORA_BUILD_DIR=${CMAKE_BINARY_DIR};TESMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
  # The whole program in one process, as CTest runs its cases (same settings
  # and folder): scripts/test-whole runs every file of whole-programs/.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/whole-programs/${name}
    CONTENT "cd '${CMAKE_CURRENT_BINARY_DIR}' && exec /usr/bin/env TESMORA_BUILD_DIR='${CMAKE_BINARY_DIR}' \
TESMORA_SOURCE_DIR='${CMAKE_SOURCE_DIR}' '$<TARGET_FILE:${name}>' \"$@\"\n")
endfunction()

# tesmora_sources(var dir): the .cpp files of one folder (not its subfolders).
function(tesmora_sources var dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${var} ${_srcs} PARENT_SCOPE)
endfunction()

# tesmora_library(name dir [STATIC|SHARED] LIBS ...): a library from the .cpp
# files of dir; an interface library while the folder holds headers only.
function(tesmora_library name dir kind)
  cmake_parse_arguments(L "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  tesmora_sources(_srcs ${dir})
  if(_srcs)
    add_library(${name} ${kind} ${_srcs})
    target_include_directories(${name} PUBLIC ${dir})
    target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()
