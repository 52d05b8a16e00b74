// Folder listing on Windows: FindFirstFileExW without short names, with
// large fetches; a reparse point is reported as a link.
#include <windows.h>

#include <cwchar>
#include <string>

#include "FolderScan.h"
#include "ScopedHandle.h"

namespace Platform {

bool ScanFolder(const PathChar* directory, FolderVisitor visit, void* context) {
  std::wstring pattern(directory);
  // "C:\logs" becomes "C:\logs\*", while "C:\logs\" gets only the star; an empty path gives "*",
  // which lists the current directory.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  const ScopedFind find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH));
  if (!find.Valid()) return false;
  DWORD error = ERROR_SUCCESS;
  do {
    const wchar_t* name = data.cFileName;
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances.
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    EntryKind kind = EntryKind::File;
    // Tested before the directory bit, because a junction carries both bits and would otherwise be
    // reported as a folder to descend into.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      kind = EntryKind::Link;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kind = EntryKind::Directory;
    }
    visit(context, name, std::wcslen(name), kind);
  } while (FindNextFileW(find.Get(), &data));
  // FindNextFileW has just returned false; ERROR_NO_MORE_FILES is the normal end, so it is turned
  // into success and not left behind as a failure.
  error = GetLastError();
  SetLastError(error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error);
  return error == ERROR_NO_MORE_FILES;
}

}  // namespace Platform
