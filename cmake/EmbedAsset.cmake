# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DSYMBOL=NAME -P EmbedAsset.cmake
#
# Writes FILE's bytes as a C++ array `exam::assets::NAME` with its size `NAME_size`, for the
# window pictures that are built into the program.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
     "// Generated from ${INPUT} by cmake/EmbedAsset.cmake; do not edit.\n"
     "#include <cstddef>\n"
     "namespace exam::assets {\n"
     "extern const unsigned char ${SYMBOL}[];\n"
     "extern const std::size_t ${SYMBOL}_size;\n"
     "const unsigned char ${SYMBOL}[] = {${bytes}};\n"
     "const std::size_t ${SYMBOL}_size = ${size};\n"
     "}  // namespace exam::assets\n")
