# kavori_version_resource(TARGET DESCRIPTION): on Windows, gives the program TARGET a version
# resource (product name, description, version, copyright) made from cmake/version.rc.in through
# the resource compiler (windres in the mingw build).
function(kavori_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(KAVORI_RC_NAME ${target})
  set(KAVORI_RC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
endfunction()
