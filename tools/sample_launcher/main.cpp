#include <cstring>

#include <QString>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/Conversions.h"
#include "tools/sample_launcher/SampleLauncher.h"

namespace {

// An argument in the local code page (what Windows hands a narrow main) as
// a path, through UTF-8 like every narrow text of ours.
boost::filesystem::path ArgumentPath(const char* argument) {
  return boost::filesystem::path(FromQString(QString::fromLocal8Bit(argument)));
}

}  // namespace

int main(int argc, char** argv) {
  // Paths with letters outside the ANSI code page, like the watchdog's.
  UseUtf8Paths();
  if (argc == 3 && std::strcmp(argv[1], "--demo") == 0) {
    const auto binDir = boost::filesystem::system_complete(ArgumentPath(argv[0])).parent_path();
    return SampleLauncher::RunDemo(binDir, boost::filesystem::absolute(ArgumentPath(argv[2])));
  }
  return SampleLauncher::RunLauncher(argc, argv);
}
