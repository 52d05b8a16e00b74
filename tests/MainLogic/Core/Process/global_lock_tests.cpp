// The single-instance lock of the session: its name, where its file lies,
// who holds it and how a holder is named and waited for; and the lock of a
// staging directory.
#include "LockTestFixture.h"

namespace LockTests {
namespace {

// ---------------------------------------------------------------------------
// Lock names.

TEST(GlobalLockNameTest, NamesFromIdentifiers) {
  // SessionHex brings its own leading hyphen, so the rows append it directly: session 26 would
  // give "-1a". It returns an empty string if the session number can't be read.
  const std::string session = SessionHex();
  struct Row {
    const char* identifier;
    std::string expected;
  };
  // An expected name is built from the ASCII letters of the identifier, a hyphen, the checksum in
  // hex and the session part. For "id35" the digits drop out of the prefix, leaving "id", but
  // still count in the checksum, 0x0091, written "91".
  const Row rows[] = {
      // The watchdog's own identifier.
      {kIdentifier, "TavikLauncherdbdab-e9fd" + session},
      // No letters: an empty prefix; the standard CRC-16/X-25 check value.
      {"123456789", "-906e" + session},
      // The prefix is cut to 18 letters; the checksum covers everything.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQR-3bad" + session},
      // Letters outside ASCII are removed like any other character.
      {"T\xC3\xA4vik", "Tvik-18b1" + session},
      // No leading zeros in the checksum.
      {"id35", "id-91" + session},
      {"", "-0" + session},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identifier);
    // The bytes are decoded as UTF-8 first, so C3 A4 in the "T..vik" row reaches the function as
    // one character, not two.
    EXPECT_EQ(GlobalLockName(QString::fromUtf8(row.identifier)).toStdString(), row.expected);
  }
}

// Reads the session part back from the finished name and compares numbers, so it does not depend
// on SessionHex, which formats the number itself.
TEST(GlobalLockNameTest, SessionPartIsTheLowerCaseHexSessionNumber) {
  std::uint32_t session = 0;
  ASSERT_TRUE(Platform::CurrentSessionNumber(&session));
  const std::string name = GlobalLockName(QString::fromUtf8(kIdentifier)).toStdString();
  const std::string prefix = "TavikLauncherdbdab-e9fd-";
  // This has to stop the test on a mismatch: with a name shorter than the prefix, the substr below
  // would throw.
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  const std::string hex = name.substr(prefix.size());
  ASSERT_FALSE(hex.empty());
  // std::stoul alone would be too lenient: it also takes upper case, a "0x" prefix and leading
  // blanks, and ignores whatever follows the last digit.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // Session 0 is written "0"; any other number starts with a digit other than zero.
  EXPECT_TRUE(hex == "0" || hex[0] != '0') << hex;
  EXPECT_EQ(std::stoul(hex, nullptr, 16), session);
}

// ---------------------------------------------------------------------------
// The single-instance lock.

class GlobalLockTest : public LockTest {
 protected:
  // A runtime directory of the test's own, inherited by its helpers, where
  // the lock's files lie (POSIX).
  void SetUp() override {
    LockTest::SetUp();
    const QString runtime = QDir(TempPath()).absoluteFilePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkdir(runtime));
    // mkdir leaves the mode to the umask, so it is set here to owner only, 0700, as
    // XDG_RUNTIME_DIR has to be.
    ASSERT_TRUE(QFile::setPermissions(
        runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    // A helper is a new process and learns of the folder through this variable alone, while the
    // call below points this process at it directly. Both must arrive at the same directory, or
    // the processes would lock different files and never contend. The mutex directory itself is
    // not made here, just its parent.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    Platform::SetMutexDirectory(
        QFile::encodeName(runtime + QStringLiteral("/watchdog-mutex")).toStdString());
  }

  void TearDown() override {
    // The base class goes first because it drops the held locks. They are thus released while the
    // mutex directory is still the one they were taken in.
    LockTest::TearDown();
    Platform::SetMutexDirectory(std::string());
    qputenv("XDG_RUNTIME_DIR", savedRuntime_);
  }

