# Precompiled headers are shared: one for the area libraries and one for the
# test programs, each in two kinds, as a header precompiled per target costs
# every target its compile and about a hundred megabytes of disk. Poco's
# users are compiled with its C library feature macros (_XOPEN_SOURCE and the
# like), which change what the standard headers declare, so they share a
# header made with those macros; the others share one made without. A donor
# is compiled as its users are (position-independent code for libraries, a
# position-independent executable for programs), as the compiler rejects a
# header made for the other kind.
# The unit test programs are compiled at -O1 where the build optimises, and
# with line tables only (-g1) where it keeps debug information: their own
# code is thin glue over the area libraries, which keep the build's level and
# full debug information. -O2 of the test sources took about 40 % longer to
# compile them, the largest part of a cold build, and full debug information
# of their templates another half (a failing test's backtrace and its
# sanitizer reports need only the lines). Their shared precompiled header is
# made with the same options, as the compiler takes a header made with other
# options for text.
set(ORVIK_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)

function(orvik_pch_donor donor kind poco)
  if(TARGET ${donor})
    return()
  endif()
  set(unit ${PROJECT_BINARY_DIR}/pch/${donor}.cpp)
  if(kind STREQUAL "program")
    file(CONFIGURE OUTPUT ${unit} CONTENT "int main() { return 0; }\n")
    add_executable(${donor} EXCLUDE_FROM_ALL ${unit})
    target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(${donor} PRIVATE ${ORVIK_TEST_COMPILE_OPTIONS})
    target_precompile_headers(${donor} PRIVATE ${PROJECT_SOURCE_DIR}/tests/Pch.h)
  else()
    file(CONFIGURE OUTPUT ${unit} CONTENT "\n")
    add_library(${donor} OBJECT ${unit})
    target_precompile_headers(${donor} PRIVATE ${PROJECT_SOURCE_DIR}/src/Common/Pch.h)
  endif()
  target_include_directories(${donor} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(poco)
    target_compile_definitions(${donor} PRIVATE $<TARGET_PROPERTY:Poco::Foundation,INTERFACE_COMPILE_DEFINITIONS>)
  endif()
endfunction()

# Whether the compile definitions that `libraries` hand on to their users
# include Poco's: the libraries themselves, and what they link publicly, in
# turn (a private link of a static library carries no definitions).
function(orvik_links_poco out)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending library)
    if(library MATCHES "^\\$<" OR library IN_LIST seen OR NOT TARGET ${library})
      continue()
    endif()
    list(APPEND seen ${library})
    if(library MATCHES "^Poco::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Makes `target` use the shared precompiled header of its kind ("library" or
# "program").
function(orvik_shared_pch target kind)
  get_target_property(links ${target} LINK_LIBRARIES)
  orvik_links_poco(poco ${links})
  if(kind STREQUAL "program")
    set(donor OrvikTestPch)
  else()
    set(donor OrvikPch)
  endif()
  if(poco)
    string(APPEND donor Poco)
  endif()
  orvik_pch_donor(${donor} ${kind} ${poco})
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# Hides `target`'s symbols (pybind11's types are hidden, and so must be
# those that hold them). Clang refuses a precompiled header made with other
# visibility, and the shared ones are made with the default, so under clang
# such a target compiles its headers as text; GCC reads the shared header.
function(orvik_hidden_visibility target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# One static library per area folder under src/. Sources are found by glob so
# that adding a file needs no CMake edit; CONFIGURE_DEPENDS re-globs on build.
function(orvik_area name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ORVIK_AREAS ${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  # A subfolder with a CMakeLists.txt of its own is an area of its own.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${nested})
    get_filename_component(nested_dir ${list_file} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  set(headers ${sources})
  list(FILTER headers INCLUDE REGEX "\\.h$")
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  # Wire schemas are compiled by protoc at build time into the build tree.
  file(GLOB protos CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.proto)
  if(NOT sources AND NOT protos)
    # An area whose first sources are still to come: headers only for now.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    orvik_header_check(${name} ${headers})
    return()
  endif()
  add_library(${name} STATIC ${sources} ${protos})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(protos)
    # Every service's schema extends the envelope, so it may import it.
    protobuf_generate(TARGET ${name} LANGUAGE cpp
                      IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src/Service/ServiceBase
                      PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf-lite)
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(ORVIK_PCH)
    orvik_shared_pch(${name} library)
  endif()
  orvik_header_check(${name} ${headers})
endfunction()

# Every header must compile on its own, with nothing included before it: one
# translation unit per header, built without the precompiled header that
# would hide a missing include. Not part of the default build; the
# check_areas target (tools/) builds them all.
function(orvik_header_check area)
  set(units "")
  foreach(header ${ARGN})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${header})
    string(REGEX REPLACE "\\.h$" ".cpp" unit ${relative})
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_check/${unit})
    # Included twice: a header without its include guard fails here too.
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${relative}\"\n#include \"${relative}\"\n")
    list(APPEND units ${unit})
  endforeach()
  if(NOT units)
    return()
  endif()
  add_library(${area}HeaderCheck OBJECT EXCLUDE_FROM_ALL ${units})
  target_link_libraries(${area}HeaderCheck PRIVATE ${area})
  # Only whether it compiles matters: no optimisation, no debug info. Each
  # header is a translation unit of its own, never one of a batch.
  target_compile_options(${area}HeaderCheck PRIVATE -O0 -g0)
  set_target_properties(${area}HeaderCheck PROPERTIES UNITY_BUILD OFF)
  set_property(GLOBAL APPEND PROPERTY ORVIK_HEADER_CHECKS ${area}HeaderCheck)
endfunction()

# One GoogleTest executable per area, registered with ctest and labelled
# with the area's name (`ctest -L KeyStore`) and "unit". LONG names the cases
# that take a minute or more: ctest starts the costliest tests first, and a
# fresh build has no record of what each took, so without the hint such a
# case may start last and the whole run waits for it alone.
function(orvik_unit_tests area)
  cmake_parse_arguments(A "" "" "DEPS;LONG" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT sources)
    return()
  endif()
  set(target ${area}Tests)
  add_executable(${target} ${sources})
  # A suite that spans areas (named after what it checks, not after one
  # library) links only the areas it names.
  set(library)
  if(TARGET ${area})
    set(library ${area})
  endif()
  target_link_libraries(${target} PRIVATE ${library} ${A_DEPS} TestSupport Poco::Foundation GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${ORVIK_TEST_COMPILE_OPTIONS})
  if(ORVIK_PCH)
    orvik_shared_pch(${target} program)
  endif()
  # In the sanitizers' fuzz build the programs list their cases when ctest
  # runs, under the sanitizer settings ctest runs them with, not at link time
  # under the defaults (where a leak report at exit would fail the build).
  set(discovery)
  if(ORVIK_FUZZ)
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${discovery}
                       PROPERTIES ENVIRONMENT "ORVIK_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # The discovery passes its properties on as a flat list, which cannot carry
  # a list of labels; the labels are set on the discovered tests afterwards.
  set(labels ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels} "if(DEFINED ${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"unit;${area}\")\n")
  foreach(long IN LISTS A_LONG)
    # ctest reads this file with no policies set, so IN_LIST is not known.
    file(APPEND ${labels} "  list(FIND ${target}_TESTS \"${long}\" at)\n"
         "  if(NOT at EQUAL -1)\n"
         "    set_tests_properties(\"${long}\" PROPERTIES COST 1000)\n"
         "  else()\n"
         "    message(WARNING \"${target} has no case ${long}, which its LONG list names\")\n"
         "  endif()\n")
  endforeach()
  file(APPEND ${labels} "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
endfunction()

# In a unity build (ORVIK_UNITY) the sources that cmake/UnityAlone.txt names
# are each compiled on their own, in every folder whose targets compile them
# (a library's interface sources are its users'). Every source it names must
# exist, so a renamed or removed one fails here, not silently.
function(orvik_unity_alone)
  if(NOT ORVIK_UNITY)
    return()
  endif()
  set(list_file ${PROJECT_SOURCE_DIR}/cmake/UnityAlone.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} alone REGEX "^[^#]")
  list(TRANSFORM alone PREPEND ${PROJECT_SOURCE_DIR}/)
  set(missing "")
  foreach(source ${alone})
    if(NOT EXISTS ${source})
      list(APPEND missing ${source})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "cmake/UnityAlone.txt names sources that do not exist:\n  ${missing}")
  endif()
  set(folders "")
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending folder)
    list(APPEND folders ${folder})
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subfolders})
  endwhile()
  set_source_files_properties(${alone} DIRECTORY ${folders} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
