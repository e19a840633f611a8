# Writes a file's bytes as a C++ array, for a text a program carries as it stands (the
# pre-commit hook that env-editor --git-setup installs):
#   cmake -DINPUT=FILE -DOUTPUT=FILE.inc -DNAME=kName -P EmbedFile.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.new" "// Made from ${NAME}'s source by cmake/EmbedFile.cmake.\ninline constexpr unsigned char ${NAME}[] = {${bytes}};\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