  // Both the lock file's path and the names of its mutexes are derived from this name, for session
  // 1 "TavikLauncherdbdab-e9fd-1-lockfile".
  static QString LockFileName() {
    return GlobalLockName(QString::fromUtf8(kIdentifier)) + QStringLiteral("-lockfile");
  }

  // Where the lock file lies, worked out apart from the code under test: the
  // mutex directory on POSIX, the user's local application data (as the
  // framework finds it) on Windows.
  static QString LockFilePath() {
    // The directory is asked for on every call, so the result follows a MutexDirectoryOverride
    // that is active at that moment.
    const QString mutexes = QString::fromStdString(Platform::MutexDirectory());
    const QString folder =
        !mutexes.isEmpty() ? mutexes
                           : QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                 QStringLiteral("/watchdog-lock");
    return folder + QLatin1Char('/') + LockFileName();
  }

  // The messages logged so far, each as "<level number>: <message>".
  std::vector<std::string> LogLines() const {
    // In the lock's messages level 1 reports success, 2 a wait for another watchdog and 3 a
    // refusal. The helpers print the same form with "log " in front.
    std::vector<std::string> lines;
    for (const TestSupport::LogCapture::Entry& entry : log_.entries())
      lines.push_back(std::to_string(static_cast<int>(entry.level)) + ": " + entry.message);
    return lines;
  }

  // Captures the messages of this process; those of a helper arrive through its ReadLine.
  TestSupport::LogCapture log_;

 private:
  QByteArray savedRuntime_;
};

TEST_F(GlobalLockTest, TheLockFileLiesInTheSessionsFolderNotInTheTemporaryDirectory) {
  // Makes sure the redirection by the base class took effect. Otherwise the check below that no
  // lock file lies in the temporary directory would prove nothing.
  ASSERT_EQ(QDir::tempPath(), TempPath());
  ASSERT_TRUE(AcquireGlobalLock());
  // A lock that was taken is owned by this global list, and clearing the list releases it. The
  // size must be asserted before element 0 is used.
  ASSERT_EQ(g_heldGlobalLocks.size(), 1u);
  EXPECT_EQ(QDir::fromNativeSeparators(g_heldGlobalLocks[0]->Path()), LockFilePath());
  // LockFilePath is built with GlobalLockName too, so the comparison above would not notice a
  // changed name. This one spells it out.
  EXPECT_EQ(LockFileName(), QStringLiteral("TavikLauncherdbdab-e9fd") +
                                QString::fromStdString(SessionHex()) + QStringLiteral("-lockfile"));
  EXPECT_TRUE(QFileInfo::exists(LockFilePath()));
  // On POSIX the runtime folder lies below the temporary directory, so this looks for a file
  // directly in it, not deeper down.
  EXPECT_FALSE(QFileInfo::exists(QDir(TempPath()).absoluteFilePath(LockFileName())));
  // The mutexes are named after the lock file's name, in the session's
  // namespace: no path, so no environment, goes into them.
  EXPECT_EQ(
      QtLockedFileInspector::MutexName(g_heldGlobalLocks[0]->File()).toStdString(),
      Platform::SessionMutexName("QtLockedFile mutex " + LockFileName().toLower().toStdString()));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"1: Global lock " + std::string(kIdentifier) +
                                                 " acquired successfully"});
}

