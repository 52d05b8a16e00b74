#include "SystemDescription.h"

#include <sys/utsname.h>

namespace Platform {

SystemRecord ProbeSystem() {
  SystemRecord record;
  struct utsname names;
  if (::uname(&names) == 0) {
    record.posix.prettyName = names.sysname;
    record.posix.kernelRelease = names.release;
  }
  record.posix.wordBits = static_cast<int>(sizeof(void*) * 8);
  return record;
}

}  // namespace Platform
