# ext_module(NAME <name> SOURCES <files>... [LIBS <libs>...] [INCLUDES <dirs>...]
#            [DEFINES <defs>...] [LIMITED <hex version>] [INTERNAL] [INITS <extra names>...])
#
# Adds one deliverable: an extension module <name><EXT_SUFFIX> in MODULE_DIR.  Its objects are
# linked a second time with --no-undefined against libpython, so a reference to a symbol the
# interpreter does not export fails the build instead of the import.  INITS names further
# modules held by the same shared object (a link per name lets the importer find them).
# EXT_ONLY (a list) restricts which deliverables are configured.  A LIMITED module may take from
# libpython only what the headers declare under its Py_LIMITED_API version: the build fails,
# naming each other symbol (tools/limited_api_check.py).
set(EXT_ONLY "" CACHE STRING "Configure only these deliverables (empty: all)")
# The flag every piece of module code is compiled with (see ext_module).
set(EXT_NO_EXCEPTIONS -fno-exceptions)

function(ext_module)
  cmake_parse_arguments(ARG "INTERNAL" "NAME;LIMITED" "SOURCES;LIBS;INCLUDES;DEFINES;INITS" ${ARGN})
  if(EXT_ONLY AND NOT ARG_NAME IN_LIST EXT_ONLY)
    return()
  endif()
  if(ARG_LIMITED AND ARG_INTERNAL)
    message(FATAL_ERROR "${ARG_NAME}: LIMITED and INTERNAL exclude each other")
  endif()
  set(objects ${ARG_NAME}_objects)
  add_library(${objects} OBJECT ${ARG_SOURCES})
  set_target_properties(${objects} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${objects} PRIVATE ${PYTHON_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/Include
                             ${ARG_INCLUDES})
  target_compile_definitions(${objects} PRIVATE PY_SSIZE_T_CLEAN ${ARG_DEFINES})
  # No module code throws.  Without exception tables our frames are passed through like C frames
  # when the interpreter ends a daemon thread at exit with a forced unwind (pthread_exit); with
  # them, the unwind meets a noexcept frame and calls std::terminate.
  target_compile_options(${objects} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${EXT_NO_EXCEPTIONS}>)
  if(ARG_LIMITED)
    target_compile_definitions(${objects} PRIVATE Py_LIMITED_API=${ARG_LIMITED})
  endif()
  if(ARG_INTERNAL)
    target_compile_definitions(${objects} PRIVATE Py_BUILD_CORE_MODULE)
    target_include_directories(${objects} PRIVATE ${PYTHON_INCLUDE_DIR}/internal)
  endif()
  # Library targets (also ones defined later) give the objects their include dirs and flags.
  target_link_libraries(${objects} PRIVATE ${ARG_LIBS})

  add_library(${ARG_NAME}_linkcheck SHARED $<TARGET_OBJECTS:${objects}>)
  target_link_libraries(${ARG_NAME}_linkcheck PRIVATE ${ARG_LIBS} ${PYTHON_LIBRARY})
  target_link_options(${ARG_NAME}_linkcheck PRIVATE -Wl,--no-undefined)
  set_target_properties(${ARG_NAME}_linkcheck PROPERTIES
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linkcheck)

  add_library(${ARG_NAME} MODULE $<TARGET_OBJECTS:${objects}>)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  set_target_properties(${ARG_NAME} PROPERTIES PREFIX "" SUFFIX "${PYTHON_EXT_SUFFIX}"
                        LIBRARY_OUTPUT_DIRECTORY ${MODULE_DIR})
  add_dependencies(${ARG_NAME} ${ARG_NAME}_linkcheck)
  if(ARG_LIMITED)
    add_custom_command(TARGET ${ARG_NAME} POST_BUILD
      COMMAND ${LAUNCHER} ${PROJECT_SOURCE_DIR}/tools/limited_api_check.py
              --cc ${CMAKE_C_COMPILER} --include ${PYTHON_INCLUDE_DIR} --limited ${ARG_LIMITED}
              --library ${PYTHON_LIBRARY} --cache ${CMAKE_BINARY_DIR}/limited-api
              $<TARGET_FILE:${ARG_NAME}>
      VERBATIM)
  endif()
  foreach(extra IN LISTS ARG_INITS)
    add_custom_command(TARGET ${ARG_NAME} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${ARG_NAME}${PYTHON_EXT_SUFFIX}
              ${MODULE_DIR}/${extra}${PYTHON_EXT_SUFFIX}
      VERBATIM)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY EXT_DELIVERABLES ${ARG_NAME})
endfunction()
