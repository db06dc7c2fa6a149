# _ssl: TLS over OpenSSL.  The library and reason tables are generated from the installed
# OpenSSL error headers at build time.
find_package(OpenSSL 3.0 REQUIRED)
set(_ssl_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/_ssl_gen)
file(GLOB _ssl_err_headers ${OPENSSL_INCLUDE_DIR}/openssl/*.h)
add_custom_command(
  OUTPUT ${_ssl_gen_dir}/_ssl_data.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_ssl_gen_dir}
  COMMAND ${PYTHON_EXECUTABLE} -I -S ${PROJECT_SOURCE_DIR}/tools/ssl_errtables.py
          ${OPENSSL_INCLUDE_DIR} ${_ssl_gen_dir}/_ssl_data.h
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/ssl_errtables.py ${_ssl_err_headers}
  COMMENT "Generating the OpenSSL error tables of _ssl"
  VERBATIM)
ext_module(NAME _ssl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/_ssl.cpp
          ${CMAKE_CURRENT_LIST_DIR}/_ssl/cert.cpp
          ${CMAKE_CURRENT_LIST_DIR}/_ssl/misc.cpp
          ${CMAKE_CURRENT_LIST_DIR}/_ssl/debughelpers.cpp
          ${_ssl_gen_dir}/_ssl_data.h
  INCLUDES ${_ssl_gen_dir} ${CMAKE_CURRENT_LIST_DIR} ${OPENSSL_INCLUDE_DIR}
  DEFINES OPENSSL_SUPPRESS_DEPRECATED
  LIBS ssl crypto
  INTERNAL)
