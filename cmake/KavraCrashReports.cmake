# kavra_crash_reports_dsn(source)
#
# Compiles the crash-report service's DSN into SOURCE as KAVRA_CRASH_DSN. The default names a
# reserved host that never resolves, so a build sends nothing until it is given the real one:
#   cmake -DKAVRA_CRASH_DSN=https://<32 hex digits>@<ingest host>/<project id> ...

set(KAVRA_CRASH_DSN
  "https://5f0c3a9e1b7d4c2a8e6f9b0d1c3e5a7f@o4508211470000000.ingest.crash-reports.invalid/4508211"
  CACHE STRING "Crash-report DSN: https, a 32-hex-digit public key, the ingest host, a numeric project id (95 characters)")

function(kavra_crash_reports_dsn source)
  string(LENGTH "${KAVRA_CRASH_DSN}" length)
  string(REPEAT "[0-9a-f]" 32 public_key)  # CMake's regular expressions have no {n}
  if(NOT KAVRA_CRASH_DSN MATCHES "^https://${public_key}@[A-Za-z0-9.-]+/[0-9]+$" OR NOT length EQUAL 95)
    message(FATAL_ERROR "KAVRA_CRASH_DSN must be https://<32 hex digits>@<host>/<project id>, 95 characters")
  endif()
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS "KAVRA_CRASH_DSN=\"${KAVRA_CRASH_DSN}\"")
endfunction()
