# Build helpers shared by every folder: one library, one unit-test and one netns-test
# executable per folder, and libFuzzer targets.
include(GoogleTest)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

set(VESKAR_WARNINGS -Wall -Wextra -Wpedantic)
if(VESKAR_WERROR)
  list(APPEND VESKAR_WARNINGS -Werror)
endif()

if(VESKAR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VESKAR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VESKAR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VESKAR_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Sources of a folder that belong to its library: everything but tests, fuzz targets and tools.
function(_veskar_library_sources folder out)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$|/fuzz/|/tools/|/testing/|/main\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# veskar_library(<folder> [LIBS ...]) -> target veskar_<folder>
function(veskar_library folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  _veskar_library_sources(${folder} sources)
  add_library(veskar_${folder} STATIC ${sources})
  target_include_directories(veskar_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(veskar_${folder} PRIVATE ${VESKAR_WARNINGS})
  target_link_libraries(veskar_${folder} PUBLIC ${ARG_LIBS} Threads::Threads)
endfunction()

# veskar_tests(<folder> [LIBS ...]) -> veskar_<folder>_tests (label unit) from *_test.cpp and
# veskar_<folder>_netns_tests (label netns) from *_netns_test.cpp.
function(veskar_tests folder)
  if(VESKAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(unit ${tests})
  set(netns ${tests})
  list(FILTER unit EXCLUDE REGEX "_netns_test\\.cpp$")
  list(FILTER netns INCLUDE REGEX "_netns_test\\.cpp$")
  foreach(kind IN ITEMS unit netns)
    if(NOT ${kind})
      continue()
    endif()
    if(kind STREQUAL "unit")
      set(name veskar_${folder}_tests)
    else()
      set(name veskar_${folder}_netns_tests)
    endif()
    add_executable(${name} ${${kind}})
    target_compile_options(${name} PRIVATE ${VESKAR_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}
      PROPERTIES LABELS ${kind}
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE PRE_TEST)
  endforeach()
endfunction()

# veskar_fuzz(<name> <source> [LIBS ...]) -> fuzz_<name>, only with VESKAR_FUZZ.
function(veskar_fuzz name source)
  if(NOT VESKAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(veskar_fuzzers fuzz_${name})
endfunction()
