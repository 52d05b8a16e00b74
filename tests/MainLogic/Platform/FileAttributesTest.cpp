/*
 * Tests reading and changing file attributes, opening files for appending, recognising the image
 * of a running process, and finding out what forbids a change to a path. Each test works in a
 * temporary directory of its own, held by the fixture. Checks of an error clear the stored last
 * error, make one call and read the error before anything else can overwrite it. Where a second
 * process is needed, the test starts this same binary with helper arguments and learns the outcome
 * from marker files or the exit code.
 */
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MainLogic/Platform/ScopedFd.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "MainLogic/Platform/FileAttributes.h"
#include "MainLogic/Platform/LastError.h"
#include "PlatformTestSupport.h"

namespace {

using namespace PlatformTest;

#ifdef _WIN32
// Windows tells a missing folder on the way (3) from a missing file at the end (2).
constexpr int kPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
constexpr int kAccessDenied = 5;  // ERROR_ACCESS_DENIED
constexpr int kSharingViolation = 32;
#else
// POSIX reports ENOENT in both cases, so here this constant equals kFileNotFound.
constexpr int kPathNotFound = ENOENT;
#endif
constexpr int kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND and ENOENT alike

// GoogleTest builds a new fixture object for each test, so files of the same name in different
// tests never meet.
class FileAttributesTest : public testing::Test {
 protected:
  fs::path MakeFile(const std::string& name, const std::string& content = "content") {
    const fs::path file = temp_.path() / name;
    WriteFileBytes(file, content);
    return file;
  }

