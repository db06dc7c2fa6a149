ext_module(NAME resource SOURCES ${CMAKE_CURRENT_LIST_DIR}/resourcemodule.cpp LIMITED 0x030d0000)
