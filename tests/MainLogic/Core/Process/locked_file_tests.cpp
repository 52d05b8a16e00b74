// The locked file (QtLockedFile): its writer and reader mutexes, contention
// between processes, and what a refused or failed lock leaves.
#include "LockTestFixture.h"

namespace LockTests {
namespace {

// ---------------------------------------------------------------------------
// The locked file.

TEST_F(LockTest, ContentionIsSilentAndEndsWhenTheHolderUnlocks) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  // The helper reports its lock before this process tries, so the refusal below does not depend on
  // which of the two is faster.
  Helper holder("hold-lock", path);
  ASSERT_EQ(holder.ReadLine(), "locked");

  auto file = OpenLockedFile(path);
  EXPECT_FALSE(file->lock());
  EXPECT_FALSE(QtLockedFileInspector::IsWriteLocked(*file));
  // The streamed front() is evaluated only when the expectation fails, that is when the list has
  // an entry, so an empty list is never read.
  EXPECT_TRUE(g_frameworkMessages.empty()) << g_frameworkMessages.front();

  ASSERT_EQ(holder.Ask("unlock"), "unlocked");
  EXPECT_TRUE(file->lock());
  // Now the helper is the one refused.
  EXPECT_EQ(holder.Ask("lock"), "refused");
  EXPECT_TRUE(file->unlock());
  // The same helper was refused a moment ago; its second request shows that a refusal does not
  // spoil a later attempt.
  EXPECT_EQ(holder.Ask("lock"), "locked");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(LockTest, TheLockIsFreeOnceItsHolderIsGone) {
  // How the holder goes. A helper process that exits or is killed leaves
  // the lock to this process; a locked file of this process that is
  // destroyed leaves it to a waiting helper.
  enum class Gone { Exits, IsKilled, IsDestroyed };
  struct Row {
    const char* name;
    Gone gone;
  };
  const Row rows[] = {
      {"a holder process that exits", Gone::Exits},
      {"a holder process that is killed", Gone::IsKilled},
      {"a locked file of this process that is destroyed", Gone::IsDestroyed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name becomes part of the file name, so each row locks a path, and thereby a mutex
    // name, of its own and nothing left by one row can decide the next.
    const QString path = MakeFile(QStringLiteral("lockfile-") + QString::fromLatin1(row.name));
    if (row.gone == Gone::IsDestroyed) {
      auto holder = OpenLockedFile(path);
      ASSERT_TRUE(holder->lock());
      Helper contender("hold-lock", path);
      // This refusal proves that the lock was really held, so the later "locked" can only come
      // from the holder's destruction.
      ASSERT_EQ(contender.ReadLine(), "refused");

      // unlock() is not called first: the destructor alone has to give the lock back.
      holder.reset();
      EXPECT_EQ(contender.Ask("lock"), "locked");
    } else {
      Helper holder("hold-lock", path);
      ASSERT_EQ(holder.ReadLine(), "locked");
      auto file = OpenLockedFile(path);
      // The file is opened and refused while the holder still lives, so the attempt after the
      // holder's end is a retry on the same object.
      ASSERT_FALSE(file->lock());

      if (row.gone == Gone::Exits) {
        holder.Exit();
      } else {
        holder.Kill();
      }
      // The process must be gone before the retry: lock() returns false while a holder lives, so
      // an earlier attempt could fail by timing alone.
      ASSERT_TRUE(holder.Finished());
      EXPECT_TRUE(file->lock());
    }
    EXPECT_TRUE(g_frameworkMessages.empty());
  }
}

TEST_F(LockTest, PathsDifferingInLetterCaseShareTheirMutexes) {
  // Two distinct files on a case-sensitive file system, one name to the
  // mutexes.
  const QString upper = MakeFile(QStringLiteral("Lock.File"));
  const QString lower = MakeFile(QStringLiteral("lock.file"));
  Helper holder("hold-lock", upper);
  ASSERT_EQ(holder.ReadLine(), "locked");

  auto file = OpenLockedFile(lower);
  EXPECT_FALSE(file->lock());
  // The file was opened under its lower-case name, yet its mutex name equals the one computed from
  // the upper-case path.
  EXPECT_EQ(QtLockedFileInspector::MutexName(*file), WriterName(upper));
  // Spelled out, the name is a fixed prefix, a blank and the absolute path in lower case: a file
  // "lock.file" in /tmp/AbC gives "QtLockedFile mutex /tmp/abc/lock.file".
  EXPECT_EQ(QtLockedFileInspector::MutexName(*file).toStdString(),
            "QtLockedFile mutex " + QDir(TempPath()).absolutePath().toLower().toStdString() +
                "/lock.file");
}

TEST_F(LockTest, AForeignWriterMutexBlocksTheLock) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  // This helper holds only a mutex of the writer's name and has no locked file, so the refusal
  // below rests on the name alone.
  Helper writer("hold-mutex", WriterName(path));
  ASSERT_EQ(writer.ReadLine(), "held");

  auto file = OpenLockedFile(path);
  EXPECT_FALSE(file->lock());
  ASSERT_EQ(writer.Ask("release"), "released");
  EXPECT_TRUE(file->lock());
  // The roles are now reversed: the successful lock() owns the very mutex that the helper had
  // released.
  EXPECT_EQ(writer.Ask("acquire"), "refused");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(LockTest, AReaderUpToNumber63BlocksTheLockAndAFailedLockOwnsNothing) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  // A reader's mutex is named like the writer's with a number appended directly, so "...lockfile"
  // becomes "...lockfile63". The two values are the ends of the range that the lock looks at, 0 to
  // 63.
  for (const char* number : {"0", "63"}) {
    SCOPED_TRACE(number);
    Helper reader("hold-mutex", WriterName(path) + QString::fromLatin1(number));
    ASSERT_EQ(reader.ReadLine(), "held");

    auto file = OpenLockedFile(path);
    EXPECT_FALSE(file->lock());
    // The writer mutex was free and only the reader stood in the way, so a failed attempt has to
    // undo whatever it had taken by then: no write lock and no reader handles may remain.
    EXPECT_FALSE(QtLockedFileInspector::IsWriteLocked(*file));
    EXPECT_TRUE(QtLockedFileInspector::Readers(*file).empty());
    EXPECT_TRUE(g_frameworkMessages.empty());

    // The writer mutex was given back: another process takes it.
    Helper writer("hold-mutex", WriterName(path));
    EXPECT_EQ(writer.ReadLine(), "held");
    // This helper has to go before the last attempt, or its writer mutex would refuse the lock
    // even with the reader gone.
    writer.Exit();

    reader.Exit();
    EXPECT_TRUE(file->lock());
  }
}

TEST_F(LockTest, AReaderNumber64IsNotLookedAt) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  // 64 is the first number past the range. Its mutex is held throughout, and still the lock
  // succeeds and gathers no reader handle.
  Helper reader("hold-mutex", WriterName(path) + QStringLiteral("64"));
  ASSERT_EQ(reader.ReadLine(), "held");

