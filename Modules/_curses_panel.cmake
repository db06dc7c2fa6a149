# _curses_panel: panel stacks over _curses window objects (panelw); _curses through its capsule.
# INTERNAL: the generated parsers use the interpreter's internal argument helpers.
ext_module(NAME _curses_panel INTERNAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/_curses_panelmodule.cpp
           LIBS panelw ncursesw tinfo)
