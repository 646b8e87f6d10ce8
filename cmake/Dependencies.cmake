# Every dependency comes from Debian 12's packages (./dev deps installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS filesystem system date_time regex context url)
find_package(OpenSSL 3 REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation Net NetSSL Crypto Util JSON JWT)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
if(ORVIK_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORVIK_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(Protobuf REQUIRED)

# LMDB from Debian's source package (./dev deps unpacks it into .deps/lmdb),
# built with the key size limit following the page size.
set(ORVIK_LMDB_DIR ${PROJECT_SOURCE_DIR}/.deps/lmdb CACHE PATH "Unpacked liblmdb sources")
if(NOT EXISTS ${ORVIK_LMDB_DIR}/mdb.c)
  message(FATAL_ERROR "LMDB sources missing in ${ORVIK_LMDB_DIR}: run ./dev deps")
endif()
add_library(lmdb STATIC ${ORVIK_LMDB_DIR}/mdb.c ${ORVIK_LMDB_DIR}/midl.c)
target_compile_definitions(lmdb PUBLIC MDB_MAXKEYSIZE=0)
target_compile_options(lmdb PRIVATE -w)
# Two C files of someone else's, one of them most of the library.
set_target_properties(lmdb PROPERTIES UNITY_BUILD OFF)
target_include_directories(lmdb SYSTEM PUBLIC ${ORVIK_LMDB_DIR})
target_link_libraries(lmdb PUBLIC Threads::Threads)
add_library(lmdb::lmdb ALIAS lmdb)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(LibXml2 REQUIRED)
# cpprestsdk from Debian's source package (./dev deps unpacks its CMake
# project into .deps/cpprest), built here as a static library: against the
# Boost the rest uses, through the compiler cache, and instrumented in the
# sanitizer and fuzz builds like everything else. Its warnings are not ours.
set(ORVIK_CPPREST_DIR ${PROJECT_SOURCE_DIR}/.deps/cpprest CACHE PATH "Unpacked cpprestsdk sources")
if(NOT EXISTS ${ORVIK_CPPREST_DIR}/src/http/client/http_client_asio.cpp)
  message(FATAL_ERROR "cpprestsdk sources missing in ${ORVIK_CPPREST_DIR}: run ./dev deps")
endif()
# Typed cache entries set first are left alone by the project's own.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "Build shared libraries")
set(BUILD_TESTS OFF CACHE BOOL "Build cpprestsdk's tests")
set(BUILD_SAMPLES OFF CACHE BOOL "Build cpprestsdk's samples")
set(WERROR OFF CACHE BOOL "cpprestsdk's warnings as errors")
set(CPPREST_EXCLUDE_WEBSOCKETS ON CACHE BOOL "cpprestsdk without websockets")
set(CPPREST_EXCLUDE_COMPRESSION ON CACHE BOOL "cpprestsdk without compression")
set(CPPREST_EXCLUDE_BROTLI ON CACHE BOOL "cpprestsdk without Brotli")
set(CPPREST_INSTALL OFF CACHE BOOL "cpprestsdk's install rules")
set(CPPREST_INSTALL_HEADERS OFF CACHE BOOL "cpprestsdk's header install rules")
# Only its HTTP client is used: its HTTP listener, the largest of its units,
# is left out.
set(CPPREST_HTTP_LISTENER_IMPL none CACHE STRING "cpprestsdk without its HTTP listener")
# Its sources are C++11 and predate C++20; its headers build in either.
set(CMAKE_CXX_STANDARD 17)
add_subdirectory(${ORVIK_CPPREST_DIR} ${PROJECT_BINARY_DIR}/cpprest EXCLUDE_FROM_ALL SYSTEM)
set(CMAKE_CXX_STANDARD 20)
set_target_properties(cpprest PROPERTIES POSITION_INDEPENDENT_CODE ON)
get_target_property(cpprest_sources cpprest SOURCES)
list(FILTER cpprest_sources EXCLUDE REGEX "(^|/)http/listener/")
set_property(TARGET cpprest PROPERTY SOURCES ${cpprest_sources})
target_compile_options(cpprest PRIVATE -w)
# Boost.Asio opens the library's sockets with a plain socket(2), which a
# child process inherits, and offers no way to open them otherwise: the
# library's calls of socket(2) are renamed to OrvikCloseOnExecSocket
# (src/Compat/Azure/BlobClient.cpp, linked wherever the library is used),
# which opens each one close-on-exec as it is created.
set(ORVIK_CPPREST_ARCHIVE ${PROJECT_BINARY_DIR}/cpprest/libcpprest-cloexec.a)
add_custom_command(OUTPUT ${ORVIK_CPPREST_ARCHIVE}
                   COMMAND ${CMAKE_OBJCOPY} --redefine-sym socket=OrvikCloseOnExecSocket $<TARGET_FILE:cpprest>
                           ${ORVIK_CPPREST_ARCHIVE}
                   DEPENDS cpprest
                   VERBATIM)
add_custom_target(cpprest_cloexec_archive DEPENDS ${ORVIK_CPPREST_ARCHIVE})
add_library(cpprest_cloexec INTERFACE)
add_dependencies(cpprest_cloexec cpprest_cloexec_archive)
# What the library links, as the archive's users must link it too.
get_target_property(cpprest_links cpprest INTERFACE_LINK_LIBRARIES)
string(REGEX REPLACE "\\$<LINK_ONLY:([^>]*)>" "\\1" cpprest_links "${cpprest_links}")
target_link_libraries(cpprest_cloexec INTERFACE ${ORVIK_CPPREST_ARCHIVE} ${cpprest_links})
target_include_directories(cpprest_cloexec SYSTEM INTERFACE
                           $<TARGET_PROPERTY:cpprest,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(cpprest_cloexec INTERFACE $<TARGET_PROPERTY:cpprest,INTERFACE_COMPILE_DEFINITIONS>)
add_library(cpprest::cpprest ALIAS cpprest_cloexec)
# The Python module: Debian's pybind11 against Debian's own interpreter,
# named by its path so that another python3 first on PATH is never taken.
set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter the Python module is built for")
find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 2.10 REQUIRED CONFIG)
