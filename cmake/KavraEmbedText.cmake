# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=ns::name -P KavraEmbedText.cmake
#
# Writes a .cpp that defines `extern const char* const <SYMBOL>` holding the text of INPUT, so a
# small text file (a script) travels inside the executable. Run at build time by a custom
# command that depends on INPUT.
file(READ ${INPUT} content)
string(FIND "${content}" ")KAVRA_EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
get_filename_component(source_name ${INPUT} NAME)
string(REGEX REPLACE "::[^:]*$" "" ns "${SYMBOL}")
string(REGEX REPLACE "^.*::" "" name "${SYMBOL}")
file(WRITE ${OUTPUT} "// Generated from ${source_name}; do not edit.\nnamespace ${ns} {\n\nextern const char* const ${name};\nconst char* const ${name} = R\"KAVRA_EMBED(${content})KAVRA_EMBED\";\n\n}  // namespace ${ns}\n")
