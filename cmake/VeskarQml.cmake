# QML modules of the desktop application: one static module per folder, its Qt Quick tests and
# its C++ tests. Consumers link veskar_<name>plugin and import it with
# Q_IMPORT_QML_PLUGIN(<Uri_with_underscores>Plugin); the module lives under qrc:/qt/qml.

# veskar_qml_module(<name> URI <uri> [LIBS ...] [TEST_LIBS ...]) in its own folder: the module
# veskar_<name> from the folder's *.cpp/*.h and *.qml, with the files under icons/, l10n/ and
# images/ as resources. *_test.cpp become veskar_<name>_tests (label unit); every
# tests/tst_*.qml is one Qt Quick Test case of veskar_<name>_quick_tests (label ui, offscreen).
function(veskar_qml_module name)
  cmake_parse_arguments(ARG "" "URI" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB qml RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.qml)
  set(resources "")
  foreach(dir IN ITEMS icons l10n images)
    file(GLOB_RECURSE found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
    list(APPEND resources ${found})
  endforeach()

  string(REPLACE "." "/" module_path ${ARG_URI})
  qt_add_library(veskar_${name} STATIC)
  qt_add_qml_module(veskar_${name}
    URI ${ARG_URI}
    VERSION 1.0
    OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/qml/${module_path}
    RESOURCE_PREFIX /qt/qml
    SOURCES ${sources}
    QML_FILES ${qml}
    RESOURCES ${resources})
  target_include_directories(veskar_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(veskar_${name} PRIVATE ${VESKAR_WARNINGS})
  target_compile_definitions(veskar_${name} PUBLIC QT_NO_KEYWORDS)
  target_link_libraries(veskar_${name} PUBLIC ${ARG_LIBS} Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick
    Qt6::QuickControls2 Qt6::Svg)
  veskar_precompile(veskar_${name} QML)
  # QML compiled to bytecode only: Qt 6.4's C++ output for bindings orders its locals differently
  # on every run, so no compiler cache could ever reuse it, and it was a tenth of the build.
  set_target_properties(veskar_${name} PROPERTIES QT_QMLCACHEGEN_ARGUMENTS --only-bytecode)

  veskar_tests(${name} LIBS veskar_${name}plugin veskar_${name} ${ARG_TEST_LIBS})
  if(TARGET veskar_${name}_tests)
    # Tests that read the QML sources of every module.
    target_compile_definitions(veskar_${name}_tests PRIVATE
      VESKAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()

  file(GLOB quick_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tst_*.qml)
  file(GLOB quick_main CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(quick_tests AND quick_main)
    set(runner veskar_${name}_quick_tests)
    add_executable(${runner} ${quick_main})
    target_compile_options(${runner} PRIVATE ${VESKAR_WARNINGS})
    target_compile_definitions(${runner} PRIVATE
      QUICK_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${runner} PRIVATE veskar_${name}plugin veskar_${name} ${ARG_TEST_LIBS}
      veskar_ui_testing Qt6::QuickTest)
    veskar_test_code(${runner})
    foreach(test IN LISTS quick_tests)
      get_filename_component(case ${test} NAME_WE)
      add_test(NAME ${name}.${case} COMMAND ${runner} -input ${test})
      set_tests_properties(${name}.${case} PROPERTIES LABELS ui
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software")
    endforeach()
  endif()
endfunction()
