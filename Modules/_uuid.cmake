ext_module(NAME _uuid SOURCES ${CMAKE_CURRENT_LIST_DIR}/_uuidmodule.cpp LIBS uuid LIMITED 0x030d0000)
