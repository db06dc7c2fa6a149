# The isolated interpreter: a link to the real executable beside a ._pth file, so sys.path is
# exactly Packages/, our module directory, the pure-language standard library and a directory
# of links to an allow-list of the interpreter's own extension modules.  Nothing else of the
# interpreter's extension-module folder is reachable.
set(LAUNCHER_DIR ${CMAKE_BINARY_DIR}/python)
set(LAUNCHER ${LAUNCHER_DIR}/python3.13)
set(ALLOWED_DYNLOAD_DIR ${LAUNCHER_DIR}/lib-dynload)

file(MAKE_DIRECTORY ${LAUNCHER_DIR} ${ALLOWED_DYNLOAD_DIR} ${MODULE_DIR})
file(CREATE_LINK ${PYTHON_EXECUTABLE} ${LAUNCHER} SYMBOLIC)
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/interpreter-extensions.txt _allowed REGEX "^[A-Za-z_]")
file(GLOB _stale ${ALLOWED_DYNLOAD_DIR}/*)
if(_stale)
  file(REMOVE ${_stale})
endif()
foreach(name IN LISTS _allowed)
  set(so ${PYTHON_DYNLOAD}/${name}${PYTHON_EXT_SUFFIX})
  if(EXISTS ${so})
    file(CREATE_LINK ${so} ${ALLOWED_DYNLOAD_DIR}/${name}${PYTHON_EXT_SUFFIX} SYMBOLIC)
  endif()
endforeach()
file(WRITE ${LAUNCHER}._pth
  "${PROJECT_SOURCE_DIR}/Packages\n${MODULE_DIR}\n${PYTHON_STDLIB}\n${ALLOWED_DYNLOAD_DIR}\n")
