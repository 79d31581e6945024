// Whether a folder or file reached through a mount is a view of the
// protected folder (the daemon's data directory). A bind mount shows the
// folder's own inodes and is caught by them (ProtectedInodes); an overlay
// or a FUSE mirror (bindfs) shows inodes of its own, and a write there
// lands in a folder whose path it does not name. The system's mount table
// says where such a mount's content lives: an overlay's upper layer, which
// takes its writes, and its lower layers, which it shows; a FUSE file
// system's source folder. Those places are judged again, by path, inode and
// their own mounts, a few levels deep.
//
// What the table cannot tell (a FUSE server that names no folder, a network
// share of the folder) is caught at the write itself: see NewLocalFile.
// Linux only; elsewhere nothing is a view.
#pragma once

#include <filesystem>

#include "corvane/connectors/local_save.hpp"

namespace corvane::connectors {

// Whether `path` (absolute, links resolved, its folders possibly not made
// yet), reached as the open descriptor `fd` of itself or of its deepest
// existing folder, stands through the mount holding `fd` for a place within
// `root` or one of `guarded`'s folders. `writing`: only where a write
// lands counts (an overlay's upper layer); else every layer it shows.
bool reaches_through_mount(int fd, const std::filesystem::path& path, const std::filesystem::path& root,
                           const ProtectedInodes& guarded, bool writing);

// The same against a protected folder already looked up: nothing of it is
// touched again.
bool reaches_through_mount(int fd, const std::filesystem::path& path, const ProtectedFolder& root, bool writing);

// Before a save's card: whether the folder `folder` (absolute, links
// resolved, possibly not made yet) lies within `root`, by path, by the
// inodes of its deepest existing folder, or through the mounts that hold
// it (where a write there lands).
bool save_folder_in_protected(const std::filesystem::path& folder, const ProtectedFolder& root);

}  // namespace corvane::connectors
