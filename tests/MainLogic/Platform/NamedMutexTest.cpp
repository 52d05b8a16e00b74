#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Platform/NamedMutex.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;
using Platform::OpenMutexResult;
using Platform::WaitResult;

// What taking a mutex whose owner died reports: Windows tells that the
// mutex was abandoned, a released flock carries no memory of its owner.
#ifdef _WIN32
constexpr WaitResult kDeadOwnerResult = WaitResult::Abandoned;
#else
constexpr WaitResult kDeadOwnerResult = WaitResult::Acquired;
#endif

// A process that holds named mutexes until it is stopped or killed.
class Holder {
 public:
  Holder(const TempDir& temp, const std::string& directory, const std::vector<std::string>& names) {
    static std::atomic<unsigned> counter{0};
    const std::string tag = std::to_string(counter++);
    ready_ = temp.path() / ("ready" + tag);
    stop_ = temp.path() / ("stop" + tag);
    std::vector<std::string> arguments = {Utf8(ready_), Utf8(stop_), directory};
    arguments.insert(arguments.end(), names.begin(), names.end());
    process_ = std::make_unique<ChildProcess>(SelfPath(), HelperArguments("hold", arguments));
  }

  // True once the helper holds every mutex.
  bool Ready() { return process_->Started() && WaitForFile(ready_); }

  // Lets the helper release its mutexes and exit; returns its exit code.
  int Stop() {
    TouchFile(stop_);
    return process_->Wait();
  }

  void Kill() { process_->Kill(); }

 private:
  fs::path ready_;
  fs::path stop_;
  std::unique_ptr<ChildProcess> process_;
};

class NamedMutexTest : public testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    directory_ = "-";
#else
    directory_ = Utf8(temp_.path() / "mutexes");
    Platform::SetMutexDirectory(directory_);
#endif
  }

  // Every handle is a local of its test, closed before this runs.
  void TearDown() override { Platform::SetMutexDirectory(std::string()); }

  // A name of this test's own: Windows mutexes of every test run share the
  // session's namespace.
  std::string Name(const std::string& suffix) {
    return std::string("platform test ") + std::to_string(CurrentProcessId()) + " " +
           testing::UnitTest::GetInstance()->current_test_info()->name() + " " + suffix;
  }

  // Another process tries to take all of `names` at once; its result.
  int TryInChild(const std::vector<std::string>& names) {
    std::vector<std::string> arguments = {directory_};
    arguments.insert(arguments.end(), names.begin(), names.end());
    ChildProcess child(SelfPath(), HelperArguments("try", arguments));
    return child.Started() ? child.Wait() : -1;
  }

  TempDir temp_;
  std::string directory_;
};

TEST_F(NamedMutexTest, OpenFindsOnlyCreatedMutexes) {
  const std::string name = Name("m");
  // A handle that an open which finds nothing must leave alone: it holds
  // another mutex, taken.
  const std::string otherName = Name("other");
  Platform::MutexHandle opened = Platform::CreateNamedMutex(otherName);
  ASSERT_TRUE(opened);
  ASSERT_EQ(Platform::TryAcquire(opened), WaitResult::Acquired);
  EXPECT_EQ(Platform::OpenNamedMutex(name, &opened), OpenMutexResult::NotFound);
  EXPECT_TRUE(opened) << "the handle was changed although nothing was opened";
  EXPECT_EQ(TryInChild({otherName}), kHelperTimeout) << "the handle was closed";

  {
    Platform::MutexHandle created = Platform::CreateNamedMutex(name);
    ASSERT_TRUE(created);
    ASSERT_EQ(Platform::OpenNamedMutex(name, &opened), OpenMutexResult::Opened);
    ASSERT_TRUE(opened);
    // The handle it held before was closed, which gave its mutex back.
    EXPECT_EQ(TryInChild({otherName}), kHelperAcquired);

    // Both handles name one mutex.
    ASSERT_EQ(Platform::TryAcquire(created), WaitResult::Acquired);
    EXPECT_EQ(TryInChild({name}), kHelperTimeout);
    opened = Platform::MutexHandle();
  }

  Platform::MutexHandle again;
#ifdef _WIN32
  // A kernel mutex ends with its last handle.
  EXPECT_EQ(Platform::OpenNamedMutex(name, &again), OpenMutexResult::NotFound);
#else
  // The file of a mutex stays: it can be opened as long as it exists.
  EXPECT_EQ(Platform::OpenNamedMutex(name, &again), OpenMutexResult::Opened);
#endif
}

