// Process::Params (defaults and text form), Process::Exec with real detached
// processes, and Detail::QProcessDetachable.
//
// The test binary doubles as the started program: with PROCESS_TESTS_RECORD
// set it writes its working directory and arguments to the file that
// variable names; with PROCESS_TESTS_DEFAULTS set it prints the text form of
// a default-constructed Params, with an application object when the value is
// "app" and without one otherwise.
#include "MainLogic/Core/Process/Process.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaMethod>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Base/Conversions.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

const char* const kRecordVariable = "PROCESS_TESTS_RECORD";
const char* const kDefaultsVariable = "PROCESS_TESTS_DEFAULTS";

// Set by main() before the tests run, as they start this binary again through it. The helper modes
// return earlier and leave it empty.
std::string g_selfPath;

// Helper mode: the working directory, then every argument, each followed by
// a NUL, so that blanks and line ends inside arguments stay visible. The
// file is written under a temporary name and renamed, so that a reader never
// sees half of it.
int RecordInvocation(const char* file, int argc, char** argv) {
  // The arguments as the system passed them: Qt reads Windows' wide command
  // line, where argv holds the ANSI code page's lossy form.
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  std::string record = boost::filesystem::current_path().string() + '\0';
  // Element 0 is the program's name and is left out. Started in /w with the arguments "a" and "",
  // the record is /w, NUL, a, NUL, NUL, so an empty argument still leaves its mark.
  for (qsizetype i = 1; i < arguments.size(); ++i) record += FromQString(arguments[i]) + '\0';
  try {
    TestSupport::WriteFileAtomically(file, record);
  } catch (const std::exception&) {
    // A detached child's exit code reaches no test; there a failed write shows up as a record that
    // never appears.
    return 1;
  }
  return 0;
}

int PrintDefaults(bool withApplication, int argc, char** argv) {
  if (withApplication) {
    // The application object has to exist before the defaults are built and live until they are
    // printed, which is why each branch constructs its own Params.
    QCoreApplication app(argc, argv);
    const Process::Params params;
    // The flag follows on a second line as 1 or 0, so the callers expect their output to end in
    // "\n1".
    std::cout << params << '\n' << params.encodedOutput;
  } else {
    const Process::Params params;
    std::cout << params << '\n' << params.encodedOutput;
  }
  return 0;
}

// A directory as Qt names the current one: its real path (links resolved),
// with "/" between its elements on every system.
std::string QtFormOf(const boost::filesystem::path& dir) {
  return boost::filesystem::canonical(dir).generic_string();
}

std::vector<std::string> ReadRecord(const boost::filesystem::path& file) {
  const std::string text = TestSupport::ReadFile(file);
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  // Each NUL ends a field, and text after the last one is dropped. The bytes /w, NUL, a, NUL, NUL
  // give the fields "/w", "a" and "", while an empty file gives no fields at all.
  for (std::string::size_type end; (end = text.find('\0', start)) != std::string::npos;
       start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  return fields;
}

// How long to wait for a file written by a detached process; generous, as
// the machine may be loaded.
const std::chrono::seconds kRecordWait(60);

// Sets an environment variable for the processes started while it lives.
class ScopedVariable {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the constants used
  // here do. The value is copied into the environment.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    qputenv(name, QByteArray::fromStdString(value));
  }
  // The variable is removed, not set back to an earlier value, so two of these objects for one
  // name must not be nested.
  ~ScopedVariable() { qunsetenv(name_); }

 private:
  const char* name_;
};

Process::Params MakeParams(const std::string& execPath, const std::string& workDir,
                           std::list<std::string> arguments) {
  // Construction fills in the defaults of the running process. The three fields below are then
  // replaced, while encodedOutput keeps its default.
  Process::Params params;
  params.execPath = execPath;
  params.workDir = workDir;
  params.arguments = std::move(arguments);
  return params;
}

std::string TextForm(const Process::Params& params) {
  std::ostringstream stream;
  stream << params;
  return stream.str();
}

