/*
 * Opens one plain file at a time and reads it from front to back in pieces. Both ways of opening
 * first drop the previous handle and size, then share one classification step, which hands over a
 * handle and size only for a disk file. Reads continue on that stored handle, so they fail until
 * an open has returned File.
 */
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "ContentReader.h"
#include "Detail/DirectoryHandleNative_win.h"
#include "ScopedHandle.h"

namespace Platform {

struct ContentReader::Native {
  ScopedHandle handle;
};

template <>
void HeapTraits<ContentReader::Native>::Free(ContentReader::Native* native) {
  // Deleting closes the handle, which could overwrite the last error a caller still wants to read.
  const DWORD savedError = GetLastError();
  delete native;
  SetLastError(savedError);
}

namespace {

ContentKind OpenPath(const wchar_t* path, ScopedHandle* into, std::uint64_t* size) {
  // The reparse point itself, never what it leads to. No write sharing: the
  // content can't change while it is read.
  ScopedHandle handle(CreateFileW(
      path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr));
  if (!handle.Valid()) return ContentKind::Failed;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.Get(), &info)) return ContentKind::Failed;
  // Tested before the directory bit, because a junction carries both attributes and must count as
  // a link.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ContentKind::Link;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ContentKind::Other;
  if (GetFileType(handle.Get()) != FILE_TYPE_DISK) return ContentKind::Other;
  *size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  *into = std::move(handle);
  return ContentKind::File;
}

}  // namespace

ContentKind ContentReader::Open(const PathChar* path) {
  if (!native_.Valid()) native_.Reset(new Native);
  native_.Get()->handle.Reset();
  size_ = 0;
  return OpenPath(path, &native_.Get()->handle, &size_);
}

ContentKind ContentReader::OpenIn(const DirectoryHandle& folder, const PathChar* name) {
  if (!native_.Valid()) native_.Reset(new Native);
  native_.Get()->handle.Reset();
  size_ = 0;
  if (!folder.IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return ContentKind::Failed;
  }
  std::wstring path = folder.native_.Get()->path;
  // "D:\x" and "a" give "D:\x\a"; after "D:" a separator would turn a drive-relative path into one
  // from the root.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/' && path.back() != L':') {
    path += L'\\';
  }
  path += name;
  return OpenPath(path.c_str(), &native_.Get()->handle, &size_);
}

bool ContentReader::Read(void* buffer, std::size_t capacity, std::size_t* got) {
  *got = 0;
  if (!native_.Valid() || !native_.Get()->handle.Valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // ReadFile counts in 32 bits, so one call delivers at most 1 GiB, even into a larger buffer.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
  DWORD read = 0;
  if (!ReadFile(native_.Get()->handle.Get(), buffer, chunk, &read, nullptr)) return false;
  *got = read;
  // The end of the file is a success with `*got` 0.
  return true;
}

}  // namespace Platform
