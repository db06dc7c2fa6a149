ext_module(NAME _queue SOURCES ${CMAKE_CURRENT_LIST_DIR}/_queuemodule.cpp INTERNAL)