TEST_F(GlobalLockTest, ProcessesWithOtherTemporaryDirectoriesMeetAtTheOneLock) {
  // TMPDIR on POSIX, TMP and TEMP on Windows: a launcher, a sandbox or a
  // service manager may set them per process.
  const QString otherTemp = QDir(TempPath()).absoluteFilePath(QStringLiteral("other temp"));
  ASSERT_TRUE(QDir().mkdir(otherTemp));
  ASSERT_TRUE(AcquireGlobalLock());

  // Just the temporary directory differs; the helper still inherits XDG_RUNTIME_DIR.
  Helper second("acquire-global", QString(), otherTemp);
  EXPECT_EQ(second.ReadLine(), "log 3: Global lock " + std::string(kIdentifier) +
                                   " can't be acquired. Another running application instance "
                                   "was detected.");
  EXPECT_EQ(second.ReadLine(), "refused");
  second.Exit();

  // The lock must be free before the next helper starts, because "acquire-global" tries once and
  // does not wait.
  g_heldGlobalLocks.clear();
  Helper holder("acquire-global", QString(), otherTemp);
  EXPECT_EQ(holder.ReadLine(),
            "log 1: Global lock " + std::string(kIdentifier) + " acquired successfully");
  ASSERT_EQ(holder.ReadLine(), "acquired");
  // Held elsewhere: no cause of another kind to tell.
  std::string cause = "unchanged";
  // The preset text shows that the call clears the cause itself: had it left the string alone,
  // "unchanged" would remain.
  EXPECT_FALSE(AcquireGlobalLock(&cause));
  EXPECT_EQ(cause, "");
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(GlobalLockTest, ALockFileOfAnEarlierRunIsReusedUnchanged) {
  // The folder as an earlier run has left it (on POSIX made and checked as
  // the mutexes' directory).
  ASSERT_EQ(Platform::MutexDirectoryProblem(), "");
  // On POSIX the folder exists by now and mkpath just returns true; where the mutexes use no
  // directory, this creates it.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(LockFilePath()).path()));
  QFile earlier(LockFilePath());
  ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
  earlier.write("earlier run");
  // Closing flushes the buffered text to disk before the lock opens the same file.
  earlier.close();

  ASSERT_TRUE(AcquireGlobalLock());
  QFile again(LockFilePath());
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  // Taking the lock neither truncates the file nor writes to it, and holding it does not keep
  // others from reading.
  EXPECT_EQ(again.readAll(), QByteArray("earlier run"));
}

TEST_F(GlobalLockTest, ASecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
  ASSERT_TRUE(AcquireGlobalLock());

  Helper second("acquire-global", QString());
  const std::string warning = "log 3: Global lock " + std::string(kIdentifier) +
                              " can't be acquired. Another running application instance was "
                              "detected.";
  // The warning is the only line before the result: no framework message.
  EXPECT_EQ(second.ReadLine(), warning);
  EXPECT_EQ(second.ReadLine(), "refused");
  second.Exit();

  // The first process keeps its lock.
  ASSERT_EQ(g_heldGlobalLocks.size(), 1u);
  // The second helper failed and exited; a third refusal shows that neither step released the lock
  // held here.
  Helper third("acquire-global", QString());
  EXPECT_EQ(third.ReadLine(), warning);
  EXPECT_EQ(third.ReadLine(), "refused");
  third.Exit();

  g_heldGlobalLocks.clear();
  Helper fourth("acquire-global", QString());
  EXPECT_EQ(fourth.ReadLine(),
            "log 1: Global lock " + std::string(kIdentifier) + " acquired successfully");
  EXPECT_EQ(fourth.ReadLine(), "acquired");
}

TEST_F(GlobalLockTest, TheLockIsFreeAgainWhenItsHolderEnds) {
  {
    Helper holder("acquire-global", QString());
    // Skips the log line of the acquisition, which the helper prints before its result.
    holder.ReadLine();
    ASSERT_EQ(holder.ReadLine(), "acquired");
    EXPECT_FALSE(AcquireGlobalLock());
    // Exit returns after the process has finished, so the attempt below does not race with its
    // cleanup.
    holder.Exit();
  }
  EXPECT_TRUE(AcquireGlobalLock());
  // Give the lock back, or the next helper would be refused at its single attempt.
  g_heldGlobalLocks.clear();

  {
    Helper holder("acquire-global", QString());
    holder.ReadLine();
    ASSERT_EQ(holder.ReadLine(), "acquired");
    EXPECT_FALSE(AcquireGlobalLock());
    // Unlike Exit, this lets no destructor run in the helper, so the lock has to come free through
    // the end of the process alone.
    holder.Kill();
  }
  EXPECT_TRUE(AcquireGlobalLock());
  EXPECT_TRUE(g_frameworkMessages.empty());
  // One line per attempt: refused, acquired, refused, acquired. Plain contention logs the general
  // warning without a line for a cause.
  ASSERT_EQ(LogLines().size(), 4u);
  EXPECT_EQ(LogLines()[0].substr(0, 3), "3: ");
  EXPECT_EQ(LogLines()[1].substr(0, 3), "1: ");
  EXPECT_EQ(LogLines()[2].substr(0, 3), "3: ");
  EXPECT_EQ(LogLines()[3].substr(0, 3), "1: ");
}

TEST_F(GlobalLockTest, AnUnusableLockFileIsRefusedWithItsReasonFirst) {
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "POSIX lock files only";
  // This call also makes the directory, which must exist before a row can plant anything in it.
  ASSERT_EQ(Platform::MutexDirectoryProblem(), "");
  const QString lockFile = LockFilePath();
  const QString target = QDir(TempPath()).absoluteFilePath(QStringLiteral("planted"));
  struct Row {
    const char* name;
    // Planting is a function because it has to run after the previous row's obstacle is cleared
    // away. It returns false where the system does not allow it, and the row is then left out.
    std::function<bool()> plant;
    std::string reason;
  };
  const std::string quoted = "\"" + lockFile.toStdString() + "\"";
  const Row rows[] = {
      {"a link to a file that does not exist yet", [&] { return QFile::link(target, lockFile); },
       quoted + " is a symbolic link"},
      {"a directory", [&] { return QDir().mkdir(lockFile); },
       quoted + " can't be opened: Is a directory"},
      {"another user's file",
       [&] {
         // Giving a file to another user normally takes root rights, so for an ordinary user this
         // row is usually left out.
         QFile file(lockFile);
         return file.open(QIODevice::WriteOnly) &&
                TestSupport::GiveToNobody(QFile::encodeName(lockFile).toStdString());
       },
       quoted + " belongs to another user (uid 65534)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    // One call removes a file or a link (the link itself, not its target), the other an empty
    // directory. At most one of them finds something to remove, so the results are ignored.
    QFile::remove(lockFile);
    QDir().rmdir(lockFile);
    if (!row.plant()) {
      std::cout << "cannot plant " << row.name << " here: row left out\n";
      continue;
    }
    std::string cause;
    EXPECT_FALSE(AcquireGlobalLock(&cause));
    EXPECT_EQ(cause, "the lock file " + row.reason);
    // The specific cause is logged first and the general warning still follows, although no other
    // instance is running. With contention alone, just the second line appears.
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{
                  "3: Global lock " + std::string(kIdentifier) +
                      " can't be acquired: the lock file " + row.reason,
                  "3: Global lock " + std::string(kIdentifier) +
                      " can't be acquired. Another running application instance was detected."}));
    // A link is never followed: nothing was made at its target.
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(g_heldGlobalLocks.empty());
  }
  QFile::remove(lockFile);
  QDir().rmdir(lockFile);
  // With the obstacle gone the same process gets the lock, so the refused attempts left nothing
  // behind that blocks it.
  EXPECT_TRUE(AcquireGlobalLock());
}

