#include "support/TestMain.h"

#include <utility>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "MainLogic/Base/Conversions.h"

namespace TestSupport {
namespace {

// Function-local, so that a program's roles registered during static
// initialisation find it made, whatever the order of the objects.
HelperRoles& Roles() {
  static HelperRoles roles;
  return roles;
}

boost::filesystem::path& Self() {
  static boost::filesystem::path self;
  return self;
}

}  // namespace

const boost::filesystem::path& SelfProgram() { return Self(); }

HelperRolesOf::HelperRolesOf(HelperRoles roles) { Roles() = std::move(roles); }

}  // namespace TestSupport

int main(int argc, char** argv) {
  // A role reads only option names from the narrow arguments: on Windows
  // they are in the ANSI code page, and a path in them may not convert.
  if (TestSupport::Roles()) {
    if (const std::optional<int> exitStatus = TestSupport::Roles()(argc, argv)) return *exitStatus;
  }
  QCoreApplication app(argc, argv);
  TestSupport::Self() =
      boost::filesystem::path(FromQString(QCoreApplication::applicationFilePath()));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