  auto file = OpenLockedFile(path);
  EXPECT_TRUE(file->lock());
  EXPECT_TRUE(QtLockedFileInspector::Readers(*file).empty());
}

TEST_F(LockTest, ExistingReaderMutexesAreHeldWithTheLock) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  // Readers that have come and gone: their mutexes exist but are free.
  // Several of them, so that the lock gathers more than one handle.
  std::vector<std::unique_ptr<Helper>> readers;
  for (const char* number : {"0", "7", "63"}) {
    SCOPED_TRACE(number);
    // The helpers stay in the vector to the end of the test, because each is asked again for its
    // mutex while the lock is held and after it is released.
    readers.push_back(
        std::make_unique<Helper>("hold-mutex", WriterName(path) + QString::fromLatin1(number)));
    ASSERT_EQ(readers.back()->ReadLine(), "held");
    ASSERT_EQ(readers.back()->Ask("release"), "released");
  }

  auto file = OpenLockedFile(path);
  ASSERT_TRUE(file->lock());
  // One handle is expected for each mutex that exists, here three; the other 61 numbers of the
  // range have no mutex and add nothing.
  EXPECT_EQ(QtLockedFileInspector::Readers(*file).size(), readers.size());
  for (const auto& reader : readers) EXPECT_EQ(reader->Ask("acquire"), "refused");

  ASSERT_TRUE(file->unlock());
  EXPECT_TRUE(QtLockedFileInspector::Readers(*file).empty());
  // Had unlock() kept even one of the gathered mutexes, the helper of that number would still be
  // refused.
  for (const auto& reader : readers) EXPECT_EQ(reader->Ask("acquire"), "held");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(LockTest, LockingTwiceReturnsTrueAndOneUnlockReleases) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  auto file = OpenLockedFile(path);
  ASSERT_TRUE(file->lock());
  // A file that already holds the lock is not refused by its own mutex: the repeated call reports
  // success.
  EXPECT_TRUE(file->lock());
  EXPECT_TRUE(file->unlock());
  EXPECT_TRUE(file->unlock());

