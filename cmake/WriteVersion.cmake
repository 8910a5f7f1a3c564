# Writes the version header OUT for VERSION and the commit of the source tree SOURCE (git's short
# hash, with "-dirty" when tracked files differ; "unknown" without git), at build time, so that the
# commit follows the tree without a new configure. The file is rewritten only when its text
# changes, so an unchanged commit rebuilds nothing.
find_package(Git QUIET)
set(commit "unknown")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE failed ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed AND head)
    set(commit "${head}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE}" diff --quiet HEAD --
                    RESULT_VARIABLE dirty ERROR_QUIET)
    if(dirty)
      set(commit "${commit}-dirty")
    endif()
  endif()
endif()
set(text "#pragma once\n\n// Written by cmake/WriteVersion.cmake at build time.\nnamespace kavori {\ninline constexpr const char kVersion[] = \"${VERSION}\";\ninline constexpr const char kCommit[] = \"${commit}\";\n}  // namespace kavori\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
