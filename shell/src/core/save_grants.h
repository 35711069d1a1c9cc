// The paths the user chose in a save dialog of this process. save_xlsx writes only to such a path,
// once: the dialog's answer is the grant, and the write that follows uses it up, so a page script
// cannot pick the file an export overwrites.
#pragma once

#include <string>

namespace tovana::shell {

// Records `path` as chosen by the user. Safe from any thread.
void grant_save_path(const std::string& path);

// True when `path` was granted and not used yet; the grant is gone afterwards.
bool take_save_grant(const std::string& path);

}  // namespace tovana::shell
