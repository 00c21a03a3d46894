# Run by CPack between staging the install and building the package: takes out the state and
# log directories (and the parents left empty), which the package's maintainer scripts create
# and purge instead.
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(REMOVE_RECURSE "${stage}/var/lib/halvesta" "${stage}/var/log/halvesta")
foreach(dir var/lib var/log var)
  file(GLOB left "${stage}/${dir}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${stage}/${dir}")
  endif()
endforeach()