  // Locals of a test body are destroyed before the fixture, so streams and flag guards held there
  // are gone by the time this directory is.
  TempDir temp_;
};

TEST_F(FileAttributesTest, ReportsReadOnlyAndDirectory) {
  const fs::path file = MakeFile("plain.txt");
  const fs::path directory = temp_.path() / "folder";
  fs::create_directory(directory);

  const std::uint32_t fileAttributes = Platform::GetAttributes(file.c_str());
  // The invalid value has to be ruled out first, as its bits describe no file.
  ASSERT_NE(fileAttributes, Platform::kInvalidAttributes);
  EXPECT_EQ(fileAttributes & Platform::kAttributeReadOnly, 0u);
  EXPECT_EQ(fileAttributes & Platform::kAttributeDirectory, 0u);

  const std::uint32_t directoryAttributes = Platform::GetAttributes(directory.c_str());
  ASSERT_NE(directoryAttributes, Platform::kInvalidAttributes);
  EXPECT_NE(directoryAttributes & Platform::kAttributeDirectory, 0u);
  EXPECT_EQ(directoryAttributes & Platform::kAttributeReadOnly, 0u);
}

TEST_F(FileAttributesTest, SetsAndClearsReadOnlyOnFilesAndDirectories) {
  const fs::path file = MakeFile("file.txt");
  const fs::path directory = temp_.path() / "folder";
  fs::create_directory(directory);
  for (const fs::path& target : {file, directory}) {
    SCOPED_TRACE(Utf8(target));
    // The starting attributes differ between files, folders and platforms, so the test changes one
    // bit of what it read and compares with that, not with fixed values.
    const std::uint32_t before = Platform::GetAttributes(target.c_str());
    ASSERT_NE(before, Platform::kInvalidAttributes);

    ASSERT_TRUE(Platform::SetAttributes(target.c_str(), before | Platform::kAttributeReadOnly));
    const std::uint32_t readOnly = Platform::GetAttributes(target.c_str());
    if (target == directory && RunningOnWine()) {
      // Wine accepts the read-only attribute of a directory but does not
      // keep it; Windows and POSIX do.
      EXPECT_EQ(readOnly, before);
    } else {
      EXPECT_EQ(readOnly, before | Platform::kAttributeReadOnly);
    }

    // Only the read-only bit is masked out; the comparison with the starting value then shows that
    // no other attribute was lost on the way.
    ASSERT_TRUE(Platform::SetAttributes(target.c_str(), readOnly & ~Platform::kAttributeReadOnly));
    EXPECT_EQ(Platform::GetAttributes(target.c_str()), before);
  }
}

TEST_F(FileAttributesTest, ReadOnlyFileRefusesAppendUnlessPermissionsAreBypassed) {
  const fs::path file = MakeFile("locked.txt", "abc");
  ASSERT_TRUE(Platform::SetAttributes(file.c_str(), Platform::kAttributeReadOnly));
  Platform::ScopedFile stream = Platform::OpenForAppend(file.c_str());
  // A privileged user such as root is not bound by the write bits, so a successful open is
  // accepted only where permission checks may be bypassed.
  if (stream != nullptr) {
    stream.reset();
    EXPECT_TRUE(PermissionChecksMayBeBypassed()) << "a read-only file was opened for writing";
  }
  // Zero means no attributes, which takes read-only away again; the open below proves that this
  // took effect.
  ASSERT_TRUE(Platform::SetAttributes(file.c_str(), 0));
  stream = Platform::OpenForAppend(file.c_str());
  ASSERT_NE(stream.get(), nullptr) << "the file stayed read-only";
  stream.reset();
  // The file was opened up to two times without a write, and neither open may have truncated it.
  EXPECT_EQ(ReadFileBytes(file), "abc");
}

TEST_F(FileAttributesTest, HiddenSurvivesClearingReadOnly) {
  const fs::path file = MakeFile("hidden.txt");
  ASSERT_TRUE(Platform::SetAttributes(file.c_str(),
                                      Platform::kAttributeReadOnly | Platform::kAttributeHidden));
  const std::uint32_t both = Platform::GetAttributes(file.c_str());
  ASSERT_NE(both, Platform::kInvalidAttributes);
  EXPECT_NE(both & Platform::kAttributeReadOnly, 0u);
  // The value read back is passed on minus one bit. Passing 0 instead would drop the hidden
  // attribute as well.
  ASSERT_TRUE(Platform::SetAttributes(file.c_str(), both & ~Platform::kAttributeReadOnly));
  const std::uint32_t after = Platform::GetAttributes(file.c_str());
  EXPECT_EQ(after & Platform::kAttributeReadOnly, 0u);
#ifdef _WIN32
  EXPECT_NE(after & Platform::kAttributeHidden, 0u);
  EXPECT_NE(both & Platform::kAttributeHidden, 0u);
#else
  // POSIX has no hidden attribute: it is neither kept nor reported.
  EXPECT_EQ(both & Platform::kAttributeHidden, 0u);
  EXPECT_EQ(after & Platform::kAttributeHidden, 0u);
#endif
}

#ifndef _WIN32
TEST_F(FileAttributesTest, PosixReadOnlyIsTheWriteBits) {
  const fs::path file = MakeFile("mode.txt");
  // The mode is set explicitly because the umask decides what a newly created file gets.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_TRUE(Platform::SetAttributes(file.c_str(), Platform::kAttributeReadOnly));
  // The keyword struct is needed, since stat is also the name of a function.
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // 0666 without the write bits 0222 is 0444.
  EXPECT_EQ(info.st_mode & 0777, 0444u) << "setting read-only must remove every write bit";

  ASSERT_TRUE(Platform::SetAttributes(file.c_str(), 0));
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // 0444 with the owner's 0200 added is 0644. Setting and clearing read-only therefore does not
  // restore the original 0666: group and others stay without write access.
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "clearing read-only adds the owner's write bit only";

  // Group write alone does not make a file writable for its owner.
  ASSERT_EQ(::chmod(file.c_str(), 0464), 0);
  // 0464 gives the owner only read access, and 0464 & 0200 is 0. The group's write bit does not
  // count, and the result holds the read-only bit and nothing else.
  EXPECT_EQ(Platform::GetAttributes(file.c_str()), Platform::kAttributeReadOnly);
}
#endif

// Both calls must report the system's own number, and the number depends on which part of the path
// is missing.
TEST_F(FileAttributesTest, MissingPathsReportTheSystemError) {
  struct Row {
    const char* label;
    fs::path path;
    int error;
  };
  const Row rows[] = {
      {"missing file", temp_.path() / "missing.txt", kFileNotFound},
      {"missing folder", temp_.path() / "missing" / "file.txt", kPathNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Platform::ClearLastError();
    EXPECT_EQ(Platform::GetAttributes(row.path.c_str()), Platform::kInvalidAttributes);
    EXPECT_EQ(Platform::ReadLastError().system, row.error);

    // Cleared a second time, because the number left by GetAttributes would otherwise satisfy the
    // check on SetAttributes.
    Platform::ClearLastError();
    EXPECT_FALSE(Platform::SetAttributes(row.path.c_str(), 0));
    EXPECT_EQ(Platform::ReadLastError().system, row.error);
    // A failed SetAttributes must not have created the file.
    EXPECT_FALSE(fs::exists(row.path));
  }
}

TEST_F(FileAttributesTest, OpenForAppendCreatesAMissingFileEmpty) {
  const fs::path file = temp_.path() / "new.txt";
  Platform::ScopedFile stream = Platform::OpenForAppend(file.c_str());
  ASSERT_NE(stream.get(), nullptr);
  stream.reset();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(FileAttributesTest, OpenForAppendKeepsContentAndAppendsBinary) {
  // The length is given because the text contains a zero byte: 10 bytes for the first line, 9 for
  // the second, then the zero and 0xff make 21. Without it the string would end after 19.
  const std::string original("line one\r\nline two\n\x00\xff", 21);
  const fs::path file = MakeFile("data.bin", original);
  Platform::ScopedFile stream = Platform::OpenForAppend(file.c_str());
  ASSERT_NE(stream.get(), nullptr);
  stream.reset();
  EXPECT_EQ(ReadFileBytes(file), original);

  // Writes go to the end, and a line feed stays one byte (binary mode).
  stream = Platform::OpenForAppend(file.c_str());
  ASSERT_NE(stream.get(), nullptr);
  // The seek to the start is there to be ignored: in append mode each write goes to the current
  // end, so the 5 bytes of the tail land behind the 21 already there.
  std::fseek(stream.get(), 0, SEEK_SET);
  std::fputs("tail\n", stream.get());
  // Closing the stream writes out its buffer, so this has to come before the file is read.
  stream.reset();
  EXPECT_EQ(ReadFileBytes(file), original + "tail\n");
}

TEST_F(FileAttributesTest, OpenForAppendFailsOnADirectory) {
  // The two systems refuse a directory with different errors, access denied on Windows and EISDIR
  // on POSIX.
  const fs::path directory = temp_.path() / "folder";
  fs::create_directory(directory);
  Platform::ClearLastError();
  Platform::ScopedFile stream = Platform::OpenForAppend(directory.c_str());
  EXPECT_EQ(stream.get(), nullptr);
#ifdef _WIN32
  EXPECT_EQ(Platform::ReadLastError().system, kAccessDenied);
#else
  EXPECT_EQ(Platform::ReadLastError().system, EISDIR);
#endif
}

TEST_F(FileAttributesTest, OpenForAppendInAMissingFolderFailsAndCreatesNothing) {
  const fs::path file = temp_.path() / "no" / "such.exe";
  Platform::ClearLastError();
  Platform::ScopedFile stream = Platform::OpenForAppend(file.c_str());
  EXPECT_EQ(stream.get(), nullptr);
  EXPECT_NE(Platform::ReadLastError().system, 0);
  // Only the last part of a path may be created by the open; a missing parent folder has to stay
  // missing.
  EXPECT_FALSE(fs::exists(temp_.path() / "no"));
}

TEST_F(FileAttributesTest, OpenForAppendHandleIsNotInherited) {
  const fs::path file = MakeFile("private.txt");
  Platform::ScopedFile stream = Platform::OpenForAppend(file.c_str());
  ASSERT_NE(stream.get(), nullptr);
#ifdef _WIN32
  DWORD flags = 0;
  // The inherit flag belongs to the system handle, which is reached from the stream through its C
  // runtime descriptor.
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream.get())));
  ASSERT_TRUE(GetHandleInformation(handle, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
#else
  EXPECT_NE(::fcntl(::fileno(stream.get()), F_GETFD) & FD_CLOEXEC, 0);
  // And a real child process started now does not have it open.
  ChildProcess child(SelfPath(), HelperArguments("has-open", {Utf8(file)}));
  ASSERT_TRUE(child.Started());
  // The helper's exit code is the answer: 0 if it does not have the file open, 1 if it does, as
  // the control below confirms.
  EXPECT_EQ(child.Wait(), 0) << "the child process inherited the stream";
  // The control: a descriptor opened without close-on-exec is inherited,
  // and the helper does see it.
  const Platform::ScopedFd inherited(::open(file.c_str(), O_RDONLY));
  ASSERT_TRUE(inherited.Valid());
  ChildProcess control(SelfPath(), HelperArguments("has-open", {Utf8(file)}));
  ASSERT_TRUE(control.Started());
  // Without this control, a helper that never recognised an open file would let the check above
  // pass.
  EXPECT_EQ(control.Wait(), 1);
#endif
  // The stream has to stay open up to here, or the children would have had nothing to inherit from
  // it.
  stream.reset();
}

// The executable of a running process is held: it cannot be opened for
// appending while the process runs, and can be afterwards, unchanged.
TEST_F(FileAttributesTest, RunningImageIsHeldUntilItsProcessEnds) {
  // The child runs from a copy, so the attempts to open the image for writing never touch the test
  // binary itself.
  const fs::path image = temp_.path() / SelfPath().filename();
  fs::copy_file(SelfPath(), image);
  const std::string bytes = ReadFileBytes(image);
  const fs::path ready = temp_.path() / "ready";
  const fs::path stop = temp_.path() / "stop";

  ChildProcess child(image, HelperArguments("wait", {Utf8(ready), Utf8(stop)}));
  ASSERT_TRUE(child.Started());
  // The child creates this file once it runs. Testing earlier could find an image that is not yet
  // in use.
  ASSERT_TRUE(WaitForFile(ready));

  // Where the check is not available its answer proves nothing, so false is accepted there.
  EXPECT_TRUE(Platform::IsImageOfRunningProcess(image.c_str()) || !IsImageCheckAvailable());
  Platform::ClearLastError();
  Platform::ScopedFile stream = Platform::OpenForAppend(image.c_str());
  EXPECT_EQ(stream.get(), nullptr) << "a running image was opened for appending";
#ifdef _WIN32
  EXPECT_EQ(Platform::ReadLastError().system, kSharingViolation);
  EXPECT_EQ(Platform::ReadLastError().crt, EACCES);
#else
  EXPECT_EQ(Platform::ReadLastError().system, ETXTBSY);
#endif

  // The child waits for this file, so it must exist before Wait is called; the other way round the
  // two would wait for each other.
  TouchFile(stop);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(Platform::IsImageOfRunningProcess(image.c_str()));
  stream = Platform::OpenForAppend(image.c_str());
  ASSERT_NE(stream.get(), nullptr) << "the image stayed held after its process ended";
  stream.reset();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both executables in full on a
  // failure.
  EXPECT_TRUE(ReadFileBytes(image) == bytes) << "opening for appending changed the file";
}

TEST_F(FileAttributesTest, ImageOfRunningProcess) {
  const fs::path other = MakeFile("not-running.exe");
  EXPECT_FALSE(Platform::IsImageOfRunningProcess(other.c_str()));
  // A path that does not exist is answered with false, like any file that is not running.
  EXPECT_FALSE(Platform::IsImageOfRunningProcess((temp_.path() / "missing.exe").c_str()));
  // This very process runs from its own executable.
  EXPECT_EQ(Platform::IsImageOfRunningProcess(SelfPath().c_str()), IsImageCheckAvailable());
}

// Sets a chattr flag ('i', 'a') on `path` while it lives and always clears
// it again, so that the test's directory can be removed. Not available
// without chattr (Windows, Wine), without root, or on a file system that
// keeps no such flags.
class ChattrFlag {
 public:
  ChattrFlag(const fs::path& path, char flag) : path_(path), flag_(flag) {
    // Trying to set the flag is itself the test of availability: a missing chattr, missing rights
    // or an unsuitable file system all end in a non-zero result.
    available_ = Run('+') == 0;
  }
  ~ChattrFlag() {
    // Only a flag that was really set is cleared. A destructor has no result to return, so a
    // failure to clear is recorded as a test failure.
    if (available_ && Run('-') != 0) ADD_FAILURE() << "cannot clear +" << flag_ << " of " << path_;
  }
  // A copy would clear the flag in its own destructor while the original still relies on it.
  ChattrFlag(const ChattrFlag&) = delete;
  ChattrFlag& operator=(const ChattrFlag&) = delete;
  bool Available() const { return available_; }

 private:
  // For '+' and 'i' this runs chattr +i on the quoted path. The quotes keep a path with spaces
  // together, and the discarded output leaves the result as the only signal.
  int Run(char sign) const {
    const std::string command =
        std::string("chattr ") + sign + flag_ + " '" + Utf8(path_) + "' >/dev/null 2>&1";
    return std::system(command.c_str());
  }
  fs::path path_;
  char flag_;
  bool available_ = false;
};

TEST_F(FileAttributesTest, ChangeBarriersAreTheAttributesThatForbidAChange) {
  struct Row {
    const char* label;
    std::string name;
    bool folder;
    // 0: none set.
    char flag;
    Platform::ChangeOf change;
    Platform::ChangeBarrier expected;
  };
  const Row rows[] = {
      {"missing entry", "missing.txt", false, 0, Platform::ChangeOf::Entry,
       Platform::ChangeBarrier::None},
      {"plain file", "plain.txt", false, 0, Platform::ChangeOf::Overwrite,
       Platform::ChangeBarrier::None},
      {"plain folder", "plain", true, 0, Platform::ChangeOf::Contents,
       Platform::ChangeBarrier::None},
      {"immutable file", "immutable.txt", false, 'i', Platform::ChangeOf::Entry,
       Platform::ChangeBarrier::Immutable},
      {"append-only file", "append.txt", false, 'a', Platform::ChangeOf::Overwrite,
       Platform::ChangeBarrier::AppendOnly},
      {"immutable folder", "immutable", true, 'i', Platform::ChangeOf::Contents,
       Platform::ChangeBarrier::Immutable},
      {"append-only folder", "append", true, 'a', Platform::ChangeOf::Contents,
       Platform::ChangeBarrier::AppendOnly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path path = temp_.path() / row.name;
    if (row.folder) {
      // The row for a missing entry creates nothing, since the absence of the path is what it
      // tests.
      fs::create_directory(path);
    } else if (row.name != "missing.txt") {
      MakeFile(row.name);
    }
    // Declared inside the loop, so the flag is cleared at the end of each row, also on continue,
    // yet is still set while the barrier is read.
    std::unique_ptr<ChattrFlag> flag;
    if (row.flag != 0) {
      flag = std::make_unique<ChattrFlag>(path, row.flag);
      if (!flag->Available()) {
        std::cout << "[ LEFT OUT ] row \"" << row.label << "\": chattr +" << row.flag
                  << " is not available here\n";
        // Only this row is left out. GTEST_SKIP would end the whole test, including rows that need
        // no flag.
        continue;
      }
    }
    // No row expects InUse, so a call that returned true without writing its result would fail the
    // comparison.
    Platform::ChangeBarrier barrier = Platform::ChangeBarrier::InUse;
    // The return value says that the barrier could be determined, not that the change is allowed:
    // it is true for Immutable as well as for None and a missing entry.
    EXPECT_TRUE(Platform::ReadChangeBarrier(path.c_str(), row.change, &barrier));
    EXPECT_EQ(barrier, row.expected);
  }
}

#ifdef _WIN32
// A file held by a handle that does not share its deletion can't be renamed
// or replaced; a read-only file that this process may clear is no barrier.
TEST_F(FileAttributesTest, HeldFilesAreInUseAndClearableReadOnlyIsNoBarrier) {
  const fs::path held = MakeFile("held.txt");
  {
    // The handle shares reading only. Without FILE_SHARE_DELETE, Windows refuses others the access
    // that a rename or a deletion needs.
    const HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    Platform::ChangeBarrier barrier = Platform::ChangeBarrier::None;
    EXPECT_TRUE(Platform::ReadChangeBarrier(held.c_str(), Platform::ChangeOf::Entry, &barrier));
    EXPECT_EQ(barrier, Platform::ChangeBarrier::InUse);
    // Besides the barrier, the last error keeps the system's reason for it.
    EXPECT_EQ(Platform::ReadLastError().system, kSharingViolation);
    // Closed before the second query, which must then find the same file free.
    CloseHandle(handle);
  }
  // Starts from the opposite of the expected value, so None has to be written by the call.
  Platform::ChangeBarrier barrier = Platform::ChangeBarrier::InUse;
  EXPECT_TRUE(Platform::ReadChangeBarrier(held.c_str(), Platform::ChangeOf::Entry, &barrier));
  EXPECT_EQ(barrier, Platform::ChangeBarrier::None);

  const fs::path readOnly = MakeFile("read-only.txt");
  ASSERT_TRUE(Platform::SetAttributes(readOnly.c_str(), Platform::kAttributeReadOnly));
  barrier = Platform::ChangeBarrier::InUse;
  EXPECT_TRUE(
      Platform::ReadChangeBarrier(readOnly.c_str(), Platform::ChangeOf::Overwrite, &barrier));
  EXPECT_EQ(barrier, Platform::ChangeBarrier::None);
  // Cleared again because Windows does not delete a file that is read-only.
  ASSERT_TRUE(Platform::SetAttributes(readOnly.c_str(), 0));
}
#endif

}  // namespace