TEST_F(GlobalLockTest, AnUnusableMutexDirectoryIsRefusedWithItsReasonFirst) {
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "named mutexes use no directory here";
  const QString shared = QDir(TempPath()).absoluteFilePath(QStringLiteral("shared"));
  ASSERT_TRUE(QDir().mkdir(shared));
  // All three bits for the owner, none for the group and all three for others make 0707, the mode
  // quoted in the message below.
  ASSERT_TRUE(QFile::setPermissions(shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::WriteOther |
                                                QFileDevice::ReadOther | QFileDevice::ExeOther));
  std::string cause;
  {
    // The override ends with this block and restores the directory from SetUp, which the
    // successful attempt at the end relies on.
    MutexDirectoryOverride override(shared);
    EXPECT_FALSE(AcquireGlobalLock(&cause));
  }
  EXPECT_EQ(cause, "the mutex directory \"" + shared.toStdString() +
                       "\" is open to other users (mode 0707)");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "3: Global lock " + std::string(kIdentifier) +
                                " can't be acquired: the mutex directory \"" +
                                shared.toStdString() + "\" is open to other users (mode 0707)",
                            "3: Global lock " + std::string(kIdentifier) +
                                " can't be acquired. Another running application instance was "
                                "detected."}));
  EXPECT_TRUE(AcquireGlobalLock());
}

