// Linked into every test program that uses the product's code: narrow text
// and paths convert as UTF-8 from the start, as in the programs under test
// (the watchdog sets this up in LogSystem::Init, the sample launcher in its
// main). Without it a test's UTF-8 names would be read in the ANSI code page
// on Windows.
#include "MainLogic/Base/Conversions.h"

namespace {

const bool g_utf8Paths = (UseUtf8Paths(), true);

}  // namespace
