// The opening of every JSON document the programs write: its kind and
// version (`schema`, "NAME/VERSION"), the program and the project's version.
// docs/json.md lists every document's fields. Free functions without state.
#pragma once

#include <string>

#include "common/text.h"

namespace jsondoc {

// The project's version, as --version prints it.
inline const char* projectVersion() { return PROJECT_VERSION; }

// `"schema": "SCHEMA", "program": "PROGRAM", "version": "V"`: the first
// members of a document, without braces.
inline std::string head(const std::string& schema, const std::string& program) {
  return "\"schema\": " + text::jsonString(schema) + ", \"program\": " + text::jsonString(program) +
         ", \"version\": " + text::jsonString(projectVersion());
}

}  // namespace jsondoc
