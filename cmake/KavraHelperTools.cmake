# matc and cmgen ship next to the executable; the program never looks for them on PATH.
# They come from Debian's libfilament-tools, which the set-up installs.
find_program(KAVRA_MATC matc PATHS ${PROJECT_SOURCE_DIR}/binaries NO_DEFAULT_PATH)
find_program(KAVRA_MATC matc)
find_program(KAVRA_CMGEN cmgen PATHS ${PROJECT_SOURCE_DIR}/binaries NO_DEFAULT_PATH)
find_program(KAVRA_CMGEN cmgen)

function(kavra_place_helper_tools target)
  foreach(tool KAVRA_MATC KAVRA_CMGEN)
    if(NOT ${tool})
      message(FATAL_ERROR "${tool}: not found; install libfilament-tools (./kavra test does)")
    endif()
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KAVRA_MATC} ${KAVRA_CMGEN} $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
