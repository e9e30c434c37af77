// Files of this platform: what a replace by rename needs to reach the disk.
#pragma once

// Syncs the folder that holds path, so that a rename into it is durable.
// Best effort: a folder that cannot be opened (or a path too long) is left.
// Allocates nothing.
void OsSyncFolderOf(const char* path) noexcept;
