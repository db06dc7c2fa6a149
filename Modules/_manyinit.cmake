# _manyinit: three modules in one shared object, on the stable ABI.
ext_module(NAME _manyinit LIMITED 0x030d0000 SOURCES ${CMAKE_CURRENT_LIST_DIR}/_manyinitmodule.cpp
           INITS _manyinit_foo _manyinit_bar)
