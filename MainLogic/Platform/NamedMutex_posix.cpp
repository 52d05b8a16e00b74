// Named mutexes on POSIX: one file per name in a private per-user directory,
// taken with flock. The lock belongs to the open file description, so each
// handle opens the file on its own, and the kernel drops the lock when its
// holder dies.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "Detail/MutexDirectory_posix.h"
#include "NamedMutex.h"
#include "ScopedFd.h"

namespace Platform {

namespace {

struct PosixMutex {
  ScopedFd fd;
  // Acquisitions through this handle not yet released; the file is locked
  // while it is above zero, as a Windows mutex counts its owner's waits.
  unsigned ownCount = 0;
};

std::mutex g_directoryMutex;
std::string g_directory;         // empty: the default directory
std::string g_defaultDirectory;  // the default, chosen on first use
// The mutex directory opened and checked once, and the path it was opened
// under: every mutex of a lock (65 of them) is opened relative to it.
ScopedFd g_directoryFd;
std::string g_directoryFdPath;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// True when `path` is a real directory (not a link) owned by the effective
// user that no one else may write to; `forbidden` are the mode bits that
// others must not have.
bool IsOwnDirectory(const std::string& path, mode_t forbidden) {
  struct stat info;
  return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & forbidden) == 0;
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

std::string CurrentDirectoryLocked() {
  if (!g_directory.empty()) return g_directory;
  if (g_defaultDirectory.empty()) g_defaultDirectory = DefaultMutexDirectory();
  return g_defaultDirectory;
}

void ForgetDirectoryLocked() {
  g_directoryFd.Reset();
  g_directoryFdPath.clear();
}

// Creates the missing parents of `directory` (mode 0700) below an existing
// ancestor; errors show when the directory itself is made.
void CreateParents(const std::string& directory) {
  for (std::size_t slash = directory.find('/', 1); slash != std::string::npos;
       slash = directory.find('/', slash + 1)) {
    ::mkdir(directory.substr(0, slash).c_str(), 0700);
  }
}

// Opens the mutex directory after making sure that no one but us can add,
// remove or replace a file in it. A directory that anyone else could
// change would let another user hold our locks or make us share theirs.
// Checked once: the descriptor is kept and every mutex file is opened
// relative to it. -1 with errno and `*problem` set when it is refused.
// Called with g_directoryMutex held.
int OpenPrivateDirectoryLocked(bool create, std::string* problem) {
  const std::string directory = CurrentDirectoryLocked();
  if (g_directoryFd.Valid() && g_directoryFdPath == directory) return g_directoryFd.Get();
  ForgetDirectoryLocked();
  if (create) {
    CreateParents(directory);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      *problem =
          "the mutex directory " + Quoted(directory) + " can't be created: " + std::strerror(error);
      errno = error;
      return -1;
    }
  }
  ScopedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    int error = errno;
    struct stat info;
    const bool present = ::lstat(directory.c_str(), &info) == 0;
    if (error == ENOTDIR && present && S_ISLNK(info.st_mode)) {
      // O_DIRECTORY reports a symbolic link as "not a directory"; the link
      // error names the actual refusal.
      error = ELOOP;
      *problem = "the mutex directory " + Quoted(directory) + " is a symbolic link";
    } else if (error == ENOTDIR && present) {
      *problem = "the mutex directory " + Quoted(directory) + " is not a directory";
    } else {
      *problem =
          "the mutex directory " + Quoted(directory) + " can't be opened: " + std::strerror(error);
    }
    errno = error;
    return -1;
  }
  struct stat info;
  int refusal = 0;
  if (::fstat(fd.Get(), &info) != 0) {
    refusal = errno;
    *problem = "the mutex directory " + Quoted(directory) +
               " can't be examined: " + std::strerror(refusal);
  } else if (info.st_uid != ::geteuid()) {
    refusal = EPERM;
    *problem = "the mutex directory " + Quoted(directory) + " belongs to another user (uid " +
               std::to_string(static_cast<unsigned long>(info.st_uid)) + ")";
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    refusal = EACCES;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *problem =
        "the mutex directory " + Quoted(directory) + " is open to other users (mode " + mode + ")";
  }
  if (refusal != 0) {
    errno = refusal;
    return -1;
  }
  g_directoryFd = std::move(fd);
  g_directoryFdPath = directory;
  return g_directoryFd.Get();
}

