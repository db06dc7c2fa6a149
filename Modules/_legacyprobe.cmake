# _legacyprobe: nine single-phase initialisation hooks in one shared object.
ext_module(NAME _legacyprobe SOURCES ${CMAKE_CURRENT_LIST_DIR}/_legacyprobemodule.cpp)
