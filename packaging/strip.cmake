# SPDX-License-Identifier: MIT
# Run by CPack over the staged files before it builds the package. Strips the
# programs as Debian's dh_strip does: no symbols, no debug information, and
# none of the .comment and .note sections, which only name the tools that
# built them.
foreach(program IN LISTS CPACK_CLIENT_PROGRAMS)
  set(staged ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${program})
  execute_process(COMMAND ${CPACK_CLIENT_STRIP} --remove-section=.comment --remove-section=.note
                          ${staged}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Cannot strip ${staged}")
  endif()
endforeach()
