// The application manifest of the shipped programs, read the way Windows
// finds it when it starts one: the manifest resource (type 24, name 1) of the
// executable file. Windows only.
#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <boost/filesystem/path.hpp>

namespace {

struct ModuleRelease {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using ScopedModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleRelease>;

// The text of the manifest resource of `program`; empty when it has none.
std::string ManifestOf(const boost::filesystem::path& program) {
  const ScopedModule module(
      LoadLibraryExW(program.wstring().c_str(), nullptr,
                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!module) return std::string();
  const HRSRC resource = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  if (resource == nullptr) return std::string();
  const HGLOBAL loaded = LoadResource(module.get(), resource);
  const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
  if (data == nullptr) return std::string();
  return std::string(static_cast<const char*>(data), SizeofResource(module.get(), resource));
}

TEST(ApplicationManifest, EveryShippedProgramCarriesIt) {
  const char* const programs[] = {WATCHDOG_EXE, WATCHDOG_HANDOVER_EXE};
  // What each declares: the systems it was made for, Vista to 11 (without
  // the later ones Windows tells it it runs on Windows 8), that it runs as
  // its invoker, and that long paths may reach the file system.
  const char* const declarations[] = {
      "<supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/>",
      "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>",
      "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>",
      "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",
      "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
      "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
      "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
      "</longPathAware>",
  };
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    const std::string manifest = ManifestOf(program);
    ASSERT_FALSE(manifest.empty()) << "no manifest resource";
    EXPECT_EQ(manifest.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"", 0), 0u) << manifest;
    for (const char* declaration : declarations) {
      EXPECT_NE(manifest.find(declaration), std::string::npos) << declaration << "\n" << manifest;
    }
  }
}

}  // namespace
