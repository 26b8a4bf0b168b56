# kavra_platform_base(source)
#
# Compiles the account service's production base address into SOURCE as KAVRA_PLATFORM_BASE.
# The default names a reserved host that never resolves, so a build talks to no service until
# it is given the real one:
#   cmake -DKAVRA_PLATFORM_BASE=https://<host> ...

set(KAVRA_PLATFORM_BASE "https://platform.kavra.invalid"
  CACHE STRING "The account service's production base address: https, no trailing slash")

function(kavra_platform_base source)
  if(NOT KAVRA_PLATFORM_BASE MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[^ ]*[^/ ])?$")
    message(FATAL_ERROR "KAVRA_PLATFORM_BASE must be an https address without a trailing slash")
  endif()
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS "KAVRA_PLATFORM_BASE=\"${KAVRA_PLATFORM_BASE}\"")
endfunction()
