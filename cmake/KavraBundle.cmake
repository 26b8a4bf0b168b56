# kavra_embed_bundle(target dir): the files of dir as an embedded asset bundle.
function(kavra_embed_bundle target dir)
  add_library(${target} INTERFACE)
endfunction()
