ext_module(NAME _dbm INTERNAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/_dbmmodule.cpp LIBS db-5.3)
