# cmake -DNPM=<npm> -DWEB=<web folder> -P npm_ci.cmake
# Installs the page's npm packages from its lock, unless node_modules already
# holds what this very lock names: node_modules/.kv-lock-hash, the lock's
# SHA-256, is written after each install here and by scripts/web_test.sh,
# which reads it the same way, so the page's packages are installed once for
# the build and the page's tests.
file(SHA256 ${WEB}/package-lock.json lock_hash)
set(marker ${WEB}/node_modules/.kv-lock-hash)
if(EXISTS ${marker})
  file(READ ${marker} installed)
  string(STRIP "${installed}" installed)
  if(installed STREQUAL lock_hash)
    return()
  endif()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${rc})")
endif()
file(WRITE ${marker} "${lock_hash}\n")
