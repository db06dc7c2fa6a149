# The _decimal module: over the project's decimal engine, or over the system decimal library when
# DECIMAL_SYSTEM_MPDEC is ON (mpdec.h then includes its header).
set(_decimal_dir ${CMAKE_CURRENT_LIST_DIR})
if(DECIMAL_SYSTEM_MPDEC)
  set(_decimal_backend DEFINES DECIMAL_SYSTEM_MPDEC INCLUDES ${_decimal_dir} ${MPDEC_INCLUDE_DIR}
                       LIBS ${MPDEC_LIBRARY})
else()
  set(_decimal_backend INCLUDES ${_decimal_dir} LIBS mpdec_engine)
endif()
ext_module(NAME _decimal
           SOURCES ${_decimal_dir}/_decimal.cpp ${_decimal_dir}/context.cpp
                   ${_decimal_dir}/signaldict.cpp ${_decimal_dir}/decimal.cpp
           INTERNAL
           ${_decimal_backend})
