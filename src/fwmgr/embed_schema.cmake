# Writes OUT, a C++ source holding every *.sql file below DIR (relative name and text, in name order), so that
# the schema travels inside the binary. Run at build time whenever a schema file changes.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT files)
set(body "")
foreach(f IN LISTS files)
  file(READ ${DIR}/${f} text)
  string(APPEND body "    {\"${f}\", R\"tolva_sql(${text})tolva_sql\"},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from src/fwmgr/schema at build time; do not edit.\n"
  "#include \"fwmgr/internal/schema.h\"\n\n"
  "namespace fwmgr::internal {\n\n"
  "const std::vector<SchemaFile>& EmbeddedSchema() {\n"
  "  static const std::vector<SchemaFile> files = {\n${body}  };\n"
  "  return files;\n}\n\n}  // namespace fwmgr::internal\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
