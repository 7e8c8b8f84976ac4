# Turns a text file into a C++ source file that defines it as one string
# constant (SYMBOL, in namespace wavetile::resources), so that the text
# travels inside the program: the message resource table of the library
# (the default symbol), the map page of `wavetile serve`.
if(NOT DEFINED SYMBOL)
  set(SYMBOL kWaveletLocStrings)
endif()
file(READ ${INPUT} content)
get_filename_component(source_name ${INPUT} NAME)
set(delim "wavetile_res")
file(WRITE ${OUTPUT}
"// Generated from ${source_name}; do not edit.\n"
"namespace wavetile::resources {\n"
"extern const char* const ${SYMBOL};\n"
"const char* const ${SYMBOL} = R\"${delim}(${content})${delim}\";\n"
"}\n")
