# kavra_generate_context(target config.json)
#
# Turns the application configuration into code: a library with
#   const shell::Config& context::compiled_config();
#   const shell::PackageInfo& context::compiled_package();
#   shell::Icon context::default_window_icon();
#   const char* context::build_commit();   // the revision the build was made from
#   context::BuildInfo (context/build_info.h): the versions and that revision together
# The configuration is checked here, so a bad one never builds.

set(KAVRA_UPDATE_PUBKEY "" CACHE STRING
  "Update-signature public key (Base64 of a minisign public-key file); empty: the release key of context/kavra.conf.json")

function(kavra_json_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(kavra_generate_context target config)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${config})
  file(READ ${config} json)
  foreach(key productName version identifier)
    string(JSON cfg_${key} GET "${json}" ${key})
  endforeach()
  if(cfg_identifier MATCHES "\\.agent$")
    message(FATAL_ERROR "context: the identifier must not end in \".agent\" (reserved for bare binaries)")
  endif()
  if(NOT cfg_identifier MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)+$")
    message(FATAL_ERROR "context: the identifier must be a reverse-domain name")
  endif()
  if(NOT cfg_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "context: version ${cfg_version} differs from the project's ${PROJECT_VERSION}")
  endif()
  string(JSON window_count LENGTH "${json}" app windows)
  string(JSON window_label GET "${json}" app windows 0 label)
  if(NOT window_count EQUAL 1 OR NOT window_label STREQUAL "main")
    message(FATAL_ERROR "context: exactly one window, \"main\", is configured")
  endif()
  foreach(key label url title width height minWidth minHeight dragDropEnabled additionalBrowserArgs)
    string(JSON win_${key} GET "${json}" app windows 0 ${key})
  endforeach()
  if(win_dragDropEnabled)
    set(win_dragDropEnabled true)
  else()
    set(win_dragDropEnabled false)
  endif()
  foreach(key name packageName authors description)
    string(JSON pkg_${key} GET "${json}" package ${key})
  endforeach()
  string(JSON cfg_dist GET "${json}" build frontendDist)
  string(JSON cfg_dev_url GET "${json}" build devUrl)
  string(JSON cfg_licence GET "${json}" bundle licenseFile)
  string(JSON cfg_plugins GET "${json}" plugins)
  if(KAVRA_UPDATE_PUBKEY)
    string(JSON cfg_plugins SET "${cfg_plugins}" updater pubkey "\"${KAVRA_UPDATE_PUBKEY}\"")
  endif()
  string(JSON pubkey GET "${cfg_plugins}" updater pubkey)
  string(LENGTH "${pubkey}" pubkey_length)
  if(NOT pubkey_length EQUAL 152)
    message(FATAL_ERROR "context: the update public key must be 152 characters of Base64")
  endif()

  set(icons "")
  string(JSON icon_count LENGTH "${json}" bundle icon)
  math(EXPR last "${icon_count} - 1")
  foreach(i RANGE ${last})
    string(JSON icon GET "${json}" bundle icon ${i})
    string(APPEND icons "\"${icon}\", ")
  endforeach()
  set(bins "")
  string(JSON bin_count LENGTH "${json}" bundle externalBin)
  math(EXPR last "${bin_count} - 1")
  foreach(i RANGE ${last})
    string(JSON bin GET "${json}" bundle externalBin ${i})
    string(APPEND bins "\"${bin}\", ")
  endforeach()

  # The 32 x 32 default window icon as raw RGBA bytes.
  file(READ ${PROJECT_SOURCE_DIR}/icons/32x32.rgba icon_hex HEX)
  string(LENGTH "${icon_hex}" icon_hex_length)
  if(NOT icon_hex_length EQUAL 8192)
    message(FATAL_ERROR "context: icons/32x32.rgba must hold 4096 bytes")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")

  foreach(v cfg_productName cfg_version cfg_identifier win_label win_url win_title
            win_additionalBrowserArgs pkg_name pkg_packageName pkg_authors pkg_description
            cfg_dist cfg_dev_url cfg_licence)
    kavra_json_escape(${v}_q "${${v}}")
  endforeach()
  string(REPLACE "\"" "\\\"" plugins_escaped "${cfg_plugins}")
  string(REPLACE "\n" "" plugins_escaped "${plugins_escaped}")

  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/context_data.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/context/context_data.cpp.in ${out} @ONLY)

  # The build's revision, refreshed at every build; the file changes only with the revision.
  set(commit_file ${CMAKE_CURRENT_BINARY_DIR}/generated/build_commit.cpp)
  add_custom_target(${target}_commit
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${commit_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/KavraCommit.cmake
    BYPRODUCTS ${commit_file})
  add_library(${target} STATIC ${out} ${commit_file} ${PROJECT_SOURCE_DIR}/src/context/generate.cpp
    ${PROJECT_SOURCE_DIR}/src/context/build_info.cpp)
  add_dependencies(${target} ${target}_commit)
  target_link_libraries(${target} PUBLIC kavra_shell)
endfunction()
