// The checks made before files are moved: volume identity, writable folders,
// path limits, the lock file opened without following links, the in-use
// classification of a refused open, and the choice of the mutex directory.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Platform/LockFile.h"
#include "MainLogic/Platform/NamedMutex.h"
#include "MainLogic/Platform/VolumeChecks.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

// Runs the platform layer against real files, links and folders in temporary directories, and
// feeds the in-use classification with error values made by hand. A refusal is judged by the
// return value together with the recorded system error or the problem text that the call hands
// back. The mutex directory is one setting for the whole process, which on POSIX places both the
// session's lock file and the named mutexes, so the tests that set it end by setting an empty one.
// Steps that need a privilege or a second file system are tried first, and the row or test is left
// out when they fail.
TEST(InUseError, OnlyInUseErrorsAreWorthWaitingFor) {
  struct Row {
    const char* name;
    int system;
    bool inUse;
  };
#ifdef _WIN32
  const Row rows[] = {{"sharing violation", ERROR_SHARING_VIOLATION, true},
                      {"lock violation", ERROR_LOCK_VIOLATION, true},
                      {"access denied", ERROR_ACCESS_DENIED, false},
                      {"file not found", ERROR_FILE_NOT_FOUND, false},
                      {"nothing", 0, false}};
#else
  const Row rows[] = {{"text file busy", ETXTBSY, true},    {"busy", EBUSY, true},
                      {"permission denied", EACCES, false}, {"not permitted", EPERM, false},
                      {"is a directory", EISDIR, false},    {"nothing", 0, false}};
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Platform::LastErrorValues error;
    // Only this value differs between rows. As crt is EACCES throughout, the last row, with system
    // 0, shows that crt alone must not count as in use.
    error.system = row.system;
    error.crt = EACCES;  // what _wfopen leaves for every refusal
    EXPECT_EQ(Platform::IsInUseError(error), row.inUse);
  }
}

TEST(VolumeChecks, OneVolumeForAFolderAndItsFiles) {
  TempDir temp;
  const fs::path file = temp.path() / "file.txt";
  WriteFileBytes(file, "x");
  std::uint64_t folderVolume = 0;
  std::uint64_t fileVolume = 0;
  ASSERT_TRUE(Platform::VolumeOf(temp.path().c_str(), &folderVolume));
  ASSERT_TRUE(Platform::VolumeOf(file.c_str(), &fileVolume));
  EXPECT_EQ(folderVolume, fileVolume);

  // Cleared so that the non-zero error expected below can only come from the failing call.
  Platform::ClearLastError();
  // A marker value: a failed lookup must leave the caller's variable as it was.
  std::uint64_t unchanged = 7;
  EXPECT_FALSE(Platform::VolumeOf((temp.path() / "missing").c_str(), &unchanged));
  EXPECT_EQ(unchanged, 7u);
  EXPECT_NE(Platform::ReadLastError().system, 0);
}

#ifndef _WIN32
TEST(VolumeChecks, AnotherFileSystemIsAnotherVolume) {
  struct stat shm;
  struct stat tmp;
  TempDir temp;
  // The device numbers are compared only after both stat calls succeeded, as the structures hold
  // nothing usable before. Equal numbers mean there is no second volume to test with.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "/dev/shm is missing or on the same file system as the temporary directory";
  }
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  ASSERT_TRUE(Platform::VolumeOf("/dev/shm", &a));
  ASSERT_TRUE(Platform::VolumeOf(temp.path().c_str(), &b));
  EXPECT_NE(a, b);
}

TEST(VolumeChecks, ImmutableAndMissingFoldersCannotBeChanged) {
  TempDir temp;
  const fs::path folder = temp.path() / "folder";
  fs::create_directory(folder);
  EXPECT_TRUE(Platform::CanChangeEntries(folder.c_str()));
  // The quotes keep the path one word for the shell, even with a space in it.
  const std::string quoted = "'" + folder.string() + "'";
  // The immutable flag stops entries from being added or removed whatever the mode bits say, even
  // for root. Setting it takes a privilege and a file system that supports it, hence the skip.
  if (std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not available on this file system or for this user";
  }
  Platform::ClearLastError();
  // Result and error are stored before any expectation, because the shell command that follows may
  // overwrite the error. The flag has to come off again too, or the temporary directory could not
  // be removed.
  const bool writable = Platform::CanChangeEntries(folder.c_str());
  const int error = Platform::ReadLastError().system;
  ASSERT_EQ(std::system(("chattr -i " + quoted).c_str()), 0);
  EXPECT_FALSE(writable);
  EXPECT_EQ(error, EPERM);
  Platform::ClearLastError();
  EXPECT_FALSE(Platform::CanChangeEntries((temp.path() / "missing").c_str()));
  EXPECT_EQ(Platform::ReadLastError().system, ENOENT);
}
#endif

