// The undo journal of a finalize: every change the finalize makes to its
// destination, in order, with whatever it replaces or deletes set aside
// instead of destroyed, so that a failed update can be put back entry for
// entry.
//
// What it keeps lies in the staged patch's record folder (named through
// StagingPaths, StagingState.h), on the
// destination's volume (the pre-flight makes sure of that), so that setting
// aside is a rename:
// - the journal: written (synced) before the first change. While it exists,
//   changes have begun that were neither completed nor put back; a run that
//   finds it resumes forward, as after a kill, and never puts back what an
//   earlier run did.
// - Deleted(n): the n-th name of the delete list (in the list's
//   order), set aside; its presence tells a resumed run that this name is
//   done.
// - Replaced() / <relative folder> / <name>: what stood where a staged
//   entry was moved, where the two were not exchanged.
// - The staged tree itself: where the volume exchanges entries in one step
//   (Platform::CanExchangeEntries), a staged file that replaces a file
//   changes places with it, and the staged tree then holds the replaced
//   file under the staged file's name. Identities() (written and
//   synced before the journal) lists what every staged file was, so that a
//   resumed run tells the two apart.
// - RecordCopy(n): the old record file that the finalize rewrites
//   ("versions.xml" or a destination's patch record), as a second (hard)
//   link to it, or a copy where the file system has none.
// - StagedLeftovers() / <name>: what was left of the staged tree's top-level
//   entry <name> once every staged file was in place.
// - ChangeList(): the older part of the list of changes (UndoList.h),
//   which is all that putting back needs: only the run that made them puts
//   them back, so it is never synced.
// All of it goes with the staged directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "MainLogic/Patcher/FinalizeMove.h"
#include "MainLogic/Patcher/StagedIdentities.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Patcher/UndoList.h"

namespace PatchSystem {

class FinalizeJournal : public MoveRecorder {
 public:
  // The journal of applying the staged patch `stagedDir` to `destination`;
  // `resumed` when the staging directory is in progress (StagingState.h):
  // an earlier run left its journal. Reads nothing.
  FinalizeJournal(const boost::filesystem::path& stagedDir, boost::filesystem::path destination,
                  bool resumed);

  // True when an earlier run left the journal file: it changed the
  // destination and was stopped before it finished or put everything back.
  bool Resumed() const { return resumed_; }

  // Before the first change: lists the staged files' identities where
  // files are to be exchanged, then writes the journal file; both are
  // synced with their folders. A resumed run reads the identities back
  // instead. Throws the file-system library's error, IoError, or
  // SerializationError for an identities file that can't be read.
  void Begin();

  // Deletes the name `index` of the delete list, `target` (its full path),
  // by setting it aside. Nothing happens when a resumed run finds that an
  // earlier run set it aside already, or when nothing is there. Logs
  // "\t%s was deleted" or "\tfile %s not found" at Debug. Throws IoError
  // "Can't delete %s" naming `target`, with the cause nested.
  void Delete(std::size_t index, const boost::filesystem::path& target);

  // The marker file `marker` was created: putting back removes it first.
  void MarkerCreated(const boost::filesystem::path& marker);

  // Once every staged file is in place: moves what is left of the staged
  // tree (folders the moves emptied, and the files that exchanges put in the
  // staged files' places) into "backup/staged", a rename per top-level entry,
  // so that the staged directory holds its record folder alone. A launcher
  // that stages another update into the same directory then never finds an
  // old file there to be taken for a new one. An entry that can't be moved
  // stays where it is, with a Warning. Throws IoError when the staged
  // directory can't be listed, and the file-system library's error when
  // the folder can't be made.
  void SetStagedTreeAside();

  // Before the record file `file` is rewritten (by a document saved to
  // `file` + ".new", then renamed over it): keeps the old file under a
  // second name (a copy where hard links are not made) and notes which of
  // its temporary names ("<file>.new" and the ".tmp" that saving it uses)
  // did not exist, so that putting back leaves none of them. Where the
  // read-only attribute stops a rename over a file (Windows), clears it;
  // putting back sets it again.
  void BeforeRecordWrite(const boost::filesystem::path& file);

  // The rename that gives the record file of the last BeforeRecordWrite its
  // new content is done. Until then putting back leaves the file itself
  // alone: it still holds its old content, and may be a file that can't be
  // changed at all.
  void AfterRecordWrite();

  // One change that could not be put back.
  struct LeftChange {
    // The file or folder it concerns, in the destination where it has one.
    boost::filesystem::path path;
    // What was done and where its old content is, as a line of text.
    std::string change;
    // Why it could not be put back.
    std::string cause;
  };

