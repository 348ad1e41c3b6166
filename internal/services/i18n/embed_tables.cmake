# Writes OUT, a C++ source defining the translation tables as string constants, from the JSON
# files EN and RU. Run at build time so the program never reads the files itself.
set(delim "qbjson")
file(READ "${EN}" en)
file(READ "${RU}" ru)
foreach(text IN ITEMS "${en}" "${ru}")
  string(FIND "${text}" ")${delim}\"" pos)
  if(NOT pos EQUAL -1)
    message(FATAL_ERROR "a translation table contains the raw-string delimiter")
  endif()
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from translations/*.json at build time; do not edit.\n"
  "#include \"internal/services/i18n/tables.h\"\n\n"
  "namespace i18n {\n\n"
  "Tables EmbeddedTables() {\n"
  "  static constexpr char en[] = R\"${delim}(${en})${delim}\";\n"
  "  static constexpr char ru[] = R\"${delim}(${ru})${delim}\";\n"
  "  return Tables{en, ru};\n"
  "}\n\n"
  "}  // namespace i18n\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
