// Directory listings on Windows: FindFirstFileExW without short names, with
// large fetches, and the attributes it reports with each name.
#include <windows.h>

#include <cwchar>
#include <string>

#include "DirectoryListing.h"
#include "ScopedHandle.h"

namespace Platform {

struct DirectoryListing::Native {
  ScopedFind find;
  WIN32_FIND_DATAW data;
  // Whether the first entry, read by Open, is still to be handed out.
  bool pendingFirst = true;
};

template <>
void HeapTraits<DirectoryListing::Native>::Free(DirectoryListing::Native* native) {
  const DWORD savedError = GetLastError();
  delete native;
  SetLastError(savedError);
}

namespace {

EntryType TypeOf(const WIN32_FIND_DATAW& data) {
  // Links and junctions are reparse points; which of them count as links is
  // for the status query to say.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryType::Unknown;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::Directory;
  return EntryType::File;
}

bool IsDotEntry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

}  // namespace

bool DirectoryListing::Open(const PathChar* path) {
  native_.Reset();
  name_ = nullptr;
  length_ = 0;
  failed_ = false;
  std::wstring pattern = path;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  Native* const native = new Native;
  native_.Reset(native);
  native->find.Reset(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &native->data,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!native->find.Valid()) {
    native_.Reset();
    return false;
  }
  return true;
}

bool DirectoryListing::Next() {
  name_ = nullptr;
  length_ = 0;
  if (!native_.Valid()) return false;
  Native& native = *native_.Get();
  for (;;) {
    if (native.pendingFirst) {
      native.pendingFirst = false;
    } else if (!FindNextFileW(native.find.Get(), &native.data)) {
      failed_ = GetLastError() != ERROR_NO_MORE_FILES;
      if (!failed_) SetLastError(ERROR_SUCCESS);
      return false;
    }
    if (IsDotEntry(native.data.cFileName)) continue;
    name_ = native.data.cFileName;
    length_ = std::wcslen(name_);
    type_ = TypeOf(native.data);
    return true;
  }
}

}  // namespace Platform
