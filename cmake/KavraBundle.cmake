# kavra_embed_bundle(target dir ACCESSOR ns::name [FILES file ...] [QUALITY q] [WINDOW w])
#
# Makes `target` a library that embeds every file of `dir` as an asset bundle and exposes
#   std::shared_ptr<const shell::AssetBundle> ns::name();
# Each file becomes one Brotli stream; the streams lie back to back in one blob that an assembly
# file pulls into the executable's read-only data with .incbin, and a generated .cpp holds the
# perfect-hash table over their keys ("/" + path relative to `dir`). Nothing runs at start.
#
# The folder is globbed, so adding or removing a file re-runs CMake and editing one rebuilds
# the bundle. FILES lists the files instead (under `dir`), for a folder made during the build.
# QUALITY and WINDOW are Brotli's (defaults 11 and 24).

enable_language(ASM)

if(NOT TARGET kavra_bundle_pack)
  add_executable(kavra_bundle_pack ${CMAKE_CURRENT_LIST_DIR}/../context/bundle_pack.cpp)
  target_include_directories(kavra_bundle_pack PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_link_libraries(kavra_bundle_pack PRIVATE PkgConfig::BROTLI)
endif()

function(kavra_embed_bundle target dir)
  cmake_parse_arguments(B "" "ACCESSOR;QUALITY;WINDOW" "FILES" ${ARGN})
  if(NOT B_ACCESSOR)
    message(FATAL_ERROR "kavra_embed_bundle(${target}): ACCESSOR ns::name is required")
  endif()
  if(NOT B_QUALITY)
    set(B_QUALITY 11)
  endif()
  if(NOT B_WINDOW)
    set(B_WINDOW 24)
  endif()
  if(B_FILES)
    set(files ${B_FILES})
  else()
    file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${dir}/*)
  endif()
  list(SORT files)

  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(symbol kavra_bundle_${target}_blob)
  string(MAKE_C_IDENTIFIER ${symbol} symbol)
  list(JOIN files "\n" file_lines)
  file(GENERATE OUTPUT ${out}/files.txt CONTENT "${file_lines}\n")

  add_custom_command(
    OUTPUT ${out}/bundle.bin ${out}/table.cpp
    COMMAND kavra_bundle_pack --root ${dir} --list ${out}/files.txt
            --blob ${out}/bundle.bin --source ${out}/table.cpp
            --symbol ${symbol} --accessor ${B_ACCESSOR}
            --quality ${B_QUALITY} --window ${B_WINDOW}
    DEPENDS kavra_bundle_pack ${out}/files.txt ${files}
    COMMENT "Packing ${dir} into the asset bundle ${target}"
    VERBATIM)

  # .incbin is invisible to the compiler's dependency scan, so the blob is named here.
  string(REPLACE "\\" "\\\\" blob_path "${out}/bundle.bin")
  string(REPLACE "\"" "\\\"" blob_path "${blob_path}")
  file(CONFIGURE OUTPUT ${out}/blob.s CONTENT
"    .section .rodata
    .balign 64
    .globl ${symbol}
    .hidden ${symbol}
    .type ${symbol}, @object
${symbol}:
    .incbin \"${blob_path}\"
    .size ${symbol}, . - ${symbol}
    .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${out}/blob.s PROPERTIES OBJECT_DEPENDS ${out}/bundle.bin)

  add_library(${target} STATIC ${out}/table.cpp ${out}/blob.s)
  target_link_libraries(${target} PUBLIC kavra_shell)
endfunction()
