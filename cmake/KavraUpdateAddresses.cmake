# kavra_update_addresses(source)
#
# Compiles the addresses that only updates use into SOURCE: KAVRA_PLATFORM_TEST_BASE (the
# service's test address, where a bare binary without KAVRA_PLATFORM_URL checks for updates)
# and KAVRA_DOWNLOAD_URL (the maker's download page). The production address is the account
# service's KAVRA_PLATFORM_BASE (cmake/KavraPlatformBase.cmake). The defaults name reserved
# hosts that never resolve:
#   cmake -DKAVRA_PLATFORM_TEST_BASE=https://<host> -DKAVRA_DOWNLOAD_URL=https://<host>/<path> ...

set(KAVRA_PLATFORM_TEST_BASE "https://platform-test.kavra.invalid"
  CACHE STRING "The service's test base address (https), asked by bare binaries without KAVRA_PLATFORM_URL")
set(KAVRA_DOWNLOAD_URL "https://kavra.invalid/download" CACHE STRING "The maker's download page (https)")

function(kavra_update_addresses source)
  foreach(address KAVRA_PLATFORM_TEST_BASE KAVRA_DOWNLOAD_URL)
    if(NOT ${address} MATCHES "^https://[^ \"\\\\]+$")
      message(FATAL_ERROR "${address} must be an https address")
    endif()
  endforeach()
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS
    "KAVRA_PLATFORM_TEST_BASE=\"${KAVRA_PLATFORM_TEST_BASE}\"" "KAVRA_DOWNLOAD_URL=\"${KAVRA_DOWNLOAD_URL}\"")
endfunction()
