# Installs the locked npm packages when node_modules is missing or older than the lock file.
# Called with -DNPM=... -DUI_DIR=...
set(marker "${UI_DIR}/node_modules/.package-lock.json")
set(lock "${UI_DIR}/package-lock.json")
if(EXISTS "${marker}" AND NOT "${lock}" IS_NEWER_THAN "${marker}")
  return()
endif()
message(STATUS "npm ci in ${UI_DIR}")
set(ENV{PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD} 1)
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
endif()
# npm keeps the marker's time when nothing changed; the build depends on it being newer.
file(TOUCH "${marker}")
