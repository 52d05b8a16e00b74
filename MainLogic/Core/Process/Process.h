// Describing a process and starting it detached from this one.
#pragma once

#include <list>
#include <ostream>
#include <string>

#include <QObject>
#include <QProcess>

#include <boost/serialization/library_version_type.hpp>  // before list.hpp on Boost 1.74
#include <boost/serialization/list.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/version.hpp>

namespace Process {

// A process to start: its executable, working directory and arguments, all
// UTF-8 text.
struct Params {
  // The running process itself: the application's executable path, the
  // current directory, and the application's arguments from the second on.
  // Without an application object (QCoreApplication::instance() is null)
  // the executable path and the arguments are empty, the directory is still
  // the current one; nothing else is needed then, so a record can be read
  // from a document in any process.
  Params();

  // Carried with the record; nothing here uses it.
  bool encodedOutput;
  // The executable to start.
  std::string execPath;
  // The working directory of the started process.
  std::string workDir;
  // The command-line arguments, without the program name.
  std::list<std::string> arguments;
};

// Writes the text form of `params`, the strings byte for byte without any
// quoting of their own:
// { '<execPath>' WorkDir: '<workDir>' Arguments: { <a1> | <a2> } }
// An empty argument list is "{  }".
std::ostream& operator<<(std::ostream& stream, const Params& params);

// Starts the process that `params` describes, detached: it is neither waited
// for nor tracked, and outlives this one. The three strings are decoded as
// UTF-8; every argument reaches the process as one argument. Logs
// "Process %s started" at Message with the record's text form. Throws
// Process::ExecError "Error with executing process: %s" (the record's text
// form) when the start fails; nothing is logged then.
void Exec(const Params& params);

// Stream order: execPath, workDir, arguments, then encodedOutput, which a
// document of class version 0 does not hold (it then keeps its default).
template <class Archive>
void serialize(Archive& archive, Params& params, const unsigned int version) {
  archive& boost::serialization::make_nvp("execPath", params.execPath);
  archive& boost::serialization::make_nvp("workDir", params.workDir);
  archive& boost::serialization::make_nvp("arguments", params.arguments);
  if (version >= 1) archive& boost::serialization::make_nvp("encodedOutput", params.encodedOutput);
}

}  // namespace Process

BOOST_CLASS_VERSION(Process::Params, 1)

namespace Detail {

// A process object that deletes itself once its process has finished. This
// program starts its processes through the static detached start and never
// creates one; it is kept for the launcher's side of the same library.
class QProcessDetachable : public QProcess {
  Q_OBJECT

 public:
  explicit QProcessDetachable(QObject* parent = nullptr);

 private slots:
  // Deletes this object (once control has returned to the event loop, as
  // the object is still inside its own signal when this runs).
  void OnFinished(int exitCode, QProcess::ExitStatus exitStatus);
};

}  // namespace Detail
