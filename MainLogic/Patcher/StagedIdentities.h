// What every file of a staged tree was before a finalize began to exchange
// staged files with the files they replace (Platform::ExchangeEntries).
//
// After an exchange the staged tree holds the replaced file under the staged
// file's name, so a name alone no longer tells a staged file from a backup.
// The file serial number does: the list, written and synced before the first
// exchange, keeps each staged file's number by its path, and a file found
// later under that path with another number is what an exchange put there.
// Keyed by path, not by number alone: a staged file may be a second name of
// an installed file that another staged file replaces.
#pragma once

#include <cstdint>
#include <unordered_map>

#include <boost/filesystem/path.hpp>

namespace PatchSystem {

class StagedIdentities {
 public:
  // Lists every file of the staged directory `stagedDir` (all of it but its
  // record directory, a file by the type its listing gives it) with the
  // identity the listing reports, into `file`, and syncs the file and its
  // folder. Throws IoError when `file` can't be written or synced, or a
  // folder can't be listed ("Can't list the staged folder %s: ...").
  static void Write(const boost::filesystem::path& stagedDir, const boost::filesystem::path& file);

  // Reads a list that Write made. Throws IoError when it can't be opened,
  // SerializationError when it is damaged.
  static StagedIdentities Read(const boost::filesystem::path& file);

  // True when the file at `relative` (below the staged directory), which its
  // listing reports as `identity` now, is not the staged file that was
  // listed there: an exchange put the file it replaced in its place. False
  // for a path the list does not know: that file came later.
  bool ExchangedOut(const boost::filesystem::path& relative, std::uint64_t identity) const;

  bool Empty() const { return identities_.empty(); }

 private:
  std::unordered_map<boost::filesystem::path::string_type, std::uint64_t> identities_;
};

// True when nothing in the staged directory `stagedDir` is left for a
// finalize to move in: outside its record directory it holds folders
// alone, and files that the record directory's list of identities shows as
// exchanged out. False when the tree or the list can't be read.
bool NothingLeftToMove(const boost::filesystem::path& stagedDir);

}  // namespace PatchSystem
