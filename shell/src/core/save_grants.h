// The paths the user chose in a save dialog of this process. save_xlsx writes only to such a path,
// once: the dialog's answer is the grant, and the write that follows uses it up, so a page script
// cannot pick the file an export overwrites. A grant belongs to the document whose dialog chose it
// and ends with that document.
#pragma once

#include <cstdint>
#include <string>

namespace tovana::shell {

// Records `path` as chosen by the user in a dialog that `document` asked for. False (and nothing
// granted) when another document took over meanwhile. Safe from any thread.
bool grant_save_path(const std::string& path, uint64_t document);

// True when `path` was granted to the current document and not used yet; the grant is gone afterwards.
bool take_save_grant(const std::string& path);

// `document` takes over: every unused grant of the documents before it ends.
void begin_save_grants_of(uint64_t document);

}  // namespace tovana::shell
