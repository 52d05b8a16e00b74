#include "MainLogic/Patcher/PathResolution.h"

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Patcher/PatchSystemTools.h"

namespace fs = boost::filesystem;

namespace PatchSystemTools {

namespace {

// More links than this on one path are taken for a loop.
constexpr int kMaxLinks = 40;

bool HasLinkOnItsWay(const fs::path& path) {
  fs::path walked;
  for (const fs::path& element : path) {
    walked /= element;
    if (IsLink(walked)) return true;
  }
  return false;
}

// `path` absolute, without "." and ".." elements nor a trailing separator.
fs::path Normal(const fs::path& path) {
  fs::path normal = fs::absolute(path).lexically_normal();
  if (normal.filename() == "." && normal.has_parent_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

bool IsLink(const fs::path& path) {
  boost::system::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

fs::path ResolvedPath(const fs::path& path) {
  if (!HasLinkOnItsWay(path)) return path;
  boost::system::error_code error;
  fs::path resolved = fs::absolute(path);
  for (int links = 0; links < kMaxLinks; ++links) {
    // Resolves every link that leads somewhere; one that leads nowhere is
    // left as the last element.
    resolved = fs::weakly_canonical(resolved, error);
    if (error) return path;
    if (!IsLink(resolved)) return resolved;
    const fs::path target = fs::read_symlink(resolved, error);
    if (error) return path;
    resolved = target.is_absolute() ? target : resolved.parent_path() / target;
  }
  return path;
}

bool SameFolder(const fs::path& a, const fs::path& b) {
  boost::system::error_code error;
  if (fs::exists(a, error) && fs::exists(b, error)) {
    const bool same = fs::equivalent(a, b, error);
    if (!error) return same;
  }
  return SamePathText(Normal(a), Normal(b));
}

}  // namespace PatchSystemTools
