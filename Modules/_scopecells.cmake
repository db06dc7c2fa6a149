ext_module(NAME _scopecells SOURCES ${CMAKE_CURRENT_LIST_DIR}/_scopecellsmodule.cpp)
