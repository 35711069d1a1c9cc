// The schema texts of the workspace database (versions 1, 2 and the version-3 column).
#pragma once

namespace tovana::storage {

extern const char* const kSchemaText1;
extern const char* const kSchemaText2;
extern const char* const kSchemaVersion3;

}  // namespace tovana::storage