TEST(ProcessParams, TextForm) {
  struct Row {
    const char* name;
    std::list<std::string> arguments;
    const char* expected;
  };
  // An empty list leaves two blanks between the braces. The form is for reading and cannot be
  // parsed back: the single argument "a | b" looks just like the two arguments "a" and "b".
  const Row rows[] = {
      {"no arguments", {}, "{ 'C:/App/app.exe' WorkDir: 'C:/App' Arguments: {  } }"},
      {"one argument", {"-a"}, "{ 'C:/App/app.exe' WorkDir: 'C:/App' Arguments: { -a } }"},
      {"two arguments",
       {"-a", "-b"},
       "{ 'C:/App/app.exe' WorkDir: 'C:/App' Arguments: { -a | -b } }"},
      {"blanks, quotes and separators unescaped",
       {"two words", "it's", "a | b", ""},
       "{ 'C:/App/app.exe' WorkDir: 'C:/App' Arguments: { two words | it's | a | b |  } }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, TextForm(MakeParams("C:/App/app.exe", "C:/App", row.arguments)));
  }
  // An empty program still gets its quotes, and an apostrophe inside a directory is not escaped.
  EXPECT_EQ("{ '' WorkDir: 'a'b' Arguments: {  } }", TextForm(MakeParams("", "a'b", {})));
}

TEST(ProcessParams, DefaultsDescribeTheRunningProcess) {
  const Process::Params params;
  EXPECT_TRUE(params.encodedOutput);
  // The expected values are asked from Qt at run time, since the path, directory and arguments
  // depend on how the test binary was started.
  EXPECT_EQ(FromQString(QCoreApplication::applicationFilePath()), params.execPath);
  EXPECT_EQ(FromQString(QDir::currentPath()), params.workDir);
  std::list<std::string> expected;
  const QStringList all = QCoreApplication::arguments();
  for (qsizetype i = 1; i < all.size(); ++i) expected.push_back(FromQString(all[i]));
  EXPECT_EQ(expected, params.arguments);
}

TEST(ProcessParams, DefaultsInAProcessStartedWithArguments) {
  TestSupport::TempDir dir;
  TestSupport::ChildOptions options;
  options.arguments = {"-x", "-y", "two words"};
  options.setEnv[kDefaultsVariable] = "app";
  // The child starts in a directory other than this process's, so a working directory taken from
  // anywhere but the child itself would show.
  options.workDir = dir.path();
  const TestSupport::ChildResult result = TestSupport::RunChild(g_selfPath, options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(0, result.exitCode) << result.err;
  // The temporary path may lead through a symbolic link, as /tmp does on macOS, while the child
  // reports the resolved directory.
  const std::string cwd = QtFormOf(dir.path());
  EXPECT_EQ("{ '" + g_selfPath + "' WorkDir: '" + cwd + "' Arguments: { -x | -y | two words } }\n1",
            result.out);
}

// The executable is still named, by the system; the arguments are not known.
TEST(ProcessParams, DefaultsWithoutAnApplicationObjectAreTheSystemsAndQuiet) {
  TestSupport::TempDir dir;
  TestSupport::ChildOptions options;
  options.arguments = {"-x"};
  options.setEnv[kDefaultsVariable] = "none";
  options.workDir = dir.path();
  const TestSupport::ChildResult result = TestSupport::RunChild(g_selfPath, options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(0, result.exitCode) << result.err;
  const std::string cwd = QtFormOf(dir.path());
  // Without Qt the system may spell the executable's path differently, so the output is checked in
  // parts: the opening, this fixed ending, and the path between them as a file.
  const std::string rest = "' WorkDir: '" + cwd + "' Arguments: {  } }\n1";
  // A search backwards from position 0 can match only there, so this tests that the output starts
  // with the given text.
  ASSERT_EQ(0u, result.out.rfind("{ '", 0)) << result.out;
  const std::size_t end = result.out.find(rest);
  ASSERT_NE(std::string::npos, end) << result.out;
  EXPECT_EQ(result.out.size(), end + rest.size()) << result.out;
  // The path starts after the three characters of the opening and ends where the fixed ending
  // begins. For "{ '/a/b' WorkDir..." that ending starts at 7, and the four characters from
  // position 3 are "/a/b".
  EXPECT_TRUE(boost::filesystem::equivalent(boost::filesystem::path(result.out.substr(3, end - 3)),
                                            boost::filesystem::path(g_selfPath)))
      << result.out;
  EXPECT_EQ("", result.err) << "Qt must not be asked without its application object";
}

class ProcessExec : public ::testing::Test {
 protected:
  // Each test gets a fresh directory, so a file named "record" cannot be there before the started
  // process writes it.
  TestSupport::TempDir dir_;
};

TEST_F(ProcessExec, StartsTheProgramWithExactlyItsArgumentsInItsWorkingDirectory) {
  const boost::filesystem::path workDir =
      dir_.path() / "work dir \xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";
  boost::filesystem::create_directory(workDir);
  const boost::filesystem::path record = dir_.path() / "record";
  // The list gathers what quoting or re-encoding could damage: outer blanks, non-ASCII text, an
  // empty argument, quotes and a backslash. The last one is a googletest flag, which arrives
  // untouched because main() enters the helper mode before googletest sees the arguments.
  const std::list<std::string> arguments = {"plain",
                                            "two words",
                                            "  padded  ",
                                            "\xE2\x82\xAC \xD0\xBC\xD0\xB8\xD1\x80",
                                            "",
                                            "quote\"s and 'apostrophes'",
                                            "back\\slash",
                                            "a | b",
                                            "--gtest_list_tests"};
  const Process::Params params = MakeParams(g_selfPath, workDir.string(), arguments);

  // Capturing has to begin before Exec, which writes the line that is checked at the end.
  TestSupport::LogCapture log;
  {
    // The child inherits the environment at its start, so the variable is needed only around Exec;
    // left set, it would turn later children into recorders too.
    ScopedVariable variable(kRecordVariable, record.string());
    ASSERT_NO_THROW(Process::Exec(params));
  }
  // A detached process offers no exit to wait for, so the appearance of its record is the signal.
  // As the record is renamed into place, a file that exists is complete.
  ASSERT_TRUE(TestSupport::WaitForFile(record, kRecordWait));
  const std::vector<std::string> fields = ReadRecord(record);
  // This has to stop the test, because the lines below read the first field and step past it.
  ASSERT_FALSE(fields.empty());
  // The directories are compared as file system objects, because the child may spell the same one
  // differently.
  EXPECT_TRUE(boost::filesystem::equivalent(workDir, fields[0])) << fields[0];
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.end()),
            std::vector<std::string>(fields.begin() + 1, fields.end()));

  ASSERT_EQ(1u, log.rawLines().size());
  const std::string expected = "m: Process " + TextForm(params) + " started\n";
  const std::string& line = log.rawLines()[0];
  // A raw line may carry text before the message, so only its end is compared. Without this check
  // the subtraction below could wrap around for a line shorter than expected.
  ASSERT_GE(line.size(), expected.size());
  EXPECT_EQ(expected, line.substr(line.size() - expected.size()));
}

TEST_F(ProcessExec, NoArgumentsGivesNoArguments) {
  const boost::filesystem::path record = dir_.path() / "record";
  {
    ScopedVariable variable(kRecordVariable, record.string());
    ASSERT_NO_THROW(Process::Exec(MakeParams(g_selfPath, dir_.path().string(), {})));
  }
  ASSERT_TRUE(TestSupport::WaitForFile(record, kRecordWait));
  const std::vector<std::string> fields = ReadRecord(record);
  // The only field is the working directory; an empty argument passed by mistake would make it
  // two.
  ASSERT_EQ(1u, fields.size());
  EXPECT_TRUE(boost::filesystem::equivalent(dir_.path(), fields[0])) << fields[0];
}

TEST_F(ProcessExec, AFailedStartThrowsExecErrorAndLogsNothing) {
  const boost::filesystem::path notExecutable = dir_.path() / "data.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete and no
  // longer open when Exec is given it.
  std::ofstream(notExecutable.string()) << "not a program";
  struct Row {
    const char* name;
    Process::Params params;
  };
  const Row rows[] = {
      {"missing program", MakeParams((dir_.path() / "missing").string(), dir_.path().string(), {})},
      {"not executable", MakeParams(notExecutable.string(), dir_.path().string(), {"-a"})},
      {"missing working directory",
       MakeParams(g_selfPath, (dir_.path() / "no such dir").string(), {"-a", "-b"})},
      {"empty program", MakeParams("", dir_.path().string(), {})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row keeps the check for an empty log from seeing lines of another
    // row.
    TestSupport::LogCapture log;
    try {
      Process::Exec(row.params);
      // Reached only when Exec returns normally. It records a failure without throwing, so the
      // remaining rows still run.
      ADD_FAILURE() << "no exception";
    } catch (const Process::ExecError& e) {
      EXPECT_EQ("Error with executing process: " + TextForm(row.params), e.what());
      EXPECT_NE(nullptr, boost::get_error_info<boost::throw_function>(e));
    }
    EXPECT_TRUE(log.rawLines().empty());
  }
}

TEST(QProcessDetachable, IsRegisteredWithItsOneSlot) {
  const QMetaObject& meta = Detail::QProcessDetachable::staticMetaObject;
  EXPECT_STREQ("Detail::QProcessDetachable", meta.className());
  EXPECT_EQ(&QProcess::staticMetaObject, meta.superClass());
  // methodCount() includes inherited methods and methodOffset() is the index of the first own one,
  // so their difference is the number of own methods: an offset of 20 and a count of 21 would mean
  // one.
  EXPECT_EQ(0, meta.methodCount() - meta.methodOffset() - 1) << "exactly one method of its own";
  const int index = meta.indexOfSlot("OnFinished(int,QProcess::ExitStatus)");
  // An unknown signature gives -1 and an inherited slot an index below the offset, so this passes
  // only for a slot that the class declares itself.
  ASSERT_GE(index, meta.methodOffset());
  const QMetaMethod slot = meta.method(index);
  EXPECT_EQ(QMetaMethod::Private, slot.access());
  EXPECT_EQ(QMetaMethod::Slot, slot.methodType());
  EXPECT_EQ((QList<QByteArray>{"exitCode", "exitStatus"}), slot.parameterNames());
}

TEST(QProcessDetachable, DeletesItselfWhenItsProcessHasFinished) {
  TestSupport::TempDir dir;
  // The pointer becomes null when the object is destroyed. The test never deletes the object, so a
  // null pointer at the end means that it went by itself.
  QPointer<Detail::QProcessDetachable> process(new Detail::QProcessDetachable);
  // The started copy only writes its record and exits; without the variable it would run the whole
  // test suite again.
  ScopedVariable variable(kRecordVariable, (dir.path() / "record").string());
  process->start(QString::fromStdString(g_selfPath), QStringList());
  QElapsedTimer timer;
  timer.start();
  while (!process.isNull() && timer.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // processEvents() does not carry out deletions requested through deleteLater(), so those
    // events are sent explicitly; without this the object could outlive its process until the 60
    // seconds run out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_TRUE(process.isNull());
}

}  // namespace

int main(int argc, char** argv) {
  // The helper modes come before the application object and googletest are set up, since each mode
  // decides itself whether to create an application object and has to receive its arguments
  // unparsed. If both variables are set, recording wins.
  if (const char* file = std::getenv(kRecordVariable)) return RecordInvocation(file, argc, argv);
  if (const char* mode = std::getenv(kDefaultsVariable)) {
    return PrintDefaults(std::string(mode) == "app", argc, argv);
  }
  QCoreApplication app(argc, argv);
  // Qt can name the executable only once the application object exists. That object then lives
  // until all tests have run, which the tests of the defaults and of the event loop rely on.
  g_selfPath = FromQString(QCoreApplication::applicationFilePath());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
