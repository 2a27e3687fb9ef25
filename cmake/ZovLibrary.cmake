# zov_library(<name> DIRS <dir>... [RECURSE] [EXCLUDE <regex>] [DEPS <target>...])
# One static library per subsystem, built from every source file in its
# folders, so adding a file needs no build edit.
function(zov_library name)
  cmake_parse_arguments(ARG "RECURSE" "EXCLUDE" "DIRS;DEPS;INCLUDES" ${ARGN})
  set(sources "")
  foreach(dir ${ARG_DIRS})
    if(ARG_RECURSE)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.S)
    else()
      file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.S)
    endif()
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDES})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zov_test(<name> SOURCES <file>... DEPS <target>... [LABELS <label>...] [SERIAL]
#          [COST <seconds>])
# A GoogleTest program registered with CTest, one per test folder; each runs
# with a home folder of its own (tests/support/test_home.cpp, compiled once as
# zov_test_home). SERIAL: its tests run alone. Its sources compile in batches,
# but those named in ZOV_TEST_UNITY_SKIP (tests/CMakeLists.txt) compile alone.
# COST: about how long each of its tests takes.
function(zov_test name)
  cmake_parse_arguments(ARG "SERIAL" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  foreach(source ${ARG_SOURCES})
    get_filename_component(path ${source} ABSOLUTE)
    if(path IN_LIST ZOV_TEST_UNITY_SKIP)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zov_test_home GTest::gtest GTest::gtest_main
    GTest::gmock)
  set(serial "")
  if("ui" IN_LIST ARG_LABELS OR ARG_SERIAL)
    # An ImGui window follows the keyboard focus, which a window of a test running
    # beside it on the same X server would take away in the middle of a click;
    # a SERIAL test measures time that tests beside it would stretch.
    set(serial RUN_SERIAL TRUE)
  endif()
  set(cost "")
  if(ARG_COST)
    # A fresh tree has no timings of its own: long tests start first, so that
    # none of them is left running alone at the end.
    set(cost COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" ${serial} ${cost})
endfunction()
