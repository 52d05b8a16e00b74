// Staged updates for the benchmarks (see StagedRun.h).
#include "bench/StagedRun.h"

#include <stdexcept>
#include <string>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "tools/launcher_kit/LauncherKit.h"

namespace fs = boost::filesystem;

namespace {

// The folder of the file `index`: three levels, 100 files per leaf folder,
// ten folders per level ("a0/b3/c7").
fs::path FolderOf(int index) {
  // With 100 files per folder, index 12345 gives leaf 123 and so "a1/b2/c3". The first level has
  // no modulo, so it counts on past a9 and no two leaves share a folder.
  const int leaf = index / kFilesPerFolder;
  return fs::path("a" + std::to_string(leaf / 100)) / ("b" + std::to_string(leaf / 10 % 10)) /
         ("c" + std::to_string(leaf % 10));
}

void WriteFile(const fs::path& file, const std::string& content) {
  fs::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << content;
  // A failed open also leaves the stream failed, so this one test covers both opening and writing.
  if (!stream) throw std::runtime_error("can't write " + file.string());
}

}  // namespace

Run StageRun(const fs::path& root, int files, bool replaceAll) {
  Run run{root, root / "install", root / "staging"};
  // Callers reuse the same root for run after run, so leftovers must go first.
  fs::remove_all(root);
  fs::create_directories(run.install);
  WriteFile(run.install / "obsolete.dat", "an older file that the update deletes\n");
  PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry> installed;
  installed.entries.push_back({"bench", 1});
  SaveObjectToFile(run.install / "versions.xml", installed, "manifest");

  const std::string content(64, 'x');
  const std::string older(64, 'o');
  fs::path folder;
  fs::path installedFolder;
  for (int i = 0; i < files; ++i) {
    // Folders change only at the first file of a leaf (0, 100, 200); the files after it reuse both
    // paths.
    if (i % kFilesPerFolder == 0) {
      folder = run.staging / FolderOf(i);
      fs::create_directories(folder);
      installedFolder = run.install / FolderOf(i);
      // Without `replaceAll` these folders are absent from the install, so whoever moves the files
      // has to make them.
      if (replaceAll) fs::create_directories(installedFolder);
    }
    const std::string name = "file" + std::to_string(i % kFilesPerFolder) + ".dat";
    WriteFile(folder / name, content);
    if (replaceAll) WriteFile(installedFolder / name, older);
  }

  PatchSystem::FinalizePatchData record;
  record.targetDirName = run.install.string();
  record.finalizeTo = run.install.string();
  // Names the file written into the install above.
  record.forDelete = {"obsolete.dat"};
  record.versions.entries.push_back({"bench", 2});
  LauncherKit::StagePatchRecord(run.staging, record);
  return run;
}