TEST_F(NamedMutexTest, SecondProcessIsRefusedUntilRelease) {
  const std::string name = Name("m");
  Platform::MutexHandle handle = Platform::CreateNamedMutex(name);
  ASSERT_TRUE(handle);
  ASSERT_EQ(Platform::TryAcquire(handle), WaitResult::Acquired);
  EXPECT_EQ(TryInChild({name}), kHelperTimeout);
  ASSERT_TRUE(Platform::ReleaseNamedMutex(handle));
  EXPECT_EQ(TryInChild({name}), kHelperAcquired);
}

TEST_F(NamedMutexTest, HeldByAnotherProcessUntilItReleases) {
  const std::string name = Name("m");
  Holder holder(temp_, directory_, {name});
  ASSERT_TRUE(holder.Ready());
  Platform::MutexHandle handle = Platform::CreateNamedMutex(name);
  ASSERT_TRUE(handle);
  EXPECT_EQ(Platform::TryAcquire(handle), WaitResult::Timeout);
  EXPECT_FALSE(Platform::ReleaseNamedMutex(handle)) << "released a mutex it did not own";
  ASSERT_EQ(holder.Stop(), 0);
  EXPECT_EQ(Platform::TryAcquire(handle), WaitResult::Acquired);
}

TEST_F(NamedMutexTest, DeadOwnersMutexIsTakenOver) {
  const std::string name = Name("m");
  Holder holder(temp_, directory_, {name});
  ASSERT_TRUE(holder.Ready());
  Platform::MutexHandle handle = Platform::CreateNamedMutex(name);
  ASSERT_TRUE(handle);
  ASSERT_EQ(Platform::TryAcquire(handle), WaitResult::Timeout);
  holder.Kill();
  EXPECT_EQ(Platform::TryAcquire(handle), kDeadOwnerResult);
  EXPECT_EQ(TryInChild({name}), kHelperTimeout) << "the new owner does not hold it";
  ASSERT_TRUE(Platform::ReleaseNamedMutex(handle));
  EXPECT_EQ(TryInChild({name}), kHelperAcquired);
}

TEST_F(NamedMutexTest, RepeatedAcquireNeedsAsManyReleases) {
  const std::string name = Name("m");
  Platform::MutexHandle handle = Platform::CreateNamedMutex(name);
  ASSERT_TRUE(handle);
  ASSERT_EQ(Platform::TryAcquire(handle), WaitResult::Acquired);
  ASSERT_EQ(Platform::TryAcquire(handle), WaitResult::Acquired);
  ASSERT_TRUE(Platform::ReleaseNamedMutex(handle));
  EXPECT_EQ(TryInChild({name}), kHelperTimeout);
  ASSERT_TRUE(Platform::ReleaseNamedMutex(handle));
  EXPECT_EQ(TryInChild({name}), kHelperAcquired);
  EXPECT_FALSE(Platform::ReleaseNamedMutex(handle));
}

TEST_F(NamedMutexTest, TwoHandlesInOneProcess) {
  const std::string name = Name("m");
  Platform::MutexHandle first = Platform::CreateNamedMutex(name);
  Platform::MutexHandle second = Platform::CreateNamedMutex(name);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_EQ(Platform::TryAcquire(first), WaitResult::Acquired);
#ifdef _WIN32
  // The owning thread may take its mutex again through any handle.
  EXPECT_EQ(Platform::TryAcquire(second), WaitResult::Acquired);
  EXPECT_TRUE(Platform::ReleaseNamedMutex(second));
#else
  // Each handle locks on its own.
  EXPECT_EQ(Platform::TryAcquire(second), WaitResult::Timeout);
  EXPECT_FALSE(Platform::ReleaseNamedMutex(second));
#endif
  EXPECT_TRUE(Platform::ReleaseNamedMutex(first));
  EXPECT_EQ(Platform::TryAcquire(second), WaitResult::Acquired);
}