  Helper other("hold-lock", path);
  EXPECT_EQ(other.ReadLine(), "locked");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(LockTest, ClosingALockedFileAndDestroyingItReleasesEverything) {
  const QString path = MakeFile(QStringLiteral("lockfile"));
  // A free reader mutex exists beforehand, so the lock owns a reader handle besides the writer
  // mutex and both kinds have to be released.
  Helper reader("hold-mutex", WriterName(path) + QStringLiteral("3"));
  ASSERT_EQ(reader.ReadLine(), "held");
  ASSERT_EQ(reader.Ask("release"), "released");

  auto file = OpenLockedFile(path);
  ASSERT_TRUE(file->lock());
  // The file is closed while locked. On a file that is not open unlock() returns false with a
  // warning, so the release must not depend on the file still being open when it is destroyed.
  file->close();
  file.reset();

  EXPECT_EQ(reader.Ask("acquire"), "held");
  // The reader mutex has to be free again before the next helper starts, since a held one would
  // refuse its lock.
  ASSERT_EQ(reader.Ask("release"), "released");
  Helper other("hold-lock", path);
  EXPECT_EQ(other.ReadLine(), "locked");
}

TEST_F(LockTest, ARefusedMutexIsWarnedAboutAndALaterAttemptCanSucceed) {
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "named mutexes use no directory here";
  const QString path = MakeFile(QStringLiteral("lockfile"));
  auto file = OpenLockedFile(path);
  {
    // A mutex directory that others could change is refused.
    const QString shared = QDir(TempPath()).absoluteFilePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(shared));
    // The permissions are set in a separate step because the process's umask may have removed some
    // of them when the directory was made.
    ASSERT_TRUE(QFile::setPermissions(
        shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                    QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                    QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
    // The override ends with this block, so the second attempt below runs against the usual
    // directory.
    MutexDirectoryOverride override(shared);
    EXPECT_FALSE(file->lock());
  }
  ASSERT_EQ(g_frameworkMessages.size(), 1u);
  const std::string prefix = "QtLockedFile::lock(): CreateMutex failed";
  // The errno warning appends the system's text of the error.
  EXPECT_EQ(g_frameworkMessages[0].compare(0, prefix.size(), prefix), 0) << g_frameworkMessages[0];
  EXPECT_GT(g_frameworkMessages[0].size(), prefix.size()) << g_frameworkMessages[0];
  // The failure is kept as one sentence with that text, for the caller.
  EXPECT_EQ(file->lockFailure().toStdString(),
            prefix + ": " + QString::fromLocal8Bit(std::strerror(EACCES)).toStdString());

  g_frameworkMessages.clear();
  // The same object is tried again without being reopened; success also has to clear the failure
  // text kept from the first attempt.
  EXPECT_TRUE(file->lock());
  EXPECT_TRUE(file->lockFailure().isEmpty());
  EXPECT_TRUE(g_frameworkMessages.empty());
  Helper other("hold-lock", path);
  EXPECT_EQ(other.ReadLine(), "refused");
}

TEST_F(LockTest, TruncatingOpenIsRefusedAndLockThenFails) {
  const QString path = MakeFile(QStringLiteral("lockfile"), "keep");
  QtLockedFile file;
  file.setFileName(path);
  EXPECT_FALSE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
  EXPECT_FALSE(file.isOpen());
  ASSERT_EQ(g_frameworkMessages.size(), 1u);
  EXPECT_EQ(g_frameworkMessages[0], "QtLockedFile::open(): Truncate mode not allowed.");
  // The four bytes of "keep" are still there, so the open was refused before the file was touched.
  EXPECT_EQ(QFileInfo(path).size(), 4);

  // Dropping the message of the refused open lets the comparison below demand exactly two
  // messages, one from lock() and one from unlock(), in that order.
  g_frameworkMessages.clear();
  EXPECT_FALSE(file.lock());
  EXPECT_FALSE(file.unlock());
  EXPECT_EQ(g_frameworkMessages,
            (std::vector<std::string>{"QtLockedFile::lock(): file is not opened",
                                      "QtLockedFile::unlock(): file is not opened"}));
}

TEST_F(LockTest, OpenWithoutTruncateKeepsTheContent) {
  const QString path = MakeFile(QStringLiteral("lockfile"), "keep");
  auto file = OpenLockedFile(path);
  EXPECT_TRUE(file->isOpen());
  EXPECT_TRUE(file->lock());
  // Reading starts at the first byte while the lock is held: taking the lock neither changes the
  // content nor moves the read position.
  EXPECT_EQ(file->readAll(), QByteArray("keep"));
  EXPECT_TRUE(g_frameworkMessages.empty());
}

}  // namespace
}  // namespace LockTests
