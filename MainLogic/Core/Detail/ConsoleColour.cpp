/*
 * Colours console lines by changing the console's text attributes around each write. Init has to
 * run first: while g_consoleActive is false, constructing a ConsoleColour does nothing. Otherwise
 * the constructor takes the process-wide lock, saves the attributes and sets those of the level;
 * the destructor puts the saved ones back and then releases the lock.
 */
#include "MainLogic/Core/Detail/ConsoleColour.h"

#include <cstdlib>
#include <iostream>

#include "MainLogic/Platform/Console.h"

namespace LogSystem::Detail {

bool g_consoleActive = false;
std::uint16_t g_consoleDefaultAttributes = 0;

namespace {

void RestoreConsoleAtExit() {
  Platform::SetConsoleAttributes(Platform::StdStream::Output, g_consoleDefaultAttributes);
}

}  // namespace

std::uint16_t AttributesForLevel(std::int32_t level) {
  switch (level) {
    case LogLevel::Private:
      return 3;
    case LogLevel::Debug:
      return 6;
    case LogLevel::Message:
      return 7;
    case LogLevel::Warning:
      return 12;
    case LogLevel::Critical:
      return 0xC0;
    default:
      return 15;
  }
}

void Locker::Lock() { Platform::LockConsole(); }

void Locker::Unlock() { Platform::UnlockConsole(); }

void ConsoleColour::Init() {
  LOG_ASSERT(!g_consoleActive);
  std::uint16_t attributes = 0;
  if (!Platform::GetConsoleAttributes(Platform::StdStream::Output, &attributes)) return;
  g_consoleActive = true;
  g_consoleDefaultAttributes = attributes;
  Platform::SetConsoleAttributes(Platform::StdStream::Output, 15);
  std::atexit(RestoreConsoleAtExit);
}

ConsoleColour::ConsoleColour(std::ostream& stream, LogLevel::T level) {
  if (!g_consoleActive) return;
  toError_ = &stream == &std::clog || &stream == &std::cerr;
  const auto handle = toError_ ? Platform::StdStream::Error : Platform::StdStream::Output;
  // Taken before the attributes are read, so that previous_ can't pick up a colour that another
  // thread's line has set for the moment.
  Locker::Lock();
  // Standard output may be a console while standard error is redirected: the
  // line then goes out plainly. Asserting here would log through this very
  // channel again.
  if (!Platform::GetConsoleAttributes(handle, &previous_)) {
    Locker::Unlock();
    return;
  }
  // Tells the destructor that the lock is held and previous_ is valid. It stays false on both
  // early returns, so the lock isn't released twice.
  active_ = true;
  Platform::SetConsoleAttributes(handle, AttributesForLevel(level));
}

ConsoleColour::~ConsoleColour() {
  if (!active_) return;
  Platform::SetConsoleAttributes(
      toError_ ? Platform::StdStream::Error : Platform::StdStream::Output, previous_);
  Locker::Unlock();
}

}  // namespace LogSystem::Detail
