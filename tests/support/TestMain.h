// The one main() of the test programs that start themselves again in helper
// roles, or that find the programs built beside them (TestMain.cpp): it runs
// the program's helper role when its arguments ask for one, and its tests
// otherwise, with the framework's application object in place and the
// program's own path known.
#pragma once

#include <functional>
#include <optional>

#include <boost/filesystem/path.hpp>

namespace TestSupport {

// This test program's file, as the system names it (on Windows from the wide
// module name, so any letters survive); set before the first test runs.
const boost::filesystem::path& SelfProgram();

// A program's helper roles: the exit status of the role that `argv` asks for,
// or nothing when it asks for none and the tests are to run. Called before
// anything else in main(), without an application object.
using HelperRoles = std::function<std::optional<int>(int argc, char** argv)>;

// Makes `roles` this program's helper roles; one static object per program,
// defined beside its tests.
class HelperRolesOf {
 public:
  explicit HelperRolesOf(HelperRoles roles);
};

}  // namespace TestSupport