TEST_F(GlobalLockTest, AMutexThatTheSystemRefusesIsTheCause) {
  if (Platform::MutexDirectory().empty()) GTEST_SKIP() << "named mutexes use no directory here";
  ASSERT_EQ(Platform::MutexDirectoryProblem(), "");
  // A link where the writer mutex's file goes is never followed.
  const QString writer =
      QString::fromStdString(Platform::MutexDirectory() + "/" +
                             Platform::MutexFileName(Platform::SessionMutexName(
                                 "QtLockedFile mutex " + LockFileName().toLower().toStdString())));
  const QString target = QDir(TempPath()).absoluteFilePath(QStringLiteral("planted"));
  // The link must stand exactly where the writer mutex keeps its file: the lower-cased lock file
  // name goes into the session mutex name, and that into a file name. If one step differed from
  // the code under test, the link would be in nobody's way and the lock would succeed.
  ASSERT_TRUE(QFile::link(target, writer));
  std::string cause;
  EXPECT_FALSE(AcquireGlobalLock(&cause));
  // ELOOP is what POSIX reports when a file is opened with O_NOFOLLOW and the path ends in a link.
  // Its text comes from strerror because the wording depends on the system.
  const std::string reason =
      "QtLockedFile::lock(): CreateMutex failed: " + std::string(std::strerror(ELOOP));
  EXPECT_EQ(cause, reason);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "3: Global lock " + std::string(kIdentifier) + " can't be acquired: " + reason,
                "3: Global lock " + std::string(kIdentifier) +
                    " can't be acquired. Another running application instance was detected."}));
  EXPECT_FALSE(QFileInfo::exists(target));

  ASSERT_TRUE(QFile::remove(writer));
  EXPECT_TRUE(AcquireGlobalLock(&cause));
}

// ---------------------------------------------------------------------------
// The holder of the single-instance lock, and the lock of a staging
// directory.