  // Puts back every change it can, the last first. A change that can't be
  // put back is logged (Warning, with its path and the cause) and left as
  // it is, and the others are put back all the same, except where that
  // would leave the journal telling a later run something untrue:
  // - nothing is put back over an entry that stands in its place (the
  //   change after it that put that entry there was not put back), so
  //   nothing the update brought and nothing it kept is ever lost;
  // - the deletions stay done when the marker that says they are done
  //   can't be removed (a later run then does not delete again).
  // So whatever is left, the journal, the backups and the staged files
  // still describe it, and a later finalize of the same directory resumes
  // from there. Never throws. Returns what was left, in the order of
  // putting back (empty when everything was put back).
  std::vector<LeftChange> RollBack();

  // After a complete RollBack, or a Begin that failed: removes the journal
  // file (and what was left of it under its temporary name), then the backups
  // (a later run removes backups it finds without a journal), so
  // that the staged directory is as the launcher left it. Failures are only
  // logged (Warning): what remains is inside the staged directory.
  void Discard();

  // How many changes are listed.
  std::size_t Size() const { return changes_.Size(); }

  // MoveRecorder
  std::size_t Folder(const boost::filesystem::path& from,
                     const boost::filesystem::path& to) override;
  boost::filesystem::path AsideFolder(std::size_t folder) override;
  void SetAside(std::size_t folder, const boost::filesystem::path::string_type& name) override;
  void Moved(std::size_t folder, const boost::filesystem::path::string_type& name) override;
  void Created(const boost::filesystem::path& directory) override;
  bool MayExchange() override { return exchange_; }
  void Exchanged(std::size_t folder, const boost::filesystem::path::string_type& name) override;
  bool ExchangedBefore(std::size_t folder, const boost::filesystem::path::string_type& name,
                       std::uint64_t identity) override;

 private:
  enum class Kind : std::uint8_t {
    Deleted,
    Marker,
    SetAside,
    Moved,
    Created,
    Record,
    Exchanged,
    StagedAside
  };

  struct FolderPair {
    boost::filesystem::path from;
    boost::filesystem::path to;
    // `from` below the staged directory; only known in a resumed run that
    // reads identities.
    boost::filesystem::path relative;
  };

  struct RecordBackup {
    boost::filesystem::path file;
    boost::filesystem::path copy;
    bool existed;
    bool newExisted;
    bool tmpExisted;
    bool readOnly;
    // The new content was renamed over `file`.
    bool replaced;
  };

  // Lists a change; `index` selects its folder (SetAside, Moved) or its
  // path (the others), `name` its entry name (SetAside, Moved).
  void Add(Kind kind, std::size_t index, const boost::filesystem::path::string_type& name = {});
  // How each kind of change is put back, described and named: one row per
  // kind.
  struct ChangeRow;
  static const ChangeRow& RowOf(const UndoList::Entry& change);
  // Puts `change` back; throws what the file system throws, and IoError
  // with file_exists as its SystemErrorInfo when something stands where it
  // would be put back.
  void Undo(const UndoList::Entry& change);
  std::string Describe(const UndoList::Entry& change) const;
  // The file or folder that `change` concerns.
  boost::filesystem::path SubjectOf(const UndoList::Entry& change) const;
  boost::filesystem::path AsideFolderOf(std::size_t folder) const;

  // The rows' parts.
  boost::filesystem::path FirstPath(const UndoList::Entry& change) const;
  boost::filesystem::path Installed(const UndoList::Entry& change) const;
  boost::filesystem::path RecordFile(const UndoList::Entry& change) const;
  void UndoPathAside(const UndoList::Entry& change);
  std::string DescribePathAside(const UndoList::Entry& change) const;
  void UndoCreated(const UndoList::Entry& change);
  std::string DescribeMarker(const UndoList::Entry& change) const;
  std::string DescribeCreated(const UndoList::Entry& change) const;
  void UndoSetAside(const UndoList::Entry& change);
  std::string DescribeSetAside(const UndoList::Entry& change) const;
  void UndoMoved(const UndoList::Entry& change);
  std::string DescribeMoved(const UndoList::Entry& change) const;
  void UndoExchanged(const UndoList::Entry& change);
  std::string DescribeExchanged(const UndoList::Entry& change) const;
  void UndoRecord(const UndoList::Entry& change);
  std::string DescribeRecord(const UndoList::Entry& change) const;

  boost::filesystem::path stagedDir_;
  StagingPaths staging_;
  boost::filesystem::path destination_;
  bool resumed_;
  bool exchange_ = false;
  // A resumed run's identities of the staged files; empty otherwise.
  StagedIdentities identities_;

  UndoList changes_;
  std::vector<FolderPair> folders_;
  std::vector<boost::filesystem::path> paths_;
  std::vector<RecordBackup> records_;
};

}  // namespace PatchSystem
