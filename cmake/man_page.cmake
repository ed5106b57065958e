# Makes the man page OUT, and OUT.gz, from its scdoc source IN with scdoc (SCDOC): the
# line @CAUSES@ becomes the table of causes of GUIDE (docs/clusters.md),
# whose rows `| `code` | action | cause |` the tests check against causes.h.
#   cmake -DIN=… -DOUT=… -DGUIDE=… -DSCDOC=… -P man_page.cmake
file(READ ${IN} page)
file(STRINGS ${GUIDE} rows ENCODING UTF-8 REGEX "^\\| `[a-z-]+` \\| ")
set(table "[[ *code*\n:[ *action*\n:< *cause*\n")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\| `([a-z-]+)` \\| ([^|]+) \\| (.*) \\|$" "\\1;\\2;\\3" cells "${row}")
  list(GET cells 0 code)
  list(GET cells 1 action)
  list(GET cells 2 cause)
  string(REGEX REPLACE "`([^`]*)`" "*\\1*" cause "${cause}")
  # roff input in ASCII: what man pages are read with everywhere.
  string(REPLACE "…" "..." cause "${cause}")
  string(APPEND table "|  *${code}*\n:  ${action}\n:  ${cause}\n")
endforeach()
string(REPLACE "@CAUSES@" "${table}" page "${page}")
file(WRITE ${OUT}.scd "${page}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUT}.scd OUTPUT_FILE ${OUT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "scdoc could not make ${OUT}")
endif()
execute_process(COMMAND gzip -9 -n -c INPUT_FILE ${OUT} OUTPUT_FILE ${OUT}.gz RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip could not compress ${OUT}")
endif()
