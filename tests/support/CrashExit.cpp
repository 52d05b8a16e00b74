// Linked into every test program: a test program that crashes must fail its
// tests, also under Wine, whose crash handling may end it with exit code 0.
#include "MainLogic/Platform/CrashExit.h"

namespace {

const bool g_crashExit = (Platform::EndProcessOnCrash(99), true);

}  // namespace