// The owner's end gives back every level taken through it.
TEST_F(NamedMutexTest, ClosingAnOwnedHandleReleasesIt) {
  const std::string name = Name("m");
  for (const int levels : {1, 2}) {
    SCOPED_TRACE("acquired " + std::to_string(levels) + " times");
    {
      const Platform::MutexHandle handle = Platform::CreateNamedMutex(name);
      ASSERT_TRUE(handle);
      for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(Platform::TryAcquire(handle), WaitResult::Acquired);
      }
      EXPECT_EQ(TryInChild({name}), kHelperTimeout);
    }
    EXPECT_EQ(TryInChild({name}), kHelperAcquired);
  }
}

// A handle moved to a new owner stays open and keeps its mutex: the owner
// it left holds nothing, and its end closes nothing.
TEST_F(NamedMutexTest, AMovedHandleKeepsItsMutex) {
  const std::string name = Name("m");
  auto source = std::make_unique<Platform::MutexHandle>(Platform::CreateNamedMutex(name));
  ASSERT_TRUE(*source);
  ASSERT_EQ(Platform::TryAcquire(*source), WaitResult::Acquired);

  Platform::MutexHandle moved(std::move(*source));
  EXPECT_FALSE(*source);
  EXPECT_TRUE(moved);
  source.reset();
  EXPECT_EQ(TryInChild({name}), kHelperTimeout) << "the moved-from owner released the mutex";

  // The new owner is the one that holds it.
  ASSERT_TRUE(Platform::ReleaseNamedMutex(moved));
  EXPECT_EQ(TryInChild({name}), kHelperAcquired);
}

// An owner that a handle is moved into closes the one it held, which gives
// its mutex back; moving an owner into itself changes nothing.
TEST_F(NamedMutexTest, MovingIntoAnOwnerClosesWhatItHeld) {
  const std::string oldName = Name("old");
  const std::string newName = Name("new");
  Platform::MutexHandle target = Platform::CreateNamedMutex(oldName);
  ASSERT_TRUE(target);
  ASSERT_EQ(Platform::TryAcquire(target), WaitResult::Acquired);
  {
    Platform::MutexHandle source = Platform::CreateNamedMutex(newName);
    ASSERT_TRUE(source);
    ASSERT_EQ(Platform::TryAcquire(source), WaitResult::Acquired);
    target = std::move(source);
    EXPECT_FALSE(source);
  }
  EXPECT_TRUE(target);
  EXPECT_EQ(TryInChild({oldName}), kHelperAcquired) << "the replaced handle kept its mutex";
  EXPECT_EQ(TryInChild({newName}), kHelperTimeout) << "the moved handle lost its mutex";

  Platform::MutexHandle& same = target;
  target = std::move(same);
  EXPECT_TRUE(target);
  EXPECT_EQ(TryInChild({newName}), kHelperTimeout) << "moving into itself closed the handle";
  ASSERT_TRUE(Platform::ReleaseNamedMutex(target));
  EXPECT_EQ(TryInChild({newName}), kHelperAcquired);
}

TEST_F(NamedMutexTest, TryAcquireAllTakesAllOrNothing) {
  const std::vector<std::string> names = {Name("a"), Name("b"), Name("c")};
  std::vector<Platform::MutexHandle> handles;
  for (const std::string& name : names) {
    handles.push_back(Platform::CreateNamedMutex(name));
    ASSERT_TRUE(handles.back());
  }
  Holder holder(temp_, directory_, {names[1]});
  ASSERT_TRUE(holder.Ready());
  EXPECT_EQ(Platform::TryAcquireAll(handles), WaitResult::Timeout);
  // Nothing was kept: another process can take the two free ones.
  EXPECT_EQ(TryInChild({names[0], names[2]}), kHelperAcquired);
  for (const Platform::MutexHandle& handle : handles) {
    EXPECT_FALSE(Platform::ReleaseNamedMutex(handle));
  }

  ASSERT_EQ(holder.Stop(), 0);
  ASSERT_EQ(Platform::TryAcquireAll(handles), WaitResult::Acquired);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TryInChild({name}), kHelperTimeout);
  }
  for (const Platform::MutexHandle& handle : handles)
    EXPECT_TRUE(Platform::ReleaseNamedMutex(handle));
  EXPECT_EQ(TryInChild(names), kHelperAcquired);
}

