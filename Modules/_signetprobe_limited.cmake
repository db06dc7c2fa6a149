ext_module(NAME _signetprobe_limited SOURCES ${CMAKE_CURRENT_LIST_DIR}/_signetprobe_limitedmodule.cpp
           LIMITED 0x030d0000)
