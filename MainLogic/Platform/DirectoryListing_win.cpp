// Directory listings on Windows: FindFirstFileExW and the attributes it
// reports with each name.
#include <windows.h>

#include <cwchar>
#include <string>

#include "DirectoryListing.h"

namespace Platform {

namespace {

EntryType TypeOf(const WIN32_FIND_DATAW& data) {
  // Links and junctions are reparse points; which of them count as links is
  // for the status query to say.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryType::Unknown;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::Directory;
  return EntryType::File;
}

bool IsDotEntry(const wchar_t* name) {
  return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

}  // namespace

void DirectoryListing::Close() {
  if (handle_ != nullptr) {
    const DWORD savedError = GetLastError();
    FindClose(static_cast<HANDLE>(handle_));
    SetLastError(savedError);
  }
  delete static_cast<WIN32_FIND_DATAW*>(data_);
  data_ = nullptr;
  handle_ = nullptr;
  name_ = nullptr;
  pendingFirst_ = false;
}

bool DirectoryListing::Open(const PathChar* path) {
  Close();
  failed_ = false;
  data_ = new WIN32_FIND_DATAW;
  std::wstring pattern = path;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  const HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, static_cast<WIN32_FIND_DATAW*>(data_),
                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return false;
  handle_ = find;
  pendingFirst_ = true;
  return true;
}

bool DirectoryListing::Next() {
  name_ = nullptr;
  if (handle_ == nullptr) return false;
  WIN32_FIND_DATAW& data = *static_cast<WIN32_FIND_DATAW*>(data_);
  for (;;) {
    if (pendingFirst_) {
      pendingFirst_ = false;
    } else if (!FindNextFileW(static_cast<HANDLE>(handle_), &data)) {
      failed_ = GetLastError() != ERROR_NO_MORE_FILES;
      if (!failed_) SetLastError(0);
      return false;
    }
    if (IsDotEntry(data.cFileName)) continue;
    name_ = data.cFileName;
    type_ = TypeOf(data);
    return true;
  }
}

const PathChar* DirectoryListing::Name() const { return name_; }

}  // namespace Platform
