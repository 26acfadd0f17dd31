# Writes the bytes of INPUT into OUTPUT as a C++ source that defines the character array NAME
# (NUL-terminated) in namespace qz. Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P EmbedText.cmake
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
get_filename_component(_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Made at build time from ${_name}; do not edit.\n"
  "namespace qz {\n"
  "extern const char ${NAME}[];\n"
  "const char ${NAME}[] = {\n    ${_bytes}'\\0'};\n"
  "}  // namespace qz\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
