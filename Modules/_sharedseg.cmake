ext_module(NAME _sharedseg SOURCES ${CMAKE_CURRENT_LIST_DIR}/_sharedsegmodule.cpp LIMITED 0x030d0000)