// Opens the file of the mutex `name`; -1 with errno set when that fails.
int OpenMutexFile(const std::string& name, bool create) {
  if (name.empty()) {
    // Windows makes an unnamed, private mutex of an empty name; a mutex
    // that nobody else can find is refused on every system instead.
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_directoryMutex);
  const std::string fileName = MutexFileName(name);
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  for (int attempt = 0;; ++attempt) {
    std::string problem;
    const int directory = OpenPrivateDirectoryLocked(create, &problem);
    if (directory < 0) return -1;
    int fd;
    do {
      fd = ::openat(directory, fileName.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    // A directory removed since it was checked is made and checked again.
    if (fd < 0 && errno == ENOENT && create && attempt == 0) {
      ForgetDirectoryLocked();
      continue;
    }
    return fd;
  }
}

PosixMutex* NewMutex(int fd) {
  auto* mutex = new PosixMutex;
  mutex->fd.Reset(fd);
  return mutex;
}

// Takes the lock of one handle without waiting.
WaitResult Acquire(PosixMutex* mutex) {
  if (mutex == nullptr || !mutex->fd.Valid()) {
    errno = EBADF;
    return WaitResult::Failed;
  }
  if (mutex->ownCount > 0) {
    ++mutex->ownCount;
    return WaitResult::Acquired;
  }
  int result;
  do {
    result = ::flock(mutex->fd.Get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return errno == EWOULDBLOCK ? WaitResult::Timeout : WaitResult::Failed;
  mutex->ownCount = 1;
  return WaitResult::Acquired;
}

bool Release(PosixMutex* mutex) {
  if (mutex == nullptr || mutex->ownCount == 0) {
    errno = EPERM;
    return false;
  }
  if (--mutex->ownCount == 0) ::flock(mutex->fd.Get(), LOCK_UN);
  return true;
}

}  // namespace

std::string DefaultMutexDirectory() {
  // The system's private directory of the user's session, when there is one
  // that is what it claims to be.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && IsOwnDirectory(runtime, S_IRWXG | S_IRWXO)) {
    return std::string(runtime) + "/watchdog-mutex";
  }
  // Below a home that only its user can write to, no one else can create
  // the directory first.
  const std::string home = HomeDirectory();
  if (home != "/" && IsOwnDirectory(home, S_IWGRP | S_IWOTH)) {
    return home + "/.cache/watchdog-mutex";
  }
  return "/tmp/watchdog-mutex-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}

void SetMutexDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(g_directoryMutex);
  g_directory = directory;
  ForgetDirectoryLocked();
}

std::string MutexDirectory() {
  std::lock_guard<std::mutex> lock(g_directoryMutex);
  return CurrentDirectoryLocked();
}

std::string SessionMutexName(const std::string& name) { return name; }

ScopedFd Detail::OpenMutexDirectory(std::string* directory, std::string* problem) {
  std::lock_guard<std::mutex> lock(g_directoryMutex);
  const int fd = OpenPrivateDirectoryLocked(true, problem);
  *directory = CurrentDirectoryLocked();
  if (fd < 0) return ScopedFd();
  ScopedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.Valid()) {
    const int error = errno;
    *problem =
        "the mutex directory " + Quoted(*directory) + " can't be opened: " + std::strerror(error);
    errno = error;
  }
  return copy;
}

std::string MutexDirectoryProblem() {
  std::lock_guard<std::mutex> lock(g_directoryMutex);
  const int savedErrno = errno;
  std::string problem;
  OpenPrivateDirectoryLocked(true, &problem);
  errno = savedErrno;
  return problem;
}

MutexHandle CreateNamedMutex(const std::string& name) {
  const int fd = OpenMutexFile(name, true);
  return fd < 0 ? MutexHandle() : MutexHandle(NewMutex(fd));
}

OpenMutexResult OpenNamedMutex(const std::string& name, MutexHandle* handle) {
  const int fd = OpenMutexFile(name, false);
  if (fd < 0) return errno == ENOENT ? OpenMutexResult::NotFound : OpenMutexResult::Failed;
  *handle = MutexHandle(NewMutex(fd));
  return OpenMutexResult::Opened;
}

WaitResult TryAcquire(const MutexHandle& handle) {
  return Acquire(static_cast<PosixMutex*>(handle.handle_.Get()));
}

WaitResult TryAcquireAll(const std::vector<MutexHandle>& handles) {
  if (handles.empty()) {
    // Windows refuses an empty wait as an invalid parameter; so do we.
    errno = EINVAL;
    return WaitResult::Failed;
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const WaitResult result = Acquire(static_cast<PosixMutex*>(handles[i].handle_.Get()));
    if (result != WaitResult::Acquired) {
      const int error = errno;
      while (i > 0) Release(static_cast<PosixMutex*>(handles[--i].handle_.Get()));
      errno = error;
      return result;
    }
  }
  return WaitResult::Acquired;
}

bool ReleaseNamedMutex(const MutexHandle& handle) {
  return Release(static_cast<PosixMutex*>(handle.handle_.Get()));
}

void MutexHandle::Traits::Free(void* handle) {
  auto* mutex = static_cast<PosixMutex*>(handle);
  const int savedErrno = errno;
  // Closing the last descriptor of the open file description drops its
  // lock as well; the explicit unlock keeps that true if the descriptor was
  // ever duplicated.
  if (mutex->ownCount > 0) ::flock(mutex->fd.Get(), LOCK_UN);
  // The descriptor is closed with its owner.
  delete mutex;
  errno = savedErrno;
}

}  // namespace Platform
