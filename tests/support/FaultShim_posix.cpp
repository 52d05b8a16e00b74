// A preloaded library (LD_PRELOAD) that makes one file operation of a
// program fail, for the tests that show what the program does after a
// failure at any point.
//
// Only calls on paths below FAULT_ROOT count (and writes to descriptors
// opened there), so that the program's log, its libraries and its
// temporary files stay out of it. Each call counts towards one kind:
//   rename  rename, renameat, renameat2
//   unlink  unlink, unlinkat without AT_REMOVEDIR
//   rmdir   rmdir, unlinkat with AT_REMOVEDIR
//   mkdir   mkdir, mkdirat
//   open    open, openat, creat, fopen (and their 64-bit names)
//   write   write, writev, pwrite on a descriptor opened below the root
//   sync    syncfs on a descriptor opened below the root
// With FAULT_KIND and FAULT_AT=N (from 1) set, the N-th call of that kind
// fails with the error number FAULT_ERRNO and does nothing; every other call
// runs. At exit the counts of every kind, and whether the fault was
// injected, are written to FAULT_REPORT ("kind count" lines, then
// "injected 0|1", or 2 with FAULT_ALSO_AT below).
//
// With FAULT_ALSO_AT=N the N-th call on a path, numbered over every kind as
// for FAULT_STOP_AT below, fails as well, with the same FAULT_ERRNO: a
// second fault, for a test that makes the program fail once and then makes
// one step of what it does about that fail too. The report's "injected"
// line then counts both.
//
// With FAULT_WATCH naming a folder below the root (the installation), the
// report also says whether anything there was changed before the fault was
// injected ("changed-before-fault 0|1"): a rename from or to it, an unlink,
// rmdir or mkdir in it, a file created or truncated in it, a write to a
// file opened there. Opening an existing file without truncating it is no
// change.
//
// With FAULT_NO_EXCHANGE=1, renameat2 with RENAME_EXCHANGE fails with EINVAL
// and does nothing, uncounted, as on a file system that can't exchange
// entries.
//
// For the tests that kill a program at a chosen operation: the calls on
// paths (every kind but write and sync) are also numbered together, from 1,
// in the order they are made. FAULT_TRACE names a file that receives one
// line per such call, "number kind path" (the absolute path; for a rename
// its target). With FAULT_STOP_AT=N the N-th of them, before it runs, creates the file
// FAULT_STOPPED and stops the process (SIGSTOP), for the test to kill it
// there.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

