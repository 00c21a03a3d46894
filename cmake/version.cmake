# Fills version.h with the version, the build date and the commit; a build outside git still builds.
find_package(Git QUIET)
set(HALVESTA_COMMIT "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit)
    set(HALVESTA_COMMIT "${_commit}")
  endif()
endif()
string(TIMESTAMP HALVESTA_BUILD_DATE "%Y-%m-%d" UTC)
configure_file(${CMAKE_SOURCE_DIR}/src/zorv/version.h.in ${CMAKE_BINARY_DIR}/generated/version.h @ONLY)
