include(GoogleTest)

# The threaded engines' tests also run in a ThreadSanitizer build; this target builds just them.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# Given to every test (also the benchmarks): LeakSanitizer's suppressions reach the test and
# the programs it starts, however ctest runs.
set(KESTRUN_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan_gui.supp:print_suppressions=0")

# kestrun_add_gtests(LABEL <unit|e2e> LIBS <libs...> [TSAN] [GUI] [WEBKIT] [SOURCES <extra sources>]
#                    [OWN_PROGRAM <test names...>])
# One test program per folder: every *_test.cpp file of the calling folder, with gtest_main and
# LIBS, in the program t_<folder path with "_">, e.g. t_platform_win32 for tests/platform/win32
# (each test still runs as a process of its own: gtest_discover_tests gives ctest one entry per
# test). OWN_PROGRAM names files (without ".cpp") that set process-wide state for all their tests
# at start-up; each becomes a program of its own, t_<folder>_<name>.
# WEBKIT: the tests embed WebKitGTK (label "webkit" beside "gui").
# TSAN: also part of the ThreadSanitizer run (ctest -L tsan).
# GUI: the tests need an X display (label "gui"): scripts/test runs them under Xvfb in the
# ASan+UBSan build, never under ThreadSanitizer; the other labels run without a display.
function(kestrun_add_gtests)
  cmake_parse_arguments(KT "TSAN;GUI;WEBKIT" "LABEL" "LIBS;SOURCES;OWN_PROGRAM" ${ARGN})
  if(KT_GUI)
    if(KT_TSAN)
      message(FATAL_ERROR "GUI tests stay out of the ThreadSanitizer run")
    endif()
    set(KT_LABEL gui)
  endif()
  if(NOT KT_LABEL)
    set(KT_LABEL unit)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  set(_labels ${KT_LABEL})
  if(KT_WEBKIT)
    list(APPEND _labels webkit)
  endif()
  if(KT_TSAN)
    list(APPEND _labels tsan)
  endif()
  set(_shared "")
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    if(_name IN_LIST KT_OWN_PROGRAM)
      _kestrun_test_program(t_${_prefix}_${_name} ${_src})
    else()
      list(APPEND _shared ${_src})
    endif()
  endforeach()
  if(_shared)
    _kestrun_test_program(t_${_prefix} ${_shared})
  endif()
endfunction()

# One test program of kestrun_add_gtests (reads its KT_* arguments and _labels).
function(_kestrun_test_program target)
  add_executable(${target} ${ARGN} ${KT_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  target_link_libraries(${target} PRIVATE ${KT_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${target} PRIVATE KESTRUN_TEST_BIN_DIR="${KESTRUN_BIN_DIR}"
                             KESTRUN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # The shared test helpers (tests/support), e.g. #include "wait_until.h".
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(KT_TSAN)
    add_dependencies(tsan_tests ${target})
  endif()
  # gtest_discover_tests flattens a list value into separate words (LABELS unit, then "tsan"
  # read as a property name), so several labels go as one word that `ctest -L` still matches
  # by regular expression: "unit_tsan" is selected by both -L unit and -L tsan.
  string(REPLACE ";" "_" _label_word "${_labels}")
  # GUI tests share one X screen (pointer, grabs, stacking): they run one at a time.
  set(_lock "")
  if(KT_GUI)
    set(_lock RESOURCE_LOCK x_display)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${_label_word}" TIMEOUT 300 ${_lock} ENVIRONMENT "${KESTRUN_TEST_ENVIRONMENT}")
endfunction()

# kestrun_add_library(<name> [SUBDIRS <dirs...>] [LIBS <libs...>] [INCLUDES <dirs...>])
# A static library of every *.cpp in the calling folder (and the given sub-folders).
function(kestrun_add_library name)
  cmake_parse_arguments(KL "" "" "SUBDIRS;LIBS;INCLUDES" ${ARGN})
  set(_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_d ${KL_SUBDIRS})
    list(APPEND _globs ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.cpp)
  endforeach()
  file(GLOB _srcs CONFIGURE_DEPENDS ${_globs})
  if(NOT _srcs)
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_empty} "// no sources yet\n")
    set(_srcs ${_empty})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${KL_INCLUDES})
  target_link_libraries(${name} PUBLIC ${KL_LIBS} Threads::Threads)
endfunction()

# Adds every sub-folder below the calling folder that has a CMakeLists.txt of its own
# (not nested in another one that is added), so new test and sim folders need no edit here.
function(kestrun_add_all_subdirs)
  file(GLOB_RECURSE _lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _lists)
  set(_added "")
  foreach(_l ${_lists})
    get_filename_component(_d ${_l} DIRECTORY)
    set(_nested FALSE)
    foreach(_a ${_added})
      string(FIND "${_d}/" "${_a}/" _pos)
      if(_pos EQUAL 0)
        set(_nested TRUE)
      endif()
    endforeach()
    if(NOT _nested)
      add_subdirectory(${_d})
      list(APPEND _added ${_d})
    endif()
  endforeach()
endfunction()

# kestrun_without_sanitizers(<target>)
# Builds the target without the build's sanitizers: programs and libraries that are preloaded
# into, or run with, programs that have none (an ASan runtime must be loaded first).
function(kestrun_without_sanitizers target)
  foreach(_prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(_opts ${target} ${_prop})
    if(_opts)
      list(FILTER _opts EXCLUDE REGEX "sanitize")
      set_target_properties(${target} PROPERTIES ${_prop} "${_opts}")
    endif()
  endforeach()
endfunction()
