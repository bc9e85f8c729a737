# Shared build rules for every module.
set(TESSARUNE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# g++ 12, optimising, takes the std::string concatenations it inlines for
# overlapping copies, a known false alarm of that release: the set-up's
# Release build would print one for each such line.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TESSARUNE_WARNINGS -Wno-restrict)
endif()

# tessarune_library(<name> SOURCES ... [DEPS ...])
function(tessarune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TESSARUNE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# tessarune_quick_start_program(<target>): for a client program that runs
# for a few milliseconds per call (trune, the service test client). Most of
# its start was the dynamic loader's: mapping and relocating the C++ runtime
# and the formatting library. Both are linked in, and libraries the program
# never calls are not loaded. No shared library it loads may itself need the
# C++ runtime, or the process would hold two copies of it
# (cli/tests/program-libraries-test.sh checks this).
function(tessarune_quick_start_program target)
  if(TESSARUNE_FUZZ)
    return()  # sanitizer runtimes bring their own allocator hooks; start-up speed is no concern there
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:tr_format_in_program>)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--as-needed)
  set_target_properties(${target} PROPERTIES TESSARUNE_STATIC_C_LIBRARIES ON)
endfunction()

# tessarune_offer_static_archive(<imported target> <name>): a program marked
# by tessarune_quick_start_program links lib<name>.a instead of the shared
# library where the system has the archive (a self-contained C library: its
# pkg-config file names nothing more to link); every other target, and every
# program where the archive is missing, links the shared library as before.
function(tessarune_offer_static_archive imported name)
  get_target_property(shared ${imported} INTERFACE_LINK_LIBRARIES)
  list(LENGTH shared count)
  if(NOT count EQUAL 1)
    return()  # more than the library itself: not self-contained
  endif()
  get_filename_component(dir ${shared} DIRECTORY)
  find_library(TESSARUNE_STATIC_${name} NAMES lib${name}.a HINTS ${dir} NO_CACHE)
  if(TESSARUNE_STATIC_${name})
    set_target_properties(${imported} PROPERTIES INTERFACE_LINK_LIBRARIES
      "$<IF:$<BOOL:$<TARGET_PROPERTY:TESSARUNE_STATIC_C_LIBRARIES>>,${TESSARUNE_STATIC_${name}},${shared}>")
  endif()
endfunction()

# tessarune_test(<name> SOURCES ... [DEPS ...]): one GoogleTest executable,
# each test case registered with CTest on its own.
function(tessarune_test name)
  if(NOT TESSARUNE_BUILD_TESTS)
    return()
  endif()
  # EXCLUDE: suites left to a run of their own (screenshots under Xvfb), so
  # the discovered cases never report them as skipped.
  cmake_parse_arguments(ARG "" "TIMEOUT;EXCLUDE" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSARUNE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tessarune_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  tessarune_use_build_tree_programs(${name})
  set(props TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "TESSARUNE_BUILD_DIR=${PROJECT_BINARY_DIR};TESSARUNE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  set(filter)
  if(ARG_EXCLUDE)
    set(filter TEST_FILTER "-${ARG_EXCLUDE}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${props})
endfunction()

# A test or benchmark program runs the programs of its own build, and aborts
# rather than run one of the default installation.
function(tessarune_use_build_tree_programs target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:tessarune_build_tree_programs>)
  target_link_libraries(${target} PRIVATE tr_core)
endfunction()

# Every executable target defined in `dir` and the folders below it.
function(tessarune_executables_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tessarune_executables_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt.
function(tessarune_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
