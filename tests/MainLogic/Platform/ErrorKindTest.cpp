// The kinds of the systems' error numbers: both tables, on every platform.
#include <cerrno>

#include <gtest/gtest.h>

#include "MainLogic/Platform/ErrorKind.h"

namespace {

using Platform::ErrorKind;

// The macros put the numbers of the platform being built through KindOfErrno. ENOTDIR counts as
// NotFound, because a path that runs through a file leads to nothing. Zero gives Other, so the
// kind alone does not tell whether there was an error.
TEST(ErrorKind, ErrnoValues) {
  const struct {
    const char* name;
    int value;
    ErrorKind kind;
  } rows[] = {
      {"ENOSPC", ENOSPC, ErrorKind::NoSpace},
#ifdef EDQUOT  // as the table itself: not in every C runtime
      {"EDQUOT", EDQUOT, ErrorKind::NoSpace},
#endif
      {"EACCES", EACCES, ErrorKind::AccessDenied}, {"EPERM", EPERM, ErrorKind::AccessDenied},
      {"EROFS", EROFS, ErrorKind::AccessDenied},   {"ETXTBSY", ETXTBSY, ErrorKind::InUse},
      {"EBUSY", EBUSY, ErrorKind::InUse},          {"ENOENT", ENOENT, ErrorKind::NotFound},
      {"ENOTDIR", ENOTDIR, ErrorKind::NotFound},   {"EIO", EIO, ErrorKind::Other},
      {"EEXIST", EEXIST, ErrorKind::Other},        {"0", 0, ErrorKind::Other},
  };
  for (const auto& row : rows) {
    // The failing check is the same line for every row, so the trace has to name the row.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Platform::KindOfErrno(row.value), row.kind);
  }
}

// The values are written as numbers because the Windows headers do not exist on POSIX, where this
// table is tested too. The two tables must not be mixed: 5 is AccessDenied here, while EIO, also 5
// on Linux, is Other above.
TEST(ErrorKind, WindowsErrors) {
  const struct {
    const char* name;
    unsigned long value;
    ErrorKind kind;
  } rows[] = {
      {"ERROR_DISK_FULL", 112, ErrorKind::NoSpace},
      {"ERROR_HANDLE_DISK_FULL", 39, ErrorKind::NoSpace},
      {"ERROR_DISK_QUOTA_EXCEEDED", 1295, ErrorKind::NoSpace},
      {"ERROR_ACCESS_DENIED", 5, ErrorKind::AccessDenied},
      {"ERROR_WRITE_PROTECT", 19, ErrorKind::AccessDenied},
      {"ERROR_PRIVILEGE_NOT_HELD", 1314, ErrorKind::AccessDenied},
      {"ERROR_SHARING_VIOLATION", 32, ErrorKind::InUse},
      {"ERROR_LOCK_VIOLATION", 33, ErrorKind::InUse},
      {"ERROR_USER_MAPPED_FILE", 1224, ErrorKind::InUse},
      {"ERROR_FILE_NOT_FOUND", 2, ErrorKind::NotFound},
      {"ERROR_PATH_NOT_FOUND", 3, ErrorKind::NotFound},
      {"ERROR_CRC", 23, ErrorKind::Other},
      {"ERROR_ALREADY_EXISTS", 183, ErrorKind::Other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Platform::KindOfWindowsError(row.value), row.kind);
  }
}

}  // namespace