TEST_F(NamedMutexTest, TryAcquireAllTakesOverADeadOwnersMutex) {
  const std::vector<std::string> names = {Name("a"), Name("b")};
  std::vector<Platform::MutexHandle> handles;
  for (const std::string& name : names) {
    handles.push_back(Platform::CreateNamedMutex(name));
    ASSERT_TRUE(handles.back());
  }
  Holder holder(temp_, directory_, {names[1]});
  ASSERT_TRUE(holder.Ready());
  holder.Kill();
  EXPECT_EQ(Platform::TryAcquireAll(handles), kDeadOwnerResult);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TryInChild({name}), kHelperTimeout);
  }
}

TEST_F(NamedMutexTest, TryAcquireAllOfNothingFails) {
  EXPECT_EQ(Platform::TryAcquireAll({}), WaitResult::Failed);
}

TEST_F(NamedMutexTest, ReleaseWithoutOwnershipFails) {
  Platform::MutexHandle handle = Platform::CreateNamedMutex(Name("m"));
  ASSERT_TRUE(handle);
  EXPECT_FALSE(Platform::ReleaseNamedMutex(handle));
}

// Names are compared exactly, byte for byte.
TEST_F(NamedMutexTest, SimilarNamesAreDistinctMutexes) {
  const std::vector<std::string> names = {
      Name("lockfile"),  Name("LockFile"),     Name("lockfile0"),
      Name("lock/file"), Name("lock\xc3\xa4"), Name("lock\xc3\x84"),
  };
  std::vector<Platform::MutexHandle> handles;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    handles.push_back(Platform::CreateNamedMutex(name));
    ASSERT_TRUE(handles.back());
  }
  for (std::size_t held = 0; held < names.size(); ++held) {
    SCOPED_TRACE("held: " + names[held]);
    ASSERT_EQ(Platform::TryAcquire(handles[held]), WaitResult::Acquired);
    for (std::size_t other = 0; other < names.size(); ++other) {
      if (other == held) continue;
      SCOPED_TRACE("tried: " + names[other]);
      EXPECT_EQ(TryInChild({names[other]}), kHelperAcquired);
    }
    ASSERT_TRUE(Platform::ReleaseNamedMutex(handles[held]));
  }
}

TEST_F(NamedMutexTest, NamesTheSystemMayRefuse) {
  struct Row {
    const char* label;
    std::string name;
    bool accepted;  // on this system
  };
#ifdef _WIN32
  const Row rows[] = {
      {"empty", "", false},
      // A backslash separates a namespace ("Local\", "Global\") from the name.
      {"backslash", Name("a\\b"), false},
      {"invalid UTF-8", Name("\xff\xfe"), false},
      // Names longer than MAX_PATH are not tried: Windows documents that
      // limit, Wine accepts them.
  };
#else
  const Row rows[] = {
      {"empty", "", false},
      {"backslash", Name("a\\b"), true},
      {"invalid UTF-8", Name("\xff\xfe"), true},
      {"longer than a file name", Name(std::string(4096, 'x')), true},
  };
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Platform::ClearLastError();
    const Platform::MutexHandle handle = Platform::CreateNamedMutex(row.name);
    EXPECT_EQ(handle.Valid(), row.accepted);
    if (!handle) {
      EXPECT_NE(Platform::ReadLastError().system, 0) << "refused without a reason";
    } else {
      EXPECT_EQ(Platform::TryAcquire(handle), WaitResult::Acquired);
      EXPECT_TRUE(Platform::ReleaseNamedMutex(handle));
    }
  }
}

