# Installs the build into a scratch prefix and checks what lands there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
# DOC_SUFFIX: ".gz" where the build compresses the documentation.
foreach(f bin/viredevedaza bin/viredevedaza-check share/man/man1/viredevedaza.1${DOC_SUFFIX}
         share/man/man1/viredevedaza-check.1${DOC_SUFFIX} share/doc/viredevedaza/changelog${DOC_SUFFIX}
         share/doc/viredevedaza/copyright)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The installed binary is the tool: help text on -h, status 1.
# (A cross build runs it under its emulator.)
execute_process(COMMAND ${EMULATOR} ${PREFIX}/bin/viredevedaza -h RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES "\nUsage: viredevedaza \\[-q\\] <file1>")
  message(FATAL_ERROR "installed viredevedaza -h: status ${rc}, stdout '${out}', stderr '${err}'")
endif()
file(REMOVE_RECURSE ${PREFIX})
