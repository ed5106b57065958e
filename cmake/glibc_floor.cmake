# tensum_glibc_floor(VAR READELF BINARY): the newest GLIBC_ symbol version
# that BINARY needs, which is the oldest glibc it starts on, read with READELF.
# For the packages' dependencies and their SPDX documents alike.
function(tensum_glibc_floor var readelf binary)
  execute_process(COMMAND ${readelf} --version-info -W ${binary} OUTPUT_VARIABLE info COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" versions "${info}")
  list(TRANSFORM versions REPLACE "^GLIBC_" "")
  list(SORT versions COMPARE NATURAL ORDER DESCENDING)
  list(GET versions 0 floor)
  set(${var} ${floor} PARENT_SCOPE)
endfunction()
