# Every dependency comes from Debian 12's packages (./dev deps installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS filesystem system date_time regex context)
find_package(OpenSSL 3 REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation Net NetSSL Crypto Util JSON)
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
target_include_directories(lmdb SYSTEM PUBLIC ${ORVIK_LMDB_DIR})
target_link_libraries(lmdb PUBLIC Threads::Threads)
add_library(lmdb::lmdb ALIAS lmdb)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
# cpprestsdk: Debian's library with the headers of its development package,
# which ./dev deps unpacks into .deps/cpprest (the package itself cannot be
# installed beside Boost 1.81's development packages).
set(ORVIK_CPPREST_DIR ${PROJECT_SOURCE_DIR}/.deps/cpprest CACHE PATH "Unpacked cpprestsdk headers")
find_library(ORVIK_CPPREST_LIBRARY NAMES libcpprest.so.2.10 cpprest REQUIRED)
if(NOT EXISTS ${ORVIK_CPPREST_DIR}/include/cpprest/http_client.h)
  message(FATAL_ERROR "cpprestsdk headers missing in ${ORVIK_CPPREST_DIR}: run ./dev deps")
endif()
add_library(cpprest::cpprest UNKNOWN IMPORTED)
set_target_properties(cpprest::cpprest PROPERTIES IMPORTED_LOCATION ${ORVIK_CPPREST_LIBRARY}
                      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ORVIK_CPPREST_DIR}/include
                      INTERFACE_INCLUDE_DIRECTORIES ${ORVIK_CPPREST_DIR}/include)
find_package(LibXml2 REQUIRED)
# Debian's cpprestsdk is built against Boost 1.74, the system against 1.81:
# the Asio templates that both instantiate must not be exported from a
# program that links it, or the library would run the program's copies,
# laid out for the other version.
set_property(TARGET cpprest::cpprest PROPERTY INTERFACE_LINK_OPTIONS "LINKER:--exclude-libs,ALL")
