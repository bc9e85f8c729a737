# Precompiled headers for the test build. Most targets compile a single
# unity batch, so each spent a third of its time or more parsing and
# instantiating the same standard, fmt, JSON, GoogleTest and Qt headers.
# Here a few donor targets compile those headers once, and every other
# target reuses the donor whose flags it shares.
#
# A target can only load a header compiled with flags it shares: the same
# position-independence (-fPIC against the compiler's default PIE) and no
# macro given another value. So a target's donor follows from how it is
# compiled: position-independent or not, with Qt or not, with GoogleTest or
# not. Macros that only one side defines are accepted.
#
# On by default for the CI build type compiled without ccache, as a fresh CI
# run is (CCACHE_DISABLE set, or no ccache). Every other build, and one
# through ccache, keeps its exact command lines and shared cache entries.
set(_tessarune_pch_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "CI" AND NOT TESSARUNE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(_tessarune_pch_default ON)
  elseif(DEFINED ENV{CCACHE_DISABLE} AND NOT "$ENV{CCACHE_DISABLE}" MATCHES "^(0|[Ff][Aa][Ll][Ss][Ee]|[Nn][Oo])?$")
    set(_tessarune_pch_default ON)
  endif()
endif()
option(TESSARUNE_PRECOMPILED_HEADERS "Reuse precompiled common headers across targets" ${_tessarune_pch_default})

set(TESSARUNE_PCH_COMMON <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <vector> <fmt/format.h> <nlohmann/json.hpp>)
set(TESSARUNE_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)
set(TESSARUNE_PCH_QT <QObject> <QString> <QTimer> <QPointer> <QCoreApplication> <QApplication> <QWidget>
  <QLabel> <QPushButton> <QVBoxLayout> <QHBoxLayout>)

# Sets <out> to the imported targets whose usage requirements <target> is
# compiled with: those it links and those the project libraries it links
# pass on (a static library's private links, $<LINK_ONLY:...>, bring no
# compile flags and are not followed).
function(tessarune_compiled_with target out)
  set(pending ${target})
  set(seen)
  set(imported_found)
  get_target_property(links ${target} LINK_LIBRARIES)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(NOT current STREQUAL target)
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(link IN LISTS links)
      if(TARGET ${link})
        get_target_property(imported ${link} IMPORTED)
        if(imported)
          list(APPEND imported_found ${link})
        else()
          list(APPEND pending ${link})
        endif()
      elseif(link MATCHES "::" AND NOT link MATCHES "^::@")
        # Imported in a subfolder: known by name only. (::@ marks where a
        # link was added from another folder; it names no library.)
        list(APPEND imported_found ${link})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES imported_found)
  set(${out} ${imported_found} PARENT_SCOPE)
endfunction()

# The donor target for one kind of compilation, made on first use.
function(tessarune_pch_donor pic qt gtest out)
  set(name tessarune_pch)
  set(headers ${TESSARUNE_PCH_COMMON})
  set(links fmt::fmt nlohmann_json::nlohmann_json)
  if(pic)
    string(APPEND name _pic)
  else()
    string(APPEND name _pie)
  endif()
  if(qt)
    string(APPEND name _qt)
    list(APPEND headers ${TESSARUNE_PCH_QT})
    list(APPEND links Qt6::Core Qt6::Gui Qt6::Widgets)
  endif()
  if(gtest)
    string(APPEND name _gtest)
    list(APPEND headers ${TESSARUNE_PCH_GTEST})
    list(APPEND links GTest::gtest GTest::gmock)
  endif()
  if(NOT TARGET ${name})
    if(qt)
      find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets)
    endif()
    # A target needs one source of its own beside the header it compiles.
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/precompiled/${name}.cpp CONTENT "// Compiles only the precompiled header.\n")
    add_library(${name} OBJECT ${PROJECT_BINARY_DIR}/precompiled/${name}.cpp)
    target_link_libraries(${name} PRIVATE ${links})
    target_precompile_headers(${name} PRIVATE ${headers})
    # No time stamp in the header file, so that ccache can reuse its users' objects.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
    endif()
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ${pic} UNITY_BUILD OFF)
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Every unity-built C++ target defined in <dir> and below takes its donor's
# headers. Targets built file by file are small special cases (preloaded
# libraries, one-file objects) and are left as they are.
function(tessarune_use_precompiled_headers dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^tessarune_pch_")
      continue()
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    # A changed default visibility must match the header file's too.
    if(NOT unity OR visibility OR "${options}" MATCHES "-fvisibility")
      continue()
    endif()
    tessarune_compiled_with(${target} libraries)
    set(qt FALSE)
    set(unknown_flags FALSE)
    foreach(library ${libraries})
      if(library MATCHES "^Qt6?::")
        set(qt TRUE)  # brings -fPIC
      elseif(NOT TARGET ${library})
        set(unknown_flags TRUE)
      else()
        get_target_property(library_options ${library} INTERFACE_COMPILE_OPTIONS)
        if("${library_options}" MATCHES "-pthread")
          set(unknown_flags TRUE)
        endif()
      endif()
    endforeach()
    # -pthread (from a pkg-config library) changes what the headers declare;
    # a library imported in a subfolder may bring flags not seen from here.
    if(unknown_flags)
      continue()
    endif()
    # GoogleTest only for targets that link it themselves: the benchmarks
    # link the test support library, and their own names beside GoogleTest's
    # would be ambiguous.
    get_target_property(direct_links ${target} LINK_LIBRARIES)
    set(gtest FALSE)
    if("${direct_links}" MATCHES "GTest::")
      set(gtest TRUE)
    endif()
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    # Qt's usage requirements add -fPIC; shared libraries always have it.
    if(qt OR type MATCHES "SHARED_LIBRARY|MODULE_LIBRARY")
      set(pic ON)
    elseif(NOT pic)
      set(pic OFF)
    endif()
    tessarune_pch_donor(${pic} ${qt} ${gtest} donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tessarune_use_precompiled_headers(${sub})
  endforeach()
endfunction()
