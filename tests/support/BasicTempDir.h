// A fresh directory per test, removed with everything in it afterwards. The
// one implementation for every test; it needs only the standard library and
// GoogleTest, so that the OS layer's tests (built without Boost and Qt, and
// run under Wine too) use it as well.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace TestSupport {

// Creates "<temporary directory>/<Suite>.<Test>-<random>" for the running
// test (the name shows whose directory a leftover is) and removes it at
// destruction. The removal first makes every entry writable again (never
// through a symbolic link, which may point anywhere), since read-only
// entries would stop it on Windows and unwritable directories on POSIX.
// `PathType` is the path type the test works with: std::filesystem::path or
// boost::filesystem::path (both are made from the native string).
template <class PathType>
class BasicTempDir {
 public:
  BasicTempDir() : dir_(MakeDirectory()), path_(dir_.native()) {}
  ~BasicTempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (ignored) break;
      if (fs::is_symlink(it->symlink_status(ignored))) continue;
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_, ignored);
  }
  BasicTempDir(const BasicTempDir&) = delete;
  BasicTempDir& operator=(const BasicTempDir&) = delete;

  const PathType& path() const { return path_; }

 private:
  static std::filesystem::path MakeDirectory() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (;;) {
      std::ostringstream unique;
      unique << name << "-" << std::hex << random() << "-" << counter++;
      const std::filesystem::path dir = std::filesystem::temp_directory_path() / unique.str();
      // False when the name is taken: try another one.
      if (std::filesystem::create_directory(dir)) return dir;
    }
  }

  std::filesystem::path dir_;
  PathType path_;
};

}  // namespace TestSupport