TEST(GlobalLockHolderTest, TheHolderFileTextReadsBackAndAnythingElseTellsNoHolder) {
  // Backslashes and non-ASCII letters must pass through the text as they are, without escaping.
  const GlobalLockHolder holder{4242, "C:\\Games\\Grüße\\update_tmp"};
  const std::string text = HolderFileText(holder);
  EXPECT_EQ(text, "pid=4242\nstaging=C:\\Games\\Grüße\\update_tmp\nend\n");
  struct Row {
    const char* name;
    std::string text;
    bool told;
    std::int64_t pid;
    std::string staging;
  };
  // The staging value runs up to the closing "end" line, so it may contain line breaks itself. The
  // "cut short" row loses its last two characters and ends in "en", which stands for a file caught
  // half written. The number too large has 20 digits, while the largest 64-bit signed value has
  // 19.
  const Row rows[] = {
      {"written whole", text, true, 4242, holder.stagingDir},
      {"a POSIX name with a line break", "pid=7\nstaging=/a\nb\nend\n", true, 7, "/a\nb"},
      {"an empty staging directory", "pid=7\nstaging=\nend\n", true, 7, ""},
      {"empty", "", false, 0, ""},
      {"cut short", text.substr(0, text.size() - 2), false, 0, ""},
      {"no closing line", "pid=7\nstaging=/a\n", false, 0, ""},
      {"no staging line", "pid=7\nend\n", false, 0, ""},
      {"no number", "pid=\nstaging=/a\nend\n", false, 0, ""},
      {"not a number", "pid=7x\nstaging=/a\nend\n", false, 0, ""},
      {"zero", "pid=0\nstaging=/a\nend\n", false, 0, ""},
      {"a number too large", "pid=99999999999999999999\nstaging=/a\nend\n", false, 0, ""},
      {"something else", "locked by me\n", false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<GlobalLockHolder> parsed = ParseHolderFileText(row.text);
    // Stops the test on a mismatch. The rows that tell no holder carry 0 and an empty string as
    // fillers, which are not compared.
    ASSERT_EQ(parsed.has_value(), row.told);
    if (!parsed) continue;
    EXPECT_EQ(parsed->pid, row.pid);
    EXPECT_EQ(parsed->stagingDir, row.staging);
  }
}

TEST(StagingLockTest, TheLockFileLiesBesideTheStagingDirectory) {
  namespace fs = boost::filesystem;
  struct Row {
    fs::path staging;
    fs::path lockFile;
  };
  // Simply appending the suffix to "/games/x/update_tmp/" would give
  // "/games/x/update_tmp/.watchdog-lock", a file inside the staging directory. The spellings of
  // one directory must also lead to one lock file, or two processes could both hold "the" lock.
  const Row rows[] = {
      {"/games/x/update_tmp", "/games/x/update_tmp.watchdog-lock"},
      {"/games/x/update_tmp/", "/games/x/update_tmp.watchdog-lock"},
      {"/games/x/update_tmp/.", "/games/x/update_tmp.watchdog-lock"},
      {"update_tmp", "update_tmp.watchdog-lock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.staging.string());
    EXPECT_EQ(Process::StagingLockPath(row.staging), row.lockFile);
  }
}

TEST_F(LockTest, AStagingDirectoryIsLockedByOneProcessAtATime) {
  namespace fs = boost::filesystem;
  const fs::path staging = tempDir_.path() / "update_tmp";
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock lives as long as this object, so it is released at the end of the block.
    const Process::StagingLock held = Process::StagingLock::Acquire(staging, now);
    ASSERT_EQ(held.GetState(), Process::StagingLock::State::Held) << held.Problem();
    // The staging directory itself need not exist; its folder must.
    EXPECT_TRUE(fs::is_regular_file(tempDir_.path() / "update_tmp.watchdog-lock"));
    EXPECT_FALSE(fs::exists(staging));
    // Contention shows within one process too. Busy is an ordinary outcome and therefore carries
    // no problem text.
    const Process::StagingLock second = Process::StagingLock::Acquire(staging, now);
    EXPECT_EQ(second.GetState(), Process::StagingLock::State::Busy);
    EXPECT_EQ(second.Problem(), "");
  }
  // This temporary releases its lock again at the end of the statement.
  EXPECT_EQ(Process::StagingLock::Acquire(staging, now).GetState(),
            Process::StagingLock::State::Held);
  // Nothing can be applied in a folder that does not exist, and no one else
  // can work there either.
  EXPECT_EQ(
      Process::StagingLock::Acquire(tempDir_.path() / "missing" / "update_tmp", now).GetState(),
      Process::StagingLock::State::NotNeeded);
  EXPECT_FALSE(fs::exists(tempDir_.path() / "missing"));
  EXPECT_EQ(Process::StagingLock::Acquire(fs::path(), now).GetState(),
            Process::StagingLock::State::NotNeeded);
}

TEST_F(GlobalLockTest, AWatchdogHolderIsNamedAndWaitedForUntilItLetsGo) {
  const auto later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  const std::string id = kIdentifier;
  // The returned result is dropped at once, yet the lock stays held, because g_heldGlobalLocks
  // owns it. The call also records this process and its staging directory for others to read.
  ASSERT_TRUE(AcquireWatchdogGlobalLock("/games/first/update_tmp", later()).acquired);
  const std::string ownPid = std::to_string(QCoreApplication::applicationPid());

  Helper second("acquire-watchdog", QStringLiteral("/games/second/update_tmp"));
  // This line must be read before the lock is released below. It proves that the helper has met
  // the holder and is waiting; released earlier, the lock might be taken at the first attempt and
  // no waiting line would come.
  const std::string waiting = second.ReadLine();
  // rfind with position 0 can match at the start alone, which makes it a prefix test. The rest of
  // the line, after the bracket, is left open.
  EXPECT_EQ(waiting.rfind("log 2: Global lock " + id + " is held by the watchdog process " +
                              ownPid + " applying \"/games/first/update_tmp\"; waiting for it (",
                          0),
            0u)
      << waiting;
  g_heldGlobalLocks.clear();
  const std::string after = second.ReadLine();
  EXPECT_EQ(after.rfind("log 2: Global lock " + id + " acquired after waiting ", 0), 0u) << after;
  // The number of seconds varies from run to run, so the text before and after it is checked
  // separately.
  EXPECT_NE(after.find(" seconds for the watchdog process " + ownPid), std::string::npos) << after;
  EXPECT_EQ(second.ReadLine(), "log 1: Global lock " + id + " acquired successfully");
  EXPECT_EQ(second.ReadLine(), "acquired");

  // The holder file now names the second one.
  const std::optional<GlobalLockHolder> holder = ReadGlobalLockHolder();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, second.Pid());
  EXPECT_EQ(holder->stagingDir, "/games/second/update_tmp");

  // Killed, it names no one: its process has ended.
  second.Kill();
  // The killed helper had no chance to clean up, so a leftover holder text must not count once its
  // process is gone.
  EXPECT_FALSE(ReadGlobalLockHolder());
  EXPECT_TRUE(g_frameworkMessages.empty());
}

