// Appending one line to a log file that other processes may read, append to and delete at the
// same time: the file is opened anew for each line (created, owner only, when missing; a link at
// the name is not followed) and the whole line goes in one append write, so lines of different
// writers never mix. linux/posix_append_file.cpp implements it with O_APPEND.
//
// Windows form: CreateFileW with FILE_APPEND_DATA, OPEN_ALWAYS and FILE_SHARE_READ |
// FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_OPEN_REPARSE_POINT, then one WriteFile under an
// exclusive lock of a byte far past the end that only the writers take.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tovana::platform {

Status append_line(const std::string& path, std::string_view line);

}  // namespace tovana::platform