TEST(VolumeChecks, PathLimitsAreTheSystemsOwn) {
  const Platform::PathLimits limits = Platform::NativePathLimits();
#ifdef _WIN32
  // The limits count characters without the terminating zero: MAX_PATH is 260, which leaves 259. A
  // directory gets 12 fewer, room for a short file name inside it.
  EXPECT_EQ(limits.maxPath, 259u);
  EXPECT_EQ(limits.maxDirectoryPath, 247u);
#else
  // PATH_MAX is 4096 with the terminating zero, so 4095 characters remain, for a directory as for
  // a file.
  EXPECT_EQ(limits.maxPath, 4095u);
  EXPECT_EQ(limits.maxDirectoryPath, 4095u);
#endif
  EXPECT_EQ(limits.maxElement, 255u);
}

TEST(LockFile, CreatesOrOpensARegularFileUnchanged) {
  TempDir temp;
  const fs::path file = temp.path() / "x-lockfile";
  // The first round finds no file and creates it, the second opens the one that the first left
  // behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "created" : "opened again");
    {
      std::string problem;
      const Platform::LockFileDescriptor fd = Platform::OpenLockFile(file.c_str(), &problem);
      EXPECT_TRUE(fd.Valid()) << problem;
      EXPECT_EQ(problem, "");
    }
    // Written once the first descriptor has closed, so that the second round meets a file with
    // content. An open that truncated it would leave nothing for the comparison below.
    if (round == 0) WriteFileBytes(file, "keep");
  }
  EXPECT_EQ(ReadFileBytes(file), "keep");
#ifndef _WIN32
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask keeps the bits of the group and of others: 0600 gives 0 and passes, 0644 gives 0044
  // and fails.
  EXPECT_EQ(info.st_mode & 0077, 0u);
#endif
}

TEST(LockFile, AnExclusiveLockIsHeldUntilItsDescriptorCloses) {
  // Two descriptors of one process exclude each other as two processes do
  // (flock on POSIX, no sharing on Windows).
  TempDir temp;
  const fs::path file = temp.path() / "update_tmp.watchdog-lock";
  std::string problem;
  Platform::LockFileDescriptor first;
  ASSERT_EQ(Platform::LockFileExclusively(file.c_str(), &first, &problem),
            Platform::FileLockResult::Locked)
      << problem;
  EXPECT_TRUE(first.Valid());
  // Tried twice, because a refused attempt closes its own descriptor and that must not loosen the
  // lock that first holds.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Platform::LockFileDescriptor second;
    EXPECT_EQ(Platform::LockFileExclusively(file.c_str(), &second, &problem),
              Platform::FileLockResult::Busy);
    EXPECT_FALSE(second.Valid());
  }
  // Busy is an ordinary answer and not a problem, so no text is left by the refused attempts.
  EXPECT_EQ(problem, "");
  first.Reset();
  Platform::LockFileDescriptor third;
  EXPECT_EQ(Platform::LockFileExclusively(file.c_str(), &third, &problem),
            Platform::FileLockResult::Locked)
      << problem;
  // A folder in the way is no lock file, and no contention either.
  const fs::path folder = temp.path() / "folder.watchdog-lock";
  fs::create_directory(folder);
  Platform::LockFileDescriptor none;
  EXPECT_EQ(Platform::LockFileExclusively(folder.c_str(), &none, &problem),
            Platform::FileLockResult::Failed);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The reason that follows the path is left open.
  EXPECT_EQ(problem.rfind("the lock file \"" + folder.string() + "\" ", 0), 0u) << problem;
  EXPECT_FALSE(none.Valid());
}

