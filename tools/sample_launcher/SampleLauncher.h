// The sample launcher and the demo that shows a whole self-update with it.
#pragma once

#include <boost/filesystem/path.hpp>

namespace SampleLauncher {

// Where things lie in an installation of the sample launcher.
boost::filesystem::path WatchdogOf(const boost::filesystem::path& installDir);
boost::filesystem::path LauncherOf(const boost::filesystem::path& installDir);
boost::filesystem::path StagingOf(const boost::filesystem::path& installDir);
boost::filesystem::path RunsFileOf(const boost::filesystem::path& installDir);

// The launcher: records its start (one line in RunsFileOf: the installed
// client version, the working directory and every argument in brackets) and
// hands over to the watchdog when an update is staged. Returns the exit code.
int RunLauncher(int argc, char** argv);

// The demo: lays out an installation in `demoDir` (replacing an earlier
// one), stages an update, starts the launcher from there and reports what
// the watchdog changed. `binDir` holds the built launcher and watchdog.
// Returns 0 when the launcher came back updated.
int RunDemo(const boost::filesystem::path& binDir, const boost::filesystem::path& demoDir);

}  // namespace SampleLauncher