TEST_F(GlobalLockTest, AHolderThatDoesNotDescribeItselfIsRefusedAsBefore) {
  // This role takes the lock through AcquireGlobalLock, which leaves no description of the holder,
  // unlike AcquireWatchdogGlobalLock.
  Helper holder("acquire-global", QString());
  holder.ReadLine();
  ASSERT_EQ(holder.ReadLine(), "acquired");
  const GlobalLockWait wait = AcquireWatchdogGlobalLock(
      "/games/x/update_tmp", std::chrono::steady_clock::now() + std::chrono::seconds(20));
  EXPECT_FALSE(wait.acquired);
  EXPECT_EQ(wait.cause, "");
  EXPECT_FALSE(wait.holder);
  // No level 2 line appears: with nobody to name, no wait is announced despite the 20 seconds
  // allowed.
  EXPECT_EQ(LogLines(), std::vector<std::string>{"3: Global lock " + std::string(kIdentifier) +
                                                 " can't be acquired. Another running "
                                                 "application instance was detected."});
  // The helper must be gone before the next attempt, whose deadline has already come when it
  // starts and leaves no time for waiting.
  holder.Exit();
  // Once it is gone, the lock is taken and this process named as its holder.
  EXPECT_TRUE(
      AcquireWatchdogGlobalLock("/games/x/update_tmp", std::chrono::steady_clock::now()).acquired);
  // A second watchdog serves as the reader here: its waiting line quotes the process and staging
  // directory recorded by this one.
  Helper reader("acquire-watchdog", QStringLiteral("/games/y/update_tmp"));
  EXPECT_EQ(reader.ReadLine().rfind("log 2: Global lock " + std::string(kIdentifier) +
                                        " is held by the watchdog process " +
                                        std::to_string(QCoreApplication::applicationPid()) +
                                        " applying \"/games/x/update_tmp\"",
                                    0),
            0u);
  // The helper reads commands only after its attempt has ended, so Exit could take up to the 20
  // seconds it waits for the lock still held here.
  reader.Kill();
}

}  // namespace
}  // namespace LockTests
