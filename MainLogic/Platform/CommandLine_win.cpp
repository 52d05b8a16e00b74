// The program's path and arguments from their wide forms: the module file
// name and the wide command line, never the ANSI argv of main().
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <utility>

#include "CommandLine.h"
#include "Detail/Win32Text.h"
#include "Environment.h"
#include "ScopedGeneric.h"

namespace Platform {

namespace {

// CommandLineToArgvW's array, given back with LocalFree.
struct ArgumentArrayTraits {
  using Value = LPWSTR*;
  static LPWSTR* Invalid() { return nullptr; }
  static bool IsValid(LPWSTR* array) { return array != nullptr; }
  static void Free(LPWSTR* array) {
    const DWORD savedError = GetLastError();
    LocalFree(array);
    SetLastError(savedError);
  }
};

}  // namespace

std::string ProgramPath(const char*) { return CurrentExecutablePath(); }

bool ProgramArguments(int, char**, std::vector<std::string>* arguments) {
  arguments->clear();
  int count = 0;
  const ScopedGeneric<ArgumentArrayTraits> array(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!array.Valid()) return false;
  for (int i = 0; i < count; ++i) {
    std::string argument;
    if (!Detail::Utf8FromWide(array.Get()[i], wcslen(array.Get()[i]), &argument)) {
      arguments->clear();
      return false;
    }
    arguments->push_back(std::move(argument));
  }
  return true;
}

}  // namespace Platform