TEST_F(NamedMutexTest, TheSessionsNameIsTheSessionsDefaultOne) {
  // A process of a user session finds the same mutex under both names; only
  // a service's process would not, as its default namespace is the global
  // one.
  const std::string name = Name("m");
  const std::string sessionName = Platform::SessionMutexName(name);
#ifdef _WIN32
  EXPECT_EQ(sessionName, "Local\\" + name);
#else
  EXPECT_EQ(sessionName, name);
#endif
  const Platform::MutexHandle created = Platform::CreateNamedMutex(sessionName);
  ASSERT_TRUE(created);
  ASSERT_EQ(Platform::TryAcquire(created), WaitResult::Acquired);
  Platform::MutexHandle opened;
  EXPECT_EQ(Platform::OpenNamedMutex(name, &opened), OpenMutexResult::Opened);
  EXPECT_EQ(TryInChild({name}), kHelperTimeout);
  EXPECT_EQ(TryInChild({sessionName}), kHelperTimeout);
  ASSERT_TRUE(Platform::ReleaseNamedMutex(created));
  EXPECT_EQ(TryInChild({sessionName}), kHelperAcquired);
}

#ifdef _WIN32
TEST(MutexDirectory, IsPosixOnly) {
  GTEST_SKIP() << "Windows mutexes live in the kernel's session namespace, not in a directory";
}
#else
TEST(MutexDirectory, DefaultIsChosenOnceFromTheEnvironment) {
  Platform::SetMutexDirectory(std::string());
  EXPECT_EQ(Platform::MutexDirectory(), Platform::DefaultMutexDirectory());
}

TEST_F(NamedMutexTest, DirectoryAndFilesArePrivate) {
  Platform::MutexHandle opened;
  EXPECT_EQ(Platform::OpenNamedMutex(Name("m"), &opened), OpenMutexResult::NotFound);
  EXPECT_FALSE(fs::exists(directory_)) << "opening created the directory";

  const Platform::MutexHandle created = Platform::CreateNamedMutex(Name("m"));
  ASSERT_TRUE(created);
  struct stat info;
  ASSERT_EQ(::lstat(directory_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const fs::path file = fs::path(directory_) / Platform::MutexFileName(Name("m"));
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

// A mutex directory that others could change is refused, with a reason
// that an errno message can show.
TEST_F(NamedMutexTest, UnsafeDirectoriesAreRefused) {
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  struct Row {
    const char* label;
    std::function<bool()> prepare;  // false: the row cannot run here
    int error;
  };
  const Row rows[] = {
      {"symbolic link to a private directory",
       [&] {
         fs::create_directory_symlink(elsewhere, directory_);
         return true;
       },
       ELOOP},
      {"open to everyone",
       [&] {
         fs::create_directory(directory_);
         return ::chmod(directory_.c_str(), 0777) == 0;
       },
       EACCES},
      {"readable by the group",
       [&] {
         fs::create_directory(directory_);
         return ::chmod(directory_.c_str(), 0750) == 0;
       },
       EACCES},
      {"owned by another user",
       [&] {
         fs::create_directory(directory_);
         ::chmod(directory_.c_str(), 0700);
         // Only root can give a directory away.
         return ::geteuid() == 0 && ::chown(directory_.c_str(), 4242, 4242) == 0;
       },
       EPERM},
      {"a file, not a directory",
       [&] {
         WriteFileBytes(directory_, "x");
         return true;
       },
       ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
    if (!row.prepare()) {
      std::cout << "row \"" << row.label << "\" cannot run as this user\n";
      continue;
    }
    errno = 0;
    EXPECT_FALSE(Platform::CreateNamedMutex(Name("m")));
    EXPECT_EQ(Platform::ReadLastError().system, row.error);

    Platform::MutexHandle opened;
    errno = 0;
    EXPECT_EQ(Platform::OpenNamedMutex(Name("m"), &opened), OpenMutexResult::Failed);
    EXPECT_EQ(Platform::ReadLastError().system, row.error);
  }
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "a mutex file was made through the link";
}

TEST_F(NamedMutexTest, MutexFileThatIsALinkIsRefused) {
  const Platform::MutexHandle first = Platform::CreateNamedMutex(Name("first"));
  ASSERT_TRUE(first);
  const fs::path target = temp_.path() / "target";
  WriteFileBytes(target, "");
  fs::create_symlink(target, fs::path(directory_) / Platform::MutexFileName(Name("m")));
  errno = 0;
  EXPECT_FALSE(Platform::CreateNamedMutex(Name("m")));
  EXPECT_EQ(Platform::ReadLastError().system, ELOOP);
}
#endif

}  // namespace
