// Linked into the test programs that take the watchdog's single-instance
// lock, themselves or through a watchdog they start. The lock's files lie in
// the user's runtime directory (else below the home directory): each such
// program gets a runtime directory of its own for its whole run, made before
// main() and removed at its end, so that no test leaves a file in the
// user's folders and two test runs at once never hold each other's lock.
// Its child processes (helpers, the watchdog) inherit it with the
// environment; a test that chooses another runtime directory or home sets
// its own.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include <QByteArray>
#include <QtGlobal>

namespace {

// Marks the environment of a program whose runtime directory is set up
// already: one of this program's helpers keeps what it inherited.
const char kOwnerVariable[] = "WATCHDOG_TEST_RUNTIME_DIR";

class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    if (qEnvironmentVariableIsSet(kOwnerVariable)) return;
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error) return;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      std::ostringstream name;
      name << "watchdog-test-runtime-" << std::hex << random();
      if (fs::create_directory(temp / name.str(), error)) dir_ = temp / name.str();
    }
    if (dir_.empty()) return;
    // A runtime directory is its user's alone, or it is not used.
    fs::permissions(dir_, fs::perms::owner_all, error);
    const QByteArray native = QByteArray::fromStdString(dir_.string());
    qputenv("XDG_RUNTIME_DIR", native);
    qputenv(kOwnerVariable, native);
  }

  ~PrivateRuntimeDir() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
};

const PrivateRuntimeDir g_privateRuntimeDir;

}  // namespace
