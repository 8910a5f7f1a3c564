# Creates an empty token file when none exists; an existing one is the user's and stays as it is.
if(NOT EXISTS "${TOKEN_FILE}")
  file(WRITE "${TOKEN_FILE}" "")
endif()
