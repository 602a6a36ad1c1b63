# Builds the description of a scan directory, python/pi0facts/manifest.schema.json,
# into pi0hepmc as a header made when CMake configures: the schema's text, which
# pi0hepmc validates manifests against, and the names it gives the manifest
# file, the jobs' folder, the tool, the format and a finished job's status.
#
#   pi0hepmc_manifest_schema_header(SCHEMA_FILE HEADER_FILE)
function(pi0hepmc_manifest_schema_header schema_file header_file)
  file(READ "${schema_file}" schema)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${schema_file}")
  string(JSON manifest GET "${schema}" x-manifest)
  string(JSON jobs_folder GET "${schema}" x-jobs-folder)
  string(JSON status_done GET "${schema}" x-status-done)
  string(JSON tool GET "${schema}" properties tool const)
  string(JSON format GET "${schema}" properties format const)
  set(text "// Made from python/pi0facts/manifest.schema.json by pi0hepmc/manifest_schema.cmake\n")
  string(APPEND text "// when CMake configures. Do not edit; change the schema.\n")
  string(APPEND text "#pragma once\n#include <string_view>\n\n")
  string(APPEND text "namespace pi0hepmc::manifest_schema {\n\n")
  string(APPEND text "inline constexpr std::string_view kManifest = \"${manifest}\";\n")
  string(APPEND text "inline constexpr std::string_view kJobsFolder = \"${jobs_folder}\";\n")
  string(APPEND text "inline constexpr std::string_view kTool = \"${tool}\";\n")
  string(APPEND text "inline constexpr int kFormat = ${format};\n")
  string(APPEND text "inline constexpr std::string_view kStatusDone = \"${status_done}\";\n\n")
  string(APPEND text "// The schema itself.\n")
  string(APPEND text "inline constexpr std::string_view kSchema = R\"pi0schema(${schema})pi0schema\";\n\n")
  string(APPEND text "}  // namespace pi0hepmc::manifest_schema\n")
  file(CONFIGURE OUTPUT "${header_file}" CONTENT "${text}" @ONLY)
endfunction()