#ifdef _WIN32
TEST(LockFile, TheSessionsLockFileLiesInTheLocalApplicationDataWhateverTheEnvironment) {
  // The environment's names of that folder and of the temporary one point
  // elsewhere; the profile's own folder is used all the same.
  TempDir temp;
  const std::wstring elsewhere = temp.path().wstring();
  // The variables as they were, put back at the end.
  std::vector<std::pair<const wchar_t*, std::wstring>> saved;
  for (const wchar_t* variable : {L"LOCALAPPDATA", L"TEMP", L"TMP"}) {
    const wchar_t* value = _wgetenv(variable);
    // The value is copied into a string because the pointer from _wgetenv need not survive the
    // changes made to the environment below.
    saved.push_back({variable, value != nullptr ? value : L""});
  }
  std::string first;
  std::string second;
  // The file is made in the user's real profile and not in the temporary directory, so the process
  // id keeps simultaneous runs apart.
  const std::string name = "platform test " + std::to_string(CurrentProcessId()) + "-lockfile";
  // The first round opens the file under the original environment and then redirects the
  // variables, so the second round runs under the changed one. Equal paths show that the variables
  // have no say.
  for (std::string* path : {&first, &second}) {
    std::string problem;
    const Platform::LockFileDescriptor fd = Platform::OpenSessionLockFile(name, path, &problem);
    EXPECT_TRUE(fd.Valid()) << problem;
    ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", elsewhere.c_str()), 0);
    ASSERT_EQ(_wputenv_s(L"TEMP", elsewhere.c_str()), 0);
    ASSERT_EQ(_wputenv_s(L"TMP", elsewhere.c_str()), 0);
  }
  for (const auto& [variable, value] : saved) _wputenv_s(variable, value.c_str());
  EXPECT_EQ(first, second);
  const std::string tail = "\\watchdog-lock\\" + name;
  // Guards the subtraction on the next line, which would wrap around for a path shorter than the
  // tail.
  ASSERT_GT(first.size(), tail.size());
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
  EXPECT_EQ(first.rfind(Utf8(temp.path()), 0), std::string::npos) << first;
  EXPECT_TRUE(fs::is_regular_file(FromUtf8(first)));
  // No temporary directory cleans this one up. Both descriptors closed at the end of their rounds,
  // so nothing keeps the file open.
  fs::remove(FromUtf8(first));
}

// Links cannot be made here (Wine has none, Windows wants a privilege) and a
// file of another user has no meaning in the user's own temporary folder: a
// folder at the lock file's place is what Windows can show.
TEST(LockFile, AFolderAtItsPlaceIsRefusedWithTheSystemsReason) {
  TempDir temp;
  const fs::path folder = temp.path() / "folder-lockfile";
  fs::create_directory(folder);
  std::string problem;
  EXPECT_FALSE(Platform::OpenLockFile(folder.c_str(), &problem).Valid());
  const std::string expected = "the lock file \"" + folder.string() + "\" can't be opened: ";
  EXPECT_EQ(problem.rfind(expected, 0), 0u) << problem;
  // Anything beyond the prefix counts as the reason, since its wording is the system's.
  EXPECT_GT(problem.size(), expected.size()) << "no reason given";
  EXPECT_TRUE(fs::is_directory(folder));
}
#else
TEST(LockFile, LinksDirectoriesAndOtherUsersFilesAreRefused) {
  TempDir temp;
  const fs::path target = temp.path() / "target";
  const fs::path link = temp.path() / "link-lockfile";
  // The target is deliberately never made: an open that followed the link while creating would
  // make it, which the last check of this test would notice.
  fs::create_symlink(target, link);
  const fs::path folder = temp.path() / "folder-lockfile";
  fs::create_directory(folder);
  const fs::path foreign = temp.path() / "foreign-lockfile";
  WriteFileBytes(foreign, "");
  // Giving a file away normally takes root, so the outcome decides whether the row for a foreign
  // owner can be run.
  const bool chowned = ::chown(foreign.c_str(), 65534, 65534) == 0;
  struct Row {
    const char* name;
    fs::path file;
    std::string problem;
  };
  std::vector<Row> rows = {
      {"a link to a missing file", link,
       "the lock file \"" + link.string() + "\" is a symbolic link"},
      {"a directory", folder,
       "the lock file \"" + folder.string() + "\" can't be opened: Is a directory"},
  };
  if (chowned) {
    rows.push_back(
        {"another user's file", foreign,
         "the lock file \"" + foreign.string() + "\" belongs to another user (uid 65534)"});
  } else {
    std::cout << "chown to uid 65534 is not permitted here: that row is left out\n";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string problem;
    EXPECT_FALSE(Platform::OpenLockFile(row.file.c_str(), &problem).Valid());
    EXPECT_EQ(problem, row.problem);
  }
  // The link was not followed: nothing was created at its target.
  EXPECT_FALSE(fs::exists(target));
}

