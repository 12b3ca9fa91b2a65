# cmake --install of the tavelk-get component into a fresh prefix: the program
# runs from there, and the manual page is the one in docs/.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DMAN_PAGE=... -P CheckInstall.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component tavelk-get
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

set(program ${PREFIX}/bin/tavelk-get)
set(manual ${PREFIX}/share/man/man1/tavelk-get.1)
foreach(file ${program} ${manual})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}\n${output}")
  endif()
endforeach()

execute_process(COMMAND ${program} --help RESULT_VARIABLE result OUTPUT_VARIABLE help ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT help MATCHES "^Usage: tavelk-get ")
  message(FATAL_ERROR "the installed program does not run (${result}): ${errors}")
endif()

file(SHA256 ${MAN_PAGE} expected)
file(SHA256 ${manual} got)
if(NOT expected STREQUAL got)
  message(FATAL_ERROR "the installed manual page differs from ${MAN_PAGE}")
endif()
file(REMOVE_RECURSE ${PREFIX})
