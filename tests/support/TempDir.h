// A fresh directory per test, for the tests that work with Boost's paths.
#pragma once

#include <boost/filesystem/path.hpp>

#include "support/BasicTempDir.h"

namespace TestSupport {

using TempDir = BasicTempDir<boost::filesystem::path>;

}  // namespace TestSupport