// Sets an environment variable for its lifetime.
class EnvironmentOverride {
 public:
  // Remembers the old state before changing it. The old value is copied, as setenv may invalidate
  // what getenv returned. A null value removes the variable for the lifetime of the object.
  EnvironmentOverride(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again instead of being left behind empty.
  ~EnvironmentOverride() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  // Tells a variable that was unset from one that was set to nothing, which old_ alone could not.
  bool had_ = false;
  std::string old_;
};

TEST(LockFile, TheSessionsLockFileLiesInTheMutexDirectory) {
  TempDir temp;
  const fs::path mutexes = temp.path() / "mutexes";
  Platform::SetMutexDirectory(Utf8(mutexes));
  std::string path;
  std::string problem;
  {
    const Platform::LockFileDescriptor fd =
        Platform::OpenSessionLockFile("x-lockfile", &path, &problem);
    EXPECT_TRUE(fd.Valid()) << problem;
  }
  EXPECT_EQ(path, Utf8(mutexes / "x-lockfile"));
  struct stat info;
  // lstat describes the entry itself, so a link to a regular file would not pass for one.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // A link there is refused as any lock file's, and a refused directory is
  // told as the directory's problem, with the path the file would have.
  const fs::path target = temp.path() / "target";
  // This can only come after the first open, which made the directory that the link is put into.
  fs::create_symlink(target, mutexes / "link-lockfile");
  EXPECT_FALSE(Platform::OpenSessionLockFile("link-lockfile", &path, &problem).Valid());
  EXPECT_EQ(problem, "the lock file \"" + path + "\" is a symbolic link");
  EXPECT_FALSE(fs::exists(target));
  const fs::path shared = temp.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  Platform::SetMutexDirectory(Utf8(shared));
  EXPECT_FALSE(Platform::OpenSessionLockFile("x-lockfile", &path, &problem).Valid());
  // The path is filled in even though the directory was refused and no file was made.
  EXPECT_EQ(path, Utf8(shared / "x-lockfile"));
  EXPECT_EQ(problem, Platform::MutexDirectoryProblem());
  EXPECT_NE(problem, "");
  EXPECT_FALSE(fs::exists(shared / "x-lockfile"));
  Platform::SetMutexDirectory(std::string());
}

TEST(MutexDirectory, DefaultIsTheSessionsOwnThenTheHomeThenTmp) {
  TempDir temp;
  const fs::path runtime = temp.path() / "runtime";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path shared = temp.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  const fs::path home = temp.path() / "home";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0755);
  // The last resort carries the effective user id, so users sharing /tmp get separate directories:
  // id 1000 gives /tmp/watchdog-mutex-1000.
  const std::string tmp =
      "/tmp/watchdog-mutex-" + std::to_string(static_cast<unsigned long>(::geteuid()));
  struct Row {
    const char* name;
    // Null stands for an unset variable, here and for home.
    const char* runtime;
    const char* home;
    std::string expected;
  };
  // The rows hold bare pointers, so these named strings must live as long as the rows do; c_str()
  // of a temporary would dangle.
  const std::string runtimeText = runtime.string();
  const std::string sharedText = shared.string();
  const std::string homeText = home.string();
  const std::string missingText = homeText + "/missing";
  const Row rows[] = {
      {"the session's runtime directory", runtimeText.c_str(), homeText.c_str(),
       runtimeText + "/watchdog-mutex"},
      {"a runtime directory open to others is passed over", sharedText.c_str(), homeText.c_str(),
       homeText + "/.cache/watchdog-mutex"},
      {"a relative runtime directory is passed over", "relative", homeText.c_str(),
       homeText + "/.cache/watchdog-mutex"},
      {"no runtime directory", nullptr, homeText.c_str(), homeText + "/.cache/watchdog-mutex"},
      {"a home others may write to", nullptr, sharedText.c_str(), tmp},
      {"a home that is not there", nullptr, missingText.c_str(), tmp},
      {"the root as home", nullptr, "/", tmp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both overrides end with each round, so no row sees the variables of the one before. The
    // results differ from row to row within one process, so the default must be worked out afresh
    // on each call.
    EnvironmentOverride runtimeVariable("XDG_RUNTIME_DIR", row.runtime);
    EnvironmentOverride homeVariable("HOME", row.home);
    EXPECT_EQ(Platform::DefaultMutexDirectory(), row.expected);
  }
}

TEST(MutexDirectory, ProblemNamesTheDirectoryAndTheReason) {
  TempDir temp;
  // Neither the folder nor its two parents exist yet; asking for the problem is what creates them.
  const fs::path good = temp.path() / "a" / "b" / "mutexes";
  const fs::path link = temp.path() / "link";
  // The link leads to an existing directory, so the refusal is due to the link itself and not to a
  // missing target.
  fs::create_symlink(temp.path(), link);
  const fs::path open = temp.path() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  const fs::path file = temp.path() / "file";
  WriteFileBytes(file, "");
  const fs::path foreign = temp.path() / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  const bool chowned = ::chown(foreign.c_str(), 65534, 65534) == 0;
  struct Row {
    const char* name;
    fs::path directory;
    std::string problem;
  };
  // An empty problem means that the directory is accepted.
  std::vector<Row> rows = {
      {"a new directory, parents included", good, ""},
      {"a link", link, "the mutex directory \"" + link.string() + "\" is a symbolic link"},
      {"open to others", open,
       "the mutex directory \"" + open.string() + "\" is open to other users (mode 0777)"},
      {"a file", file, "the mutex directory \"" + file.string() + "\" is not a directory"},
  };
  if (chowned) {
    rows.push_back(
        {"another user's", foreign,
         "the mutex directory \"" + foreign.string() + "\" belongs to another user (uid 65534)"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Platform::SetMutexDirectory(Utf8(row.directory));
    EXPECT_EQ(Platform::MutexDirectoryProblem(), row.problem);
  }
  struct stat info;
  ASSERT_EQ(::lstat(good.c_str(), &info), 0);
  // The wider mask takes in the set-id and sticky bits as well, so the mode must be exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  Platform::SetMutexDirectory(std::string());
}

TEST(MutexDirectory, CheckedOnceAndThenUsedForEveryMutex) {
  TempDir temp;
  const fs::path directory = temp.path() / "mutexes";
  Platform::SetMutexDirectory(Utf8(directory));
  const fs::path moved = temp.path() / "moved";
  {
    const Platform::MutexHandle first = Platform::CreateNamedMutex("first");
    ASSERT_TRUE(first);
    // Opened once and kept: a directory put in its place afterwards is not
    // looked at, the mutexes stay where the checked directory is.
    fs::rename(directory, moved);
    // The replacement is private and would pass the checks, so a fresh lookup by path would use
    // it. That the second mutex lands in moved proves that the directory opened first is still in
    // use.
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0700);
    const Platform::MutexHandle second = Platform::CreateNamedMutex("second");
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::exists(moved / Platform::MutexFileName("second")));
    EXPECT_FALSE(fs::exists(directory / Platform::MutexFileName("second")));
  }

  // Removed altogether, it is made and checked again.
  fs::remove_all(moved);
  // The kept directory is gone by now, so the configured path is looked up anew and leads to the
  // replacement made above.
  const Platform::MutexHandle third = Platform::CreateNamedMutex("third");
  ASSERT_TRUE(third);
  EXPECT_TRUE(fs::exists(directory / Platform::MutexFileName("third")));
  Platform::SetMutexDirectory(std::string());
}
#endif

}  // namespace
