// Named mutexes on POSIX: one file per name in a private per-user directory,
// taken with flock. The lock belongs to the open file description, so each
// handle opens the file on its own, and the kernel drops the lock when its
// holder dies.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "NamedMutex.h"

namespace Platform {

namespace {

struct PosixMutex {
  int fd = -1;
  // Acquisitions through this handle not yet released; the file is locked
  // while it is above zero, as a Windows mutex counts its owner's waits.
  unsigned ownCount = 0;
};

std::mutex g_directoryMutex;
std::string g_directory;  // empty: the default directory

std::string DefaultDirectory() {
  return "/tmp/watchdog-mutex-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}

// Opens the mutex directory after making sure that no one but us can add,
// remove or replace a file in it. A directory that anyone else could
// change would let another user hold our locks or make us share theirs.
int OpenPrivateDirectory(bool create) {
  const std::string directory = MutexDirectory();
  if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // O_DIRECTORY reports a symbolic link as "not a directory"; the link
    // error names the actual refusal.
    struct stat info;
    if (errno == ENOTDIR && ::lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      errno = ELOOP;
    }
    return -1;
  }
  struct stat info;
  int refusal = 0;
  if (::fstat(fd, &info) != 0) {
    refusal = errno;
  } else if (info.st_uid != ::geteuid()) {
    refusal = EPERM;
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    refusal = EACCES;
  }
  if (refusal != 0) {
    ::close(fd);
    errno = refusal;
    return -1;
  }
  return fd;
}

// Opens the file of the mutex `name`; -1 with errno set when that fails.
int OpenMutexFile(const std::string& name, bool create) {
  if (name.empty()) {
    // Windows makes an unnamed, private mutex of an empty name; a mutex
    // that nobody else can find is refused on every system instead.
    errno = EINVAL;
    return -1;
  }
  const int directory = OpenPrivateDirectory(create);
  if (directory < 0) return -1;
  const std::string fileName = MutexFileName(name);
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  int fd;
  do {
    fd = ::openat(directory, fileName.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  const int openError = errno;
  ::close(directory);
  errno = openError;
  return fd;
}

MutexHandle NewHandle(int fd) {
  auto* mutex = new PosixMutex;
  mutex->fd = fd;
  return mutex;
}

// Takes the lock of one handle without waiting.
WaitResult Acquire(PosixMutex* mutex) {
  if (mutex == nullptr || mutex->fd < 0) {
    errno = EBADF;
    return WaitResult::Failed;
  }
  if (mutex->ownCount > 0) {
    ++mutex->ownCount;
    return WaitResult::Acquired;
  }
  int result;
  do {
    result = ::flock(mutex->fd, LOCK_EX | LOCK_NB);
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
  if (--mutex->ownCount == 0) ::flock(mutex->fd, LOCK_UN);
  return true;
}

}  // namespace

void SetMutexDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(g_directoryMutex);
  g_directory = directory;
}

std::string MutexDirectory() {
  std::lock_guard<std::mutex> lock(g_directoryMutex);
  return g_directory.empty() ? DefaultDirectory() : g_directory;
}

MutexHandle CreateNamedMutex(const std::string& name) {
  const int fd = OpenMutexFile(name, true);
  return fd < 0 ? nullptr : NewHandle(fd);
}

OpenMutexResult OpenNamedMutex(const std::string& name, MutexHandle* handle) {
  const int fd = OpenMutexFile(name, false);
  if (fd < 0) return errno == ENOENT ? OpenMutexResult::NotFound : OpenMutexResult::Failed;
  *handle = NewHandle(fd);
  return OpenMutexResult::Opened;
}

WaitResult TryAcquire(MutexHandle handle) { return Acquire(static_cast<PosixMutex*>(handle)); }

WaitResult TryAcquireAll(const std::vector<MutexHandle>& handles) {
  if (handles.empty()) {
    // Windows refuses an empty wait as an invalid parameter; so do we.
    errno = EINVAL;
    return WaitResult::Failed;
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const WaitResult result = Acquire(static_cast<PosixMutex*>(handles[i]));
    if (result != WaitResult::Acquired) {
      const int error = errno;
      while (i > 0) Release(static_cast<PosixMutex*>(handles[--i]));
      errno = error;
      return result;
    }
  }
  return WaitResult::Acquired;
}

bool ReleaseNamedMutex(MutexHandle handle) { return Release(static_cast<PosixMutex*>(handle)); }

void CloseNamedMutex(MutexHandle handle) {
  auto* mutex = static_cast<PosixMutex*>(handle);
  if (mutex == nullptr) return;
  const int savedErrno = errno;
  // Closing the last descriptor of the open file description drops its
  // lock as well; the explicit unlock keeps that true if the descriptor was
  // ever duplicated.
  if (mutex->ownCount > 0) ::flock(mutex->fd, LOCK_UN);
  ::close(mutex->fd);
  delete mutex;
  errno = savedErrno;
}

}  // namespace Platform
