// Paths reached through symbolic links, and folders named in more than one
// way.
//
// A staging directory or a destination may be given through a link (a
// launcher that keeps its downloads on another disk, a home folder that is
// a link). Every step of a run must then work on one and the same folder:
// a journal written through the link and a clean-up of the link itself
// would leave the journal and the backups behind. So such a path is
// resolved once, at the start, and the later steps take what it resolved to.
#pragma once

#include <boost/filesystem/path.hpp>

namespace PatchSystemTools {

// `path` made absolute with every link on its way resolved, also a last
// element that is a link leading nowhere (what the link names is then the
// answer). A path with no link on its way is returned as it is given, so
// that its text, which logs and records carry, stays the caller's. A path
// that can't be resolved (a loop of links, a folder that can't be read) is
// returned as it is given too: the steps that use it then report the cause.
boost::filesystem::path ResolvedPath(const boost::filesystem::path& path);

// True when the entry at `path` is a link (looked at without following it).
bool IsLink(const boost::filesystem::path& path);

// True when `a` and `b` name the same folder: the same existing folder as
// the system tells files apart, or, when either does not exist, the same
// text once made absolute with "." and ".." elements taken out
// (SamePathText, PatchSystemTools.h).
bool SameFolder(const boost::filesystem::path& a, const boost::filesystem::path& b);

}  // namespace PatchSystemTools
