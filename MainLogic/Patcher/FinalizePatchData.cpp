/*
 * Runs a single Finalization object through its phases; an exception from any phase skips the
 * later ones, so the closing log line means none threw.
 */
#include "MainLogic/Patcher/FinalizePatchData.h"

#include "MainLogic/Core/Log.h"
#include "MainLogic/Patcher/Finalization.h"

namespace PatchSystem {

void FinalizePatchData::Finalize(const boost::filesystem::path& pathToAppliedPatch,
                                 const FinalizeOptions& options) {
  Finalization finalization(pathToAppliedPatch, options);
  if (finalization.Prepare() == Finalization::Prepared::Ready) {
    finalization.Apply();
    finalization.MakeDurable(Finalization::IfNotDurable::PutBack);
    // When MarkApplied returns false, the staged directory stays, yet the run still ends normally.
    if (finalization.MarkApplied()) finalization.RemoveStagedDirectory();
  } else {
    finalization.RemoveStagedDirectory();
  }
  LOG_MSG(Message, kLogFinalizeDone);
}

}  // namespace PatchSystem