namespace {

enum Kind { kRename, kUnlink, kRmdir, kMkdir, kOpen, kWrite, kSync, kKinds };
const char* const kKindNames[kKinds] = {"rename", "unlink", "rmdir", "mkdir",
                                        "open",   "write",  "sync"};

struct State {
  std::mutex mutex;
  bool ready = false;
  std::string root;   // with a trailing '/'
  std::string watch;  // with a trailing '/'; empty: none
  bool changed = false;
  bool changedBeforeFault = false;
  std::set<int> watched;  // descriptors opened below `watch`
  int faultKind = -1;
  long faultAt = 0;
  int faultErrno = EIO;
  long counts[kKinds] = {};
  long alsoAt = 0;
  int injected = 0;
  std::set<int> descriptors;  // opened below the root
  long sequence = 0;          // calls on paths so far
  long stopAt = 0;
  std::string stopped;
  int trace = -1;
};

State& TheState() {
  static State* state = new State;  // never destroyed: calls come until the end
  return *state;
}

template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Setup(State& state) {
  if (state.ready) return;
  state.ready = true;
  if (const char* root = getenv("FAULT_ROOT")) {
    char resolved[PATH_MAX];
    state.root = realpath(root, resolved) ? resolved : root;
    state.root += '/';
  }
  if (const char* watch = getenv("FAULT_WATCH")) {
    char resolved[PATH_MAX];
    state.watch = realpath(watch, resolved) ? resolved : watch;
    state.watch += '/';
  }
  if (const char* kind = getenv("FAULT_KIND")) {
    for (int i = 0; i < kKinds; ++i) {
      if (strcmp(kind, kKindNames[i]) == 0) state.faultKind = i;
    }
  }
  if (const char* at = getenv("FAULT_AT")) state.faultAt = atol(at);
  if (const char* number = getenv("FAULT_ERRNO")) state.faultErrno = atoi(number);
  if (const char* at = getenv("FAULT_ALSO_AT")) state.alsoAt = atol(at);
  if (const char* at = getenv("FAULT_STOP_AT")) state.stopAt = atol(at);
  if (const char* stopped = getenv("FAULT_STOPPED")) state.stopped = stopped;
  if (const char* trace = getenv("FAULT_TRACE")) {
    state.trace = Real<int (*)(const char*, int, ...)>("open")(
        trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

// Numbers the call on `path`, traces it, and stops the process when it is
// the one to stop at. Returns its number.
long Sequence(State& state, Kind kind, const std::string& path) {
  const long number = ++state.sequence;
  if (state.trace >= 0) {
    const std::string line = std::to_string(number) + " " + kKindNames[kind] + " " + path + "\n";
    Real<ssize_t (*)(int, const void*, size_t)>("write")(state.trace, line.data(), line.size());
  }
  if (number == state.stopAt && !state.stopped.empty()) {
    const int fd = Real<int (*)(const char*, int, ...)>("open")(
        state.stopped.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) Real<int (*)(int)>("close")(fd);
    raise(SIGSTOP);
  }
  return number;
}

// The absolute text of `path` as seen from the directory `dirfd`.
std::string Absolute(int dirfd, const char* path) {
  if (path == nullptr) return std::string();
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
  } else {
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t length =
        Real<ssize_t (*)(const char*, char*, size_t)>("readlink")(link, target, sizeof target - 1);
    if (length > 0) base.assign(target, static_cast<size_t>(length));
  }
  return base + "/" + path;
}

bool Below(const State& state, const std::string& path) {
  return !state.root.empty() && path.compare(0, state.root.size(), state.root) == 0;
}

bool Watched(const State& state, const std::string& path) {
  return !state.watch.empty() &&
         (path.compare(0, state.watch.size(), state.watch) == 0 || path + "/" == state.watch);
}

// Counts a call of `kind` on `path` (from `dirfd`); true when it must fail.
// `changes` says whether the call, when it runs, changes what lies at
// `path`; `source` is a second path it changes (a rename's), if any.
bool Fails(Kind kind, int dirfd, const char* path, bool changes = true,
           const std::string& source = std::string()) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  Setup(state);
  const std::string absolute = Absolute(dirfd, path);
  if (!Below(state, absolute)) return false;
  const long sequence = Sequence(state, kind, absolute);
  const long number = ++state.counts[kind];
  if ((kind == state.faultKind && number == state.faultAt) || sequence == state.alsoAt) {
    ++state.injected;
    if (state.injected == 1) state.changedBeforeFault = state.changed;
    return true;
  }
  if (changes && (Watched(state, absolute) || (!source.empty() && Watched(state, source)))) {
    state.changed = true;
  }
  return false;
}

// Whether an open with `flags` of `path` changes it: it creates or
// truncates the file.
bool OpenChanges(int dirfd, const char* path, int flags) {
  if ((flags & O_TRUNC) != 0) return true;
  if ((flags & O_CREAT) == 0) return false;
  struct stat info;
  return fstatat(dirfd, path, &info, 0) != 0;
}

bool FopenChanges(const char* path, const char* mode) {
  if (mode[0] == 'w') return true;
  struct stat info;
  return mode[0] == 'a' && stat(path, &info) != 0;
}

// Counts a call of `kind` (write or sync) on the descriptor `fd`; true when
// it must fail.
bool DescriptorCallFails(Kind kind, int fd) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  Setup(state);
  if (state.descriptors.count(fd) == 0) return false;
  const long number = ++state.counts[kind];
  if (state.faultKind == kind && number == state.faultAt) {
    ++state.injected;
    if (state.injected == 1) state.changedBeforeFault = state.changed;
    return true;
  }
  if (kind == kWrite && state.watched.count(fd) != 0) state.changed = true;
  return false;
}

void Opened(int fd, int dirfd, const char* path) {
  if (fd < 0) return;
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  Setup(state);
  const std::string absolute = Absolute(dirfd, path);
  if (Below(state, absolute)) {
    state.descriptors.insert(fd);
  } else {
    state.descriptors.erase(fd);
  }
  if (Watched(state, absolute)) {
    state.watched.insert(fd);
  } else {
    state.watched.erase(fd);
  }
}

int Fail() {
  errno = TheState().faultErrno;
  return -1;
}

// The programs this one starts (the restarted launcher) run without it.
__attribute__((constructor)) void NotInherited() { unsetenv("LD_PRELOAD"); }

__attribute__((destructor)) void Report() {
  State& state = TheState();
  const char* report = getenv("FAULT_REPORT");
  if (report == nullptr) return;
  std::string text;
  for (int i = 0; i < kKinds; ++i)
    text += std::string(kKindNames[i]) + " " + std::to_string(state.counts[i]) + "\n";
  text += "injected " + std::to_string(state.injected) + "\n";
  if (!state.watch.empty()) {
    text += std::string("changed-before-fault ") + (state.changedBeforeFault ? "1" : "0") + "\n";
  }
  const int fd =
      Real<int (*)(const char*, int, ...)>("open")(report, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  Real<ssize_t (*)(int, const void*, size_t)>("write")(fd, text.data(), text.size());
  Real<int (*)(int)>("close")(fd);
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  if (Fails(kRename, AT_FDCWD, to, true, Absolute(AT_FDCWD, from))) return Fail();
  return Real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (Fails(kRename, toDir, to, true, Absolute(fromDir, from))) return Fail();
  return Real<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if ((flags & RENAME_EXCHANGE) != 0 && getenv("FAULT_NO_EXCHANGE") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (Fails(kRename, toDir, to, true, Absolute(fromDir, from))) return Fail();
  return Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromDir, from,
                                                                                  toDir, to, flags);
}

int unlink(const char* path) {
  if (Fails(kUnlink, AT_FDCWD, path)) return Fail();
  return Real<int (*)(const char*)>("unlink")(path);
}

int rmdir(const char* path) {
  if (Fails(kRmdir, AT_FDCWD, path)) return Fail();
  return Real<int (*)(const char*)>("rmdir")(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  if (Fails((flags & AT_REMOVEDIR) != 0 ? kRmdir : kUnlink, dirfd, path)) return Fail();
  return Real<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (Fails(kMkdir, AT_FDCWD, path)) return Fail();
  return Real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (Fails(kMkdir, dirfd, path)) return Fail();
  return Real<int (*)(int, const char*, mode_t)>("mkdirat")(dirfd, path, mode);
}

#define FAULT_SHIM_OPEN(name)                                                            \
  int name(const char* path, int flags, ...) {                                           \
    va_list args;                                                                        \
    va_start(args, flags);                                                               \
    const mode_t mode = ModeOf(flags, args);                                             \
    va_end(args);                                                                        \
    if (Fails(kOpen, AT_FDCWD, path, OpenChanges(AT_FDCWD, path, flags))) return Fail(); \
    const int fd = Real<int (*)(const char*, int, ...)>(#name)(path, flags, mode);       \
    Opened(fd, AT_FDCWD, path);                                                          \
    return fd;                                                                           \
  }
FAULT_SHIM_OPEN(open)
FAULT_SHIM_OPEN(open64)

#define FAULT_SHIM_OPENAT(name)                                                                \
  int name(int dirfd, const char* path, int flags, ...) {                                      \
    va_list args;                                                                              \
    va_start(args, flags);                                                                     \
    const mode_t mode = ModeOf(flags, args);                                                   \
    va_end(args);                                                                              \
    if (Fails(kOpen, dirfd, path, OpenChanges(dirfd, path, flags))) return Fail();             \
    const int fd = Real<int (*)(int, const char*, int, ...)>(#name)(dirfd, path, flags, mode); \
    Opened(fd, dirfd, path);                                                                   \
    return fd;                                                                                 \
  }
FAULT_SHIM_OPENAT(openat)
FAULT_SHIM_OPENAT(openat64)

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

#define FAULT_SHIM_FOPEN(name)                                                 \
  FILE* name(const char* path, const char* mode) {                             \
    if (Fails(kOpen, AT_FDCWD, path, FopenChanges(path, mode))) {              \
      Fail();                                                                  \
      return nullptr;                                                          \
    }                                                                          \
    FILE* file = Real<FILE* (*)(const char*, const char*)>(#name)(path, mode); \
    if (file != nullptr) Opened(fileno(file), AT_FDCWD, path);                 \
    return file;                                                               \
  }
FAULT_SHIM_FOPEN(fopen)
FAULT_SHIM_FOPEN(fopen64)

ssize_t write(int fd, const void* buffer, size_t size) {
  if (DescriptorCallFails(kWrite, fd)) return Fail();
  return Real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buffer, size);
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
  if (DescriptorCallFails(kWrite, fd)) return Fail();
  return Real<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, vectors, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  if (DescriptorCallFails(kWrite, fd)) return Fail();
  return Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buffer, size, offset);
}

int syncfs(int fd) {
  if (DescriptorCallFails(kSync, fd)) return Fail();
  return Real<int (*)(int)>("syncfs")(fd);
}

}  // extern "C"
