// The check that a staged update is exactly what its publisher signed:
// every file, every folder and link, every name to delete, every component
// version, and nothing else. The watchdog makes it in the pre-flight, before
// the first change; `watchdog-handover stage` and the launcher kit make the
// same check while the launcher can still show what is wrong.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Verify/Assurance.h"
#include "MainLogic/Verify/Minisign.h"

namespace Verify {

// The update's manifest and signature, and where they are.
struct UpdateDocuments {
  boost::filesystem::path manifest;
  boost::filesystem::path signature;
};

// The manifest and signature of the update staged in `stagedDir`, kept in
// its record directory.
UpdateDocuments StagedDocuments(const boost::filesystem::path& stagedDir);

// Checks the update staged in `stagedDir`, whose patch record is `record`,
// against the manifest and signature of `documents`, with the trusted
// `keys`:
// - with a key: the manifest must exist and be signed by one of the keys
//   (its trusted comment included);
// - without a key: a manifest that exists is checked all the same, and an
//   update without one passes unchecked;
// then the record's delete names and component versions must be the
// manifest's, and the staged tree must hold exactly the manifest's entries,
// each file of the listed size and SHA-256 digest (read once, without
// following links), each link with the listed target.
// With `depth` Sizes, files are compared by size alone and not read: a
// quick check for a moment when a full read would keep a user waiting.
// Returns how far the update is vouched for. Throws
// PatchSystem::FinalizeError "The update is not the one that was
// published: ..." at the first difference (in the manifest's order), with
// FinalizeOutcomeInfo RefusedUntouched, ReasonCodeInfo InvalidUpdate and
// SubjectPathInfo naming the file that differs (the staged file, the
// manifest, the signature or the patch record); a file that can't be read
// throws PatchSystem::FileReadError. Changes nothing.
enum class Depth { Contents, Sizes };
Assurance VerifyStagedUpdate(const boost::filesystem::path& stagedDir,
                             const PatchSystem::FinalizePatchData& record,
                             const std::vector<PublicKey>& keys, const UpdateDocuments& documents,
                             Depth depth = Depth::Contents);

// The same check, begun ahead of the rest of the pre-flight so that reading
// the staged files overlaps it. Constructing it starts a thread of its own
// that reads the manifest and the signature, checks the signature without
// reporting anything, and compares the staged tree with the manifest. (A
// small manifest, which lists too few files to pay for a thread, is read
// and judged at construction, and its tree compared by Finish.)
// Finish() reports what VerifyStagedUpdate would have: the same log lines in
// the same order, the same first difference, the same errors, whatever the
// thread met first. A check destroyed unfinished (the pre-flight failed
// first) stops its thread and waits for it, and reports nothing. `record` is
// read by Finish() and must live until then.
class UpdateCheck {
 public:
  UpdateCheck(const boost::filesystem::path& stagedDir,
              const PatchSystem::FinalizePatchData& record, const std::vector<PublicKey>& keys,
              const UpdateDocuments& documents, Depth depth = Depth::Contents);
  ~UpdateCheck();
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;

  // Waits for the comparison and returns or throws as VerifyStagedUpdate.
  // Call it once.
  Assurance Finish();

 private:
  struct State;
  // Reads and judges the manifest and the signature into `s`, silently:
  // the tree is to be compared when the manifest was indexed.
  static void ReadDocuments(State& s);
  UpdateCheck(const boost::filesystem::path& stagedDir,
              const PatchSystem::FinalizePatchData& record, const std::vector<PublicKey>& keys,
              const UpdateDocuments& documents, Depth depth, bool ahead);
  friend Assurance VerifyStagedUpdate(const boost::filesystem::path&,
                                      const PatchSystem::FinalizePatchData&,
                                      const std::vector<PublicKey>&, const UpdateDocuments&, Depth);
  std::unique_ptr<State> state_;
};

// Checks that `signature` is a signature by one of `keys` of the manifest
// text `manifest` (its global signature included). Returns the key id text
// (KeyIdText) of the key that signed. Throws the refusal above, naming
// `signaturePath`.
std::string VerifyManifestSignature(const std::string& manifest, const std::string& signature,
                                    const std::vector<PublicKey>& keys,
                                    const boost::filesystem::path& signaturePath);

}  // namespace Verify
