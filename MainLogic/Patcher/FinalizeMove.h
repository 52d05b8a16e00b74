// The finalize's move: the staged tree put over the destination, entry by
// entry, with every change told to the one who can put it back.
//
// Nothing at the destination is ever replaced or removed by the move. What
// stands where a staged entry goes (a file, a link, a folder with all it
// holds) is either exchanged with the staged file in one step, where the
// recorder allows it and the volume can, or first renamed into the
// recorder's aside folder under its own name, and the staged entry then
// takes the free place. So after any failure, or a kill at any point, the
// destination, the aside folders and the staged tree together hold
// everything there was, and the recorder's list says where.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/filesystem/path.hpp>

namespace PatchSystem {

// Told by the move of every change it makes to the destination, right
// after the change is made and in the order of the changes. The first
// failure ends the move, so what was told is exactly what was done.
class MoveRecorder {
 public:
  virtual ~MoveRecorder() = default;

  // The move starts on the staged folder `from` and its destination `to`;
  // returns the number by which the calls below name this pair.
  virtual std::size_t Folder(const boost::filesystem::path& from,
                             const boost::filesystem::path& to) = 0;
  // The folder that receives what stands in the way in the destination
  // folder of `folder`. The move creates it when it first needs it; it is
  // on the destination's volume, so that setting aside is a rename.
  virtual boost::filesystem::path AsideFolder(std::size_t folder) = 0;
  // The entry `name` of the destination folder was renamed into its aside
  // folder.
  virtual void SetAside(std::size_t folder, const boost::filesystem::path::string_type& name) = 0;
  // The entry `name` of the staged folder was moved to the same name in the
  // destination folder.
  virtual void Moved(std::size_t folder, const boost::filesystem::path::string_type& name) = 0;
  // True when a staged file may take the place of the file of the same name
  // in the destination by exchanging the two (Platform::ExchangeEntries):
  // what it replaces then stays in the staged folder, under the staged
  // file's name, as its backup.
  virtual bool MayExchange() = 0;
  // The file `name` of the staged folder and the file of the same name in
  // the destination folder were exchanged.
  virtual void Exchanged(std::size_t folder, const boost::filesystem::path::string_type& name) = 0;
  // True when the file `name` of the staged folder, which the listing
  // reports as `identity`, is not a staged file but what an interrupted run
  // exchanged one for: a backup, which stays where it is.
  virtual bool ExchangedBefore(std::size_t folder, const boost::filesystem::path::string_type& name,
                               std::uint64_t identity) = 0;
  // The folder `directory` was created; nothing stood there before.
  virtual void Created(const boost::filesystem::path& directory) = 0;
};

// Moves the content of the staged directory `stagedDir` (not the directory
// itself) into `destination`, in each folder's own listing order, and tells
// `recorder` of every change.
//
// - The record folder at the top of `stagedDir` (any entry whose name is
//   its name, letter case ignored) is never moved, nor walked into. A
//   folder of that name deeper in the tree is an ordinary folder.
// - A file is moved by a rename, which keeps its attributes: a read-only
//   file stays read-only. Where the recorder allows exchanges, the
//   destination folder existed before the move and the entry in the way is
//   a plain file (never a folder or a link), the two files change places.
//   A file that the recorder says an interrupted run exchanged is a backup
//   and stays.
// - A link is made anew at the destination with the same target (as a link
//   to a folder where it points to one), then removed from the staged tree.
//   A link that cannot be made is logged at Debug and is not a failure; it
//   then stays in the staged tree.
// - A folder is entered and its entries moved; a destination folder that
//   exists (a link to a folder counts as one) is used as it is, and one
//   that does not is created when the first entry goes into it, after what
//   stands in its place is set aside. An empty staged folder is created at
//   the destination unless a folder stands there. Staged folders stay,
//   emptied.
// - Entries that are neither files, folders nor links are left alone.
// - Where a rename by name in the two open folders fails for a reason that
//   waiting may cure (or a folder could not be opened), it is tried again
//   by full paths with the short waits of TransientRetry; any other
//   failure ends the move at once.
//
// Logs every step at Debug, a line per folder and per entry, the same lines
// the finalize has always written.
//
// Throws FileReadError "Invalid path %s" when `stagedDir` does not exist,
// IoError "The destination %s is not a directory" when `destination`
// exists and is neither a folder nor a link to one, IoError "Can't copy/move
// %s to %s" or "Can't copy/move symlink %s to %s" (cause nested) when a
// file or link can't be moved or what is in its way can't be set aside,
// IoError "Can't list %s" when a folder can't be listed (FolderEntries),
// IoError "Can't rename %s to %s" (SystemFailure) when what stands in the
// way of a folder can't be set aside, and the file-system library's error
// when a folder can't be created. What was done stays done, and was told.
void MoveStagedTree(const boost::filesystem::path& stagedDir,
                    const boost::filesystem::path& destination, MoveRecorder& recorder);

}  // namespace PatchSystem
