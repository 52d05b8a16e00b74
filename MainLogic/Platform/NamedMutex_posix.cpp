#include "NamedMutex.h"

#include <cerrno>

namespace Platform {

MutexHandle CreateNamedMutex(const std::string& name) {
  errno = ENOSYS;
  return nullptr;
}
OpenMutexResult OpenNamedMutex(const std::string& name, MutexHandle* handle) {
  errno = ENOSYS;
  return OpenMutexResult::Failed;
}
WaitResult TryAcquire(MutexHandle handle) {
  errno = ENOSYS;
  return WaitResult::Failed;
}
WaitResult TryAcquireAll(const std::vector<MutexHandle>& handles) {
  errno = ENOSYS;
  return WaitResult::Failed;
}
bool ReleaseNamedMutex(MutexHandle handle) { return false; }
void CloseNamedMutex(MutexHandle handle) {}

}  // namespace Platform
