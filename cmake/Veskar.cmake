# Build helpers shared by every folder: one library, one unit-test and one netns-test
# executable per folder, and libFuzzer targets.
include(GoogleTest)

# Every compile goes through ccache when it is installed. The cache lives outside the clone
# (VESKAR_CCACHE_DIR, else ~/.cache/veskar-ccache) so that a later fresh checkout on this machine
# finds it; paths are taken relative to the source folder, so clones in other places share it.
option(VESKAR_CCACHE "Compile through ccache when it is installed" ON)
find_program(VESKAR_CCACHE_PROGRAM ccache)
if(VESKAR_CCACHE AND VESKAR_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(DEFINED ENV{VESKAR_CCACHE_DIR})
    set(VESKAR_CCACHE_DIR "$ENV{VESKAR_CCACHE_DIR}")
  else()
    set(VESKAR_CCACHE_DIR "$ENV{HOME}/.cache/veskar-ccache")
  endif()
  # hash_dir off: the compile folder differs between clones; precompiled headers need the
  # pch_defines and time_macros sloppiness to be cached at all.
  set(launcher env CCACHE_DIR=${VESKAR_CCACHE_DIR} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
    CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${VESKAR_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
# __FILE__ names a source relative to the clone: a unity batch that expands it (every test's
# assertions, the journal's CODE_FILE) then compiles the same in every clone, and the cache finds it.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# Unity builds: each target's sources compile in batches, so the headers they share (Asio, Qt,
# GoogleTest, the standard library) are parsed once per batch instead of once per source. On a
# cold cache that is most of a build's CPU. A file that cannot share a batch (a name of its own in
# an anonymous namespace that another file also uses, say) is renamed, or left out with
# SKIP_UNITY_BUILD_INCLUSION.
option(VESKAR_UNITY "Compile each target's sources in batches (unity build)" ON)
set(VESKAR_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")
if(VESKAR_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VESKAR_UNITY_BATCH})
endif()
# Targets of one source (programs, fuzz targets) compile it directly: a batch of one saves nothing
# and would hide the source's path from the compiler cache's direct lookup in another clone.
# Called once at the end of the top-level CMakeLists.txt.
function(veskar_unity_single_sources_off dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx|c)$")
    list(LENGTH sources count)
    if(count LESS 2)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    veskar_unity_single_sources_off(${subdir})
  endforeach()
endfunction()

# veskar_no_unity(<source>...): sources of the current folder that compile alone.
function(veskar_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# -pthread for every compile: some pkg-config flags carry it (it defines _REENTRANT), and a
# precompiled header is only used under the same definitions.
add_compile_options(-pthread)
find_package(GTest REQUIRED)

# mold links the large test programs with their debug information in a fraction of ld's time.
find_program(VESKAR_MOLD mold)
if(VESKAR_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

set(VESKAR_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
  list(APPEND VESKAR_WARNINGS -Wno-mismatched-new-delete)
endif()
if(VESKAR_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC leaves this out for types of the file it compiles, but in a unity batch every source is an
  # included one: a class defined in a .cpp with a member of that file's anonymous-namespace type
  # would be reported.
  list(APPEND VESKAR_WARNINGS -Wno-subobject-linkage)
endif()
if(VESKAR_WERROR)
  list(APPEND VESKAR_WARNINGS -Werror)
endif()

# Asio 1.22 looks for clang's pre-standard coroutine macros and so leaves out co_await under
# clang 14 with libstdc++'s <coroutine>; both are there in C++20.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

# Asio recycles coroutine frames and operation state through small per-thread caches; the
# datapath keeps a few of them alive at once when it waits, so give the caches room to avoid a
# malloc per wait. Defined for every target: it changes the layout of an Asio type.
add_compile_definitions(ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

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
  # clang 14's function sanitizer cannot emit the prologue of a coroutine ("Cannot represent a
  # difference across sections").
  add_compile_options(-fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
endif()

# Precompiled headers: what nearly every source of a kind includes, parsed once instead of once
# per source. Each kind (Asio, Qt, QML; library or test code) has one header, built by a target of
# its own and reused by every target of that kind with several sources. Off by default: with GCC
# 12 a header of this size (90-200 MB) costs about as much to load as it saves in parsing, a small
# source compiles slower with it, and ccache must hash it for every compile, which slows a warm
# build. Worth trying again with another compiler.
option(VESKAR_PCH "Precompile the common headers of multi-source targets" OFF)
set(VESKAR_PCH_STD <algorithm> <array> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>)
set(VESKAR_PCH_ASIO <asio.hpp>)
set(VESKAR_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
set(VESKAR_PCH_QT <QObject> <QString> <QStringList> <QVariant> <QByteArray> <QUrl> <QPointer>
  <QTimer> <QCoreApplication>)
# What the QML compiler's generated sources include besides.
set(VESKAR_PCH_QML <QtQml/qqmlengine.h> <QtQml/qqmlregistration.h> <QtQml/qqmlprivate.h>
  <QtQml/qjsengine.h> <QtQml/qqmlcomponent.h> <QtQml/qqmlcontext.h>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 forgets that the standard library's headers were system headers when they come from a
  # precompiled header, and then reports its known false positives inside std::string and
  # std::vector (copies "out of bounds" of a small-string buffer) as if they were ours.
  set(VESKAR_PCH_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
    -Wno-restrict)
endif()

# veskar_precompile(<target> [ASIO] [TEST] [QT] [QML])
function(veskar_precompile target)
  cmake_parse_arguments(ARG "ASIO;TEST;QT;QML" "" "" ${ARGN})
  if(NOT VESKAR_PCH)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS 3)
    return()  # the header costs more than it saves
  endif()
  set(pool std)
  set(headers ${VESKAR_PCH_STD})
  set(libs Threads::Threads)
  if(ARG_ASIO)
    set(pool asio)
    list(APPEND headers ${VESKAR_PCH_ASIO})
  elseif(ARG_QML)
    set(pool qml)
    list(APPEND headers ${VESKAR_PCH_QT} ${VESKAR_PCH_QML})
    list(APPEND libs Qt6::Core Qt6::Qml)
  elseif(ARG_QT)
    set(pool qt)
    list(APPEND headers ${VESKAR_PCH_QT})
    list(APPEND libs Qt6::Core)
  endif()
  if(ARG_TEST)
    string(APPEND pool _test)
    list(APPEND headers ${VESKAR_PCH_TEST})
    list(APPEND libs GTest::gtest GTest::gmock)
  endif()
  set(pool_target veskar_pch_${pool})
  if(NOT TARGET ${pool_target})
    # Built with the options of the targets that reuse it: the compiler refuses a header made
    # under other code-generation options.
    add_library(${pool_target} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_pool.cpp)
    target_compile_options(${pool_target} PRIVATE ${VESKAR_WARNINGS} ${VESKAR_PCH_OPTIONS})
    target_link_libraries(${pool_target} PRIVATE ${libs})
    if(ARG_QT OR ARG_QML)
      target_compile_definitions(${pool_target} PRIVATE QT_NO_KEYWORDS)
    endif()
    if(ARG_TEST)
      veskar_test_code(${pool_target})
    endif()
    target_precompile_headers(${pool_target} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pool_target})
  target_compile_options(${target} PRIVATE ${VESKAR_PCH_OPTIONS})
endfunction()

# Test code is built for a quick build, not a quick run: what the tests exercise and the
# benchmarks measure lives in the libraries, which keep the build type's optimisation.
function(veskar_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()

# Folders whose code is built on Asio.
set(VESKAR_ASIO_FOLDERS core transport extension lab bench)
# Folders of app/ without Qt (the updates' privileged install step).
set(VESKAR_PLAIN_FOLDERS app/update_step)

# Sources of a folder that belong to its library: everything but tests, fuzz targets and tools.
function(_veskar_library_sources folder out)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$|/fuzz/|/tools/|/testing/|/main\\.cpp$")
  _veskar_exclude_own_builds(all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# A subfolder with its own CMakeLists.txt (a QML module, say) builds itself: its files stay out
# of the parent folder's library and tests.
function(_veskar_exclude_own_builds var)
  file(GLOB_RECURSE own LIST_DIRECTORIES false CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(kept ${${var}})
  foreach(file IN LISTS own)
    get_filename_component(dir ${file} DIRECTORY)
    list(FILTER kept EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# veskar_library(<folder> [LIBS ...]) -> target veskar_<folder>
function(veskar_library folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  _veskar_library_sources(${folder} sources)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(NOT sources)
    return()  # folder has no library code yet
  endif()
  add_library(veskar_${folder} STATIC ${sources})
  target_include_directories(veskar_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(veskar_${folder} PRIVATE ${VESKAR_WARNINGS})
  target_link_libraries(veskar_${folder} PUBLIC ${ARG_LIBS} Threads::Threads)
  _veskar_pch_kind(kind)
  veskar_precompile(veskar_${folder} ${kind})
endfunction()

# The precompiled-header kind of the current folder's code: Asio's or Qt's, by where it lives.
function(_veskar_pch_kind out)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*$" "" top "${here}")
  set(kind "")
  if(here IN_LIST VESKAR_PLAIN_FOLDERS)
    set(kind "")
  elseif(top IN_LIST VESKAR_ASIO_FOLDERS)
    set(kind ASIO)
  elseif(top STREQUAL "app")
    set(kind QT)
  endif()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# veskar_tests(<folder> [LIBS ...]) -> veskar_<folder>_tests (label unit) from *_test.cpp and
# veskar_<folder>_netns_tests (label netns) from *_netns_test.cpp.
function(veskar_tests folder)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*$" "" top "${here}")
  if(VESKAR_FUZZ OR (VESKAR_TEST_ONLY AND NOT top IN_LIST VESKAR_TEST_ONLY))
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  _veskar_exclude_own_builds(tests)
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
    veskar_test_code(${name})
    _veskar_pch_kind(pch_kind)
    veskar_precompile(${name} TEST ${pch_kind})
    # NO_PRETTY_VALUES: a test's name leaves out its parameter's bytes (pointers, for most of
    # ours), so it is the same in every run and ctest keeps its timing.
    gtest_discover_tests(${name}
      PROPERTIES LABELS ${kind}
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE PRE_TEST
      NO_PRETTY_VALUES)
  endforeach()
  # Read after the lists of tests above (cmake/VeskarTestSchedule.cmake says why).
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${PROJECT_SOURCE_DIR}/cmake/VeskarTestSchedule.cmake)
endfunction()

# veskar_testing_library(<target> SOURCES ... LIBS ...): fakes and fixtures that tests link.
function(veskar_testing_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VESKAR_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  veskar_test_code(${target})
endfunction()

# veskar_fuzz(<name> <source> [LIBS ...]) -> fuzz_<name>, only with VESKAR_FUZZ.
function(veskar_fuzz name source)
  if(NOT VESKAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${source} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(veskar_fuzzers fuzz_${name})
endfunction()

# Keeps only the names in `libs` whose folders are built and hold code, so that a folder can name
# a library another folder has not grown yet (targets may be defined later in the configure).
function(veskar_existing out)
  set(result "")
  foreach(lib IN LISTS ARGN)
    if(NOT lib MATCHES "^veskar_")
      list(APPEND result ${lib})
      continue()
    endif()
    string(REGEX REPLACE "^veskar_" "" folder ${lib})
    if(folder STREQUAL "testing")
      set(folder "platform/testing")
    endif()
    string(REGEX REPLACE "_testing$" "/testing" folder ${folder})
    string(REGEX REPLACE "/.*$" "" top ${folder})
    if(VESKAR_ONLY AND NOT top IN_LIST VESKAR_ONLY)
      continue()
    endif()
    if(VESKAR_FUZZ AND folder MATCHES "/testing$")
      continue()
    endif()
    file(GLOB_RECURSE code CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    list(FILTER code EXCLUDE REGEX "_test\\.cpp$|/fuzz/|/tools/|/main\\.cpp$")
    if(NOT folder MATCHES "/testing$")
      list(FILTER code EXCLUDE REGEX "/testing/")
    endif()
    if(code)
      list(APPEND result ${lib})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Programs: every <folder>/<tool>/main.cpp becomes an executable named <prefix><tool>.
function(veskar_programs folder prefix)
  if(VESKAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB mains CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/main.cpp)
  _veskar_exclude_own_builds(mains)
  foreach(main IN LISTS mains)
    get_filename_component(dir ${main} DIRECTORY)
    get_filename_component(tool ${dir} NAME)
    add_executable(${prefix}${tool} ${main})
    target_compile_options(${prefix}${tool} PRIVATE ${VESKAR_WARNINGS})
    target_link_libraries(${prefix}${tool} PRIVATE ${ARG_LIBS})
  endforeach()
endfunction()
