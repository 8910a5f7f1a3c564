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

# The C++ runtime. The SDK's Qt DLLs load libstdc++-6.dll, libgcc_s_seh-1.dll and
# libwinpthread-1.dll, so a build with Qt links the runtime the same way (one runtime in the
# process; exceptions and the heap cross the DLL boundaries) and carries those DLLs beside its
# programs. The core alone has no DLL to match and links it statically: its programs need
# nothing beside them.
if(KAVORI_CORE_ONLY)
  add_link_options(-static -static-libgcc -static-libstdc++)
  return()
endif()

# Qt and libcurl for Windows come from an unpacked SDK (see ../../README.md, "Windows"):
#   qt5/      Qt 5.15 DLLs, import libraries, headers, plugins, CMake package files, and the
#             host tools moc, rcc and uic as Linux programs
#   curl/     libcurl, static, Schannel TLS
#   runtime/  the compiler's C++ runtime DLLs
set(KAVORI_WINDOWS_SDK "" CACHE PATH "Unpacked Windows SDK (qt5/, curl/, runtime/)")
if(NOT KAVORI_WINDOWS_SDK OR NOT EXISTS ${KAVORI_WINDOWS_SDK}/qt5/lib/cmake/Qt5/Qt5Config.cmake)
  message(FATAL_ERROR
    "A Windows build with Qt needs KAVORI_WINDOWS_SDK, the unpacked SDK folder holding qt5/, "
    "curl/ and runtime/ (got \"${KAVORI_WINDOWS_SDK}\"); scripts/test-windows unpacks one. "
    "Or build the core alone with -DKAVORI_CORE_ONLY=ON.")
endif()
# Qt's package files are relocatable; the find root makes find_package(Qt5) look in the SDK.
list(APPEND CMAKE_FIND_ROOT_PATH ${KAVORI_WINDOWS_SDK}/qt5)
set(KAVORI_WINDOWS_RUNTIME_DIR ${KAVORI_WINDOWS_SDK}/runtime)
set(KAVORI_WINDOWS_QT_BIN_DIR ${KAVORI_WINDOWS_SDK}/qt5/bin)
set(KAVORI_WINDOWS_QT_PLUGIN_DIR ${KAVORI_WINDOWS_SDK}/qt5/plugins)

# libcurl is taken by its path: its pkg-config file names the folder it was built in. Static,
# so CURL_STATICLIB, and the Windows libraries it calls (sockets, Schannel, certificates,
# random numbers). The target's name is the one pkg-config's module gives on Linux, so every
# library links the same name.
set(kavori_curl ${KAVORI_WINDOWS_SDK}/curl)
if(NOT EXISTS ${kavori_curl}/lib/libcurl.a OR NOT EXISTS ${kavori_curl}/include/curl/curl.h)
  message(FATAL_ERROR "libcurl not found in ${kavori_curl} (lib/libcurl.a, include/curl/curl.h)")
endif()
add_library(PkgConfig::CURL STATIC IMPORTED)
set_target_properties(PkgConfig::CURL PROPERTIES
  IMPORTED_LOCATION ${kavori_curl}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${kavori_curl}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;advapi32")
