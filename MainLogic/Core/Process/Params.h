// The record of a process to start: what the launcher hands the watchdog
// and what the watchdog starts again. Only the record, its text form and
// its serialization live here, so that a launcher can fill in and send a
// record without any of the process-running classes (Process.h).
#pragma once

#include <list>
#include <ostream>
#include <string>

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
  // the executable path is the system's name for this process's executable
  // (Platform::CurrentExecutablePath; empty where the system can't tell) and
  // the arguments are empty, the directory is still the current one; nothing
  // else is needed then, so a record can be read from a document in any
  // process.
  Params();

  // Carried with the record; nothing here uses it.
  bool encodedOutput = true;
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
