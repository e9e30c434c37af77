// Files of this platform: what a replace by rename needs to reach the disk.
#pragma once

// Syncs the folder that holds path, so that a rename into it is durable.
// False when the sync failed (or the path is too long); a folder this user
// may not read, or one its file system cannot sync, is left and answers true.
// Allocates nothing.
bool OsSyncFolderOf(const char* path) noexcept;
