# Turns the message resource table (key = text lines) into a C++ source file,
# so the texts travel inside the library.
file(READ ${INPUT} content)
set(delim "wavetile_res")
file(WRITE ${OUTPUT}
"// Generated from Core.Compressors.Wavelet.LocStrings.resources; do not edit.\n"
"namespace wavetile::resources {\n"
"extern const char* const kWaveletLocStrings;\n"
"const char* const kWaveletLocStrings = R\"${delim}(${content})${delim}\";\n"
"}\n")
