ext_module(NAME _remotepeek SOURCES ${CMAKE_CURRENT_LIST_DIR}/_remotepeekmodule.cpp INTERNAL)
