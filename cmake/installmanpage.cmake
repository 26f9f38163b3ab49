# Run by `cmake --install`: the manual page as installed, its paths under
# the prefix given to the install rather than the /usr of the source page,
# compressed without a timestamp into the build tree, from where the
# install rule that follows copies it. Set by the caller: QUORBEL_SOURCE,
# QUORBEL_BINARY and QUORBEL_DATADIR (the data folder, maybe relative).
set(datadir "${QUORBEL_DATADIR}")
if(NOT IS_ABSOLUTE "${datadir}")
  set(datadir "${CMAKE_INSTALL_PREFIX}/${datadir}")
endif()
# The page writes a hyphen as \-, so that it is not typeset as a dash.
string(REPLACE "-" "\\-" datadir "${datadir}")
file(READ "${QUORBEL_SOURCE}/man/quorbel.1" page)
string(REPLACE "/usr/share/" "${datadir}/" page "${page}")
file(MAKE_DIRECTORY "${QUORBEL_BINARY}/installed")
file(WRITE "${QUORBEL_BINARY}/installed/quorbel.1" "${page}")
execute_process(COMMAND gzip -9nf "${QUORBEL_BINARY}/installed/quorbel.1"
                RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip failed on the manual page: ${gzipped}")
endif()
