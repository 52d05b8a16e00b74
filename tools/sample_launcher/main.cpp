#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "tools/sample_launcher/SampleLauncher.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--demo") == 0) {
    const auto binDir = boost::filesystem::system_complete(argv[0]).parent_path();
    return SampleLauncher::RunDemo(binDir, boost::filesystem::absolute(argv[2]));
  }
  return SampleLauncher::RunLauncher(argc, argv);
}
