// The patch record that travels with every staged patch directory, as
// ".finalize_data/patch_info.xml", and the finalize that applies it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/serialization/library_version_type.hpp>  // before set.hpp on Boost 1.74
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>

#include "MainLogic/Core/Process/Params.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Verify/Assurance.h"
#include "MainLogic/Verify/Minisign.h"

namespace PatchSystem {

// How a finalize is run beyond its staged directory.
struct FinalizeOptions {
  // The launcher that is started once the update is applied. When given,
  // the pre-flight also checks that it will be able to start
  // (Finalization.h).
  const Process::Params* launcher = nullptr;
  // The keys that may sign the update's manifest (MainLogic/Verify). Before
  // anything is touched the update is checked against the manifest it
  // carries (Verify::VerifyStagedUpdate): with keys, only a signed manifest
  // passes; without, a manifest that is there is still checked, for
  // integrity. A refusal is RefusedUntouched.
  std::vector<Verify::PublicKey> trustedKeys;
  // When given, set to how far that check vouched for the update.
  Verify::Assurance* assurance = nullptr;
};

// The patch record, stored under the root element "finalize_data". A
// default-constructed record has empty strings, no names and no versions.
struct FinalizePatchData {
  // The final installation directory the patch belongs to (UTF-8).
  std::string targetDirName;
  // Where the patch is applied: the installation directory itself, or
  // another staged patch directory that is finalized later (UTF-8).
  std::string finalizeTo;
  // Names to delete in the destination before the staged files are moved
  // in; a relative name is taken below the destination. Ascending byte
  // order, no repeats (a document that repeats a name reads as one).
  std::set<std::string> forDelete;
  // The component versions the patch brings.
  ProductManifest<LocalVersionManifestEntry> versions;

  // Applies the staged patch in `pathToAppliedPatch` whole: runs the
  // phases of Finalization (Finalization.h) in order without a pause
  // (Prepare, Apply, MakeDurable putting everything back when the sync
  // fails, MarkApplied, RemoveStagedDirectory), and logs kLogFinalizeDone
  // at the end. Where Prepare finds only an interrupted clean-up left, it
  // removes the staged directory and is done. Throws what the phases throw.
  static void Finalize(const boost::filesystem::path& pathToAppliedPatch,
                       const FinalizeOptions& options = FinalizeOptions());
};

// The root element name under which a patch record is saved.
constexpr const char* kPatchRecordRoot = "finalize_data";

// The Message lines that open the phases of a finalize, in the order they
// are written (templates for MakeFormat where they take arguments). They are
// part of the interface: whoever reads a log, a person or a test that stops
// a finalize in a given phase, tells the phases apart by them.
constexpr const char* kLogDeleteFiles = "\t Delete files in %s:";
constexpr const char* kLogMoveAll = "\t move all from %s to %s";
// Written only when the installation already has a "versions.xml".
constexpr const char* kLogManifestFound = "\t %s founded!";
constexpr const char* kLogCleanup = "\t All is OK - cleanup patch tmp dir.";
constexpr const char* kLogFinalizeDone = "FINALIZE IS DONE!";

// Stream order (not the order of declaration): "finalizeTo", "targetDir"
// (targetDirName), "versions", "forDelete".
template <class Archive>
void serialize(Archive& archive, FinalizePatchData& record, const unsigned int) {
  archive& boost::serialization::make_nvp("finalizeTo", record.finalizeTo);
  archive& boost::serialization::make_nvp("targetDir", record.targetDirName);
  archive& boost::serialization::make_nvp("versions", record.versions);
  archive& boost::serialization::make_nvp("forDelete", record.forDelete);
}

}  // namespace PatchSystem
