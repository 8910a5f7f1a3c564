# Dependencies of a cross build that come from the build machine's packages.
#
# nlohmann/json is header-only, so the host's copy (package nlohmann-json3-dev) serves any
# target. Its CMake package cannot be used as it stands: it would put the host's /usr/include on
# the cross compiler's search path, ahead of the target's own C library headers. Instead a folder
# in the build tree holds nothing but a link to the host's nlohmann/ headers.
set(KAVORI_HOST_NLOHMANN_JSON_INCLUDE_DIR /usr/include CACHE PATH
    "Folder on the build machine that holds nlohmann/json.hpp")
if(NOT EXISTS ${KAVORI_HOST_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp not found under ${KAVORI_HOST_NLOHMANN_JSON_INCLUDE_DIR} "
                      "(install nlohmann-json3-dev or set KAVORI_HOST_NLOHMANN_JSON_INCLUDE_DIR)")
endif()
set(kavori_cross_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${kavori_cross_include})
file(CREATE_LINK ${KAVORI_HOST_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann ${kavori_cross_include}/nlohmann
     SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${kavori_cross_include})
