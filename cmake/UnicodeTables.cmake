# Unicode tables (character classes, full case mappings) generated at build time from the Unicode
# Character Database of Debian's unicode-data package: the same Unicode version as the ICU of the
# Linux build, so both builds classify and map every character alike.
set(MURLA_UCD_DIR "/usr/share/unicode" CACHE PATH "Folder of the Unicode Character Database")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_ucd_files
  "${MURLA_UCD_DIR}/UnicodeData.txt" "${MURLA_UCD_DIR}/SpecialCasing.txt"
  "${MURLA_UCD_DIR}/DerivedCoreProperties.txt" "${MURLA_UCD_DIR}/PropList.txt")
foreach(f ${_ucd_files})
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "${f} is missing: install unicode-data (scripts/packages.txt)")
  endif()
endforeach()

set(MURLA_UNICODE_TABLES_SOURCE "${CMAKE_BINARY_DIR}/generated/unicode_tables_data.cpp")
add_custom_command(
  OUTPUT "${MURLA_UNICODE_TABLES_SOURCE}"
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/cmake/unicode_tables.py" "${MURLA_UCD_DIR}"
          "${MURLA_UNICODE_TABLES_SOURCE}"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/unicode_tables.py" ${_ucd_files}
  COMMENT "Generating Unicode tables from ${MURLA_UCD_DIR}"
  VERBATIM)
