ext_module(NAME _gdbm INTERNAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/_gdbmmodule.cpp LIBS gdbm)
