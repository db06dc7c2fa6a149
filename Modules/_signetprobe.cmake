ext_module(NAME _signetprobe SOURCES ${CMAKE_CURRENT_LIST_DIR}/_signetprobemodule.cpp INTERNAL)
