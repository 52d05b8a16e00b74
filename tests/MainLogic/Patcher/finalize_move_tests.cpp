// The finalize's move: what ends up where, and that what the recorder is
// told is exactly what was done, in an order that can be put back.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Patcher/FinalizeMove.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Platform/DirectoryHandle.h"
#include "PatcherTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using namespace PatcherTest;

namespace {

// Held as a std::string so that the rows can join it to other text with "+".
const std::string kRecord = PatchSystem::kPatchRecordDir;

// Works on its own copy of the text. The detour through unsigned char matters: std::toupper is
// undefined for the negative values a plain char can have.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Lists every call as a line that names its entry by its path below the
// test's directory ("dst/sub/a.txt"), and keeps what is set aside below
// "aside", by the destination folder's path below the destination, as the
// journal does.
class ListingRecorder : public PatchSystem::MoveRecorder {
 public:
  // `root` is what the call lines are relative to, `destination` what the folders below "aside"
  // are relative to. Both are compared as text, so they must be spelled the same way as the paths
  // given to the move. `exchangedBefore` holds paths without a verb, such as "dst/a.txt".
  ListingRecorder(fs::path root, fs::path destination, bool exchange,
                  std::set<std::string> exchangedBefore)
      : root_(std::move(root)),
        destination_(std::move(destination)),
        exchange_(exchange),
        exchangedBefore_(std::move(exchangedBefore)) {}

  // The number handed out is the folder's index in folders_. Nothing is ever taken out of that
  // list, so a number stays good for as long as the recorder lives. Being told of a folder is no
  // change on the disk, so no call line is added.
  std::size_t Folder(const fs::path& /*from*/, const fs::path& to) override {
    folders_.push_back(to);
    return folders_.size() - 1;
  }
  fs::path AsideFolder(std::size_t folder) override {
    // The relative path of the destination to itself is ".", which would otherwise end up in the
    // result as "aside/.". So "dst" gives "aside", and "dst/sub" gives "aside/sub".
    const fs::path relative = folders_[folder].lexically_relative(destination_);
    return relative == "." ? root_ / "aside" : root_ / "aside" / relative;
  }
  void SetAside(std::size_t folder, const fs::path::string_type& name) override {
    calls.push_back("set aside " + EntryText(folder, name));
  }
  void Moved(std::size_t folder, const fs::path::string_type& name) override {
    calls.push_back("moved " + EntryText(folder, name));
  }
  // The answer is fixed when the recorder is made, so one move is never given a mixture of yes and
  // no.
  bool MayExchange() override { return exchange_; }
  void Exchanged(std::size_t folder, const fs::path::string_type& name) override {
    calls.push_back("exchanged " + EntryText(folder, name));
  }
  // Goes by the path alone and ignores the identity, so that a row can name a backup in writing,
  // without knowing what the file system will call the file that Build() makes.
  bool ExchangedBefore(std::size_t folder, const fs::path::string_type& name,
                       std::uint64_t /*identity*/) override {
    return exchangedBefore_.count(EntryText(folder, name)) != 0;
  }
  // Gets a whole path instead of a folder number, so it works for a directory that was never
  // announced through Folder(), such as a missing parent of the destination.
  void Created(const fs::path& directory) override {
    calls.push_back("created " + Text(directory));
  }

  // In the order they were told, repeats included; RunRow() needs both, for the check of the order
  // and for the count.
  std::vector<std::string> calls;

 private:
  // Purely lexical, so the entry need not exist any more. generic_string() writes forward slashes
  // on every platform, which is how the rows spell their paths.
  std::string Text(const fs::path& path) const {
    return path.lexically_relative(root_).generic_string();
  }
  // `folder` must be a number that Folder() returned; the index is not checked.
  std::string EntryText(std::size_t folder, const fs::path::string_type& name) const {
    return Text(folders_[folder] / name);
  }

  // The test's directory, which also holds "aside".
  fs::path root_;
  fs::path destination_;
  bool exchange_;
  std::set<std::string> exchangedBefore_;
  // The destination folders by number: the first one announced is 0, the next 1.
  std::vector<fs::path> folders_;
};

// The path a call line names, and what it did.
std::string PathOf(const std::string& call) {
  // Each verb ends with its blank, so what is left after cutting it off is the bare path: "moved
  // dst/a.txt" gives "dst/a.txt". rfind() from position 0 matches only at the start of the line,
  // so a path that contains a verb does no harm.
  for (const char* verb : {"set aside ", "moved ", "exchanged ", "created "}) {
    if (call.rfind(verb, 0) == 0) return call.substr(std::string(verb).size());
  }
  // A line with none of the verbs is taken as a path whole, so that it is still compared and not
  // dropped.
  return call;
}

// Fails unless every change could be put back the last first: nothing is
// put where something was set aside before the setting aside was told, and
// every entry goes into a folder whose creation (when it was created) was
// told before.
void ExpectOrderThatCanBePutBack(const std::vector<std::string>& calls) {
  // Compares each call with all those told after it. That is quadratic, which is fine for the
  // handful of calls in a row.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string path = PathOf(calls[i]);
    for (std::size_t j = i + 1; j < calls.size(); ++j) {
      const std::string later = PathOf(calls[j]);
      // With "moved dst/a.txt" told before "set aside dst/a.txt", undoing from the end would bring
      // the old file back while the new one still stands in its place. The same goes for a folder
      // created at a path that is set aside later.
      if (calls[j].rfind("set aside ", 0) == 0) {
        EXPECT_NE(later, path) << calls[j] << " is told after " << calls[i];
      }
      // Here `later` is a created folder and `path` an earlier entry that must not lie below it:
      // "moved dst/sub/b.txt" before "created dst/sub" fails, since undoing would remove the
      // folder while the file is still in it. The added slash keeps "dst/sub" from matching
      // "dst/sub2/x".
      if (calls[j].rfind("created ", 0) == 0) {
        EXPECT_NE(path.rfind(later + "/", 0), 0u) << calls[j] << " is told after " << calls[i];
      }
    }
  }
}

// One row of the move's table, written with the named setters below:
//   MoveCase("name").Source(tree).ExistingDestination(tree).Exchanging()
//       .ExchangedBefore({lines}).Told({calls})
//       .DestinationAfter(lines).SourceAfter(lines).AsideAfter(lines)
// Left out: no destination folder, no exchanges, nothing set aside.
struct MoveCase {
  // Keeps the pointer and not the text, so the name has to outlive the row; the tables pass string
  // literals.
  explicit MoveCase(const char* name) : name(name) {}

  // Like the setters below, changes the row and returns it by reference, so that the calls can be
  // chained; the finished row is then copied into the table's vector.
  MoveCase& Source(const Tree& tree) {
    source = tree;
    return *this;
  }
  // The destination "dst" exists beforehand and holds `tree`.
  MoveCase& ExistingDestination(const Tree& tree) {
    // Kept apart from the tree because an empty tree has a meaning of its own:
    // ExistingDestination({}) makes an empty "dst", while a row without this call has no "dst" at
    // all.
    destinationExists = true;
    destination = tree;
    return *this;
  }
  // The move goes to `path` below the test's directory instead of "dst".
  MoveCase& DestinationAt(const std::string& path) {
    // Changes only where the move goes. RunRow() still takes its snapshot of "dst", so for
    // "dst/x/y" the row expects "x/y/a.txt" and thereby sees the created parents too.
    destinationPath = path;
    return *this;
  }
  // The recorder allows exchanges; the row is left out where the volume
  // can't make them.
  MoveCase& Exchanging() {
    exchange = true;
    return *this;
  }
  // The recorder takes these staged files ("dst/<path>") for backups that
  // an interrupted run exchanged.
  MoveCase& ExchangedBefore(const std::set<std::string>& entries) {
    exchangedBefore = entries;
    return *this;
  }
  // What the recorder is told, in any order (the listing's order decides).
  MoveCase& Told(const std::set<std::string>& lines) {
    // A set can't show that a change was told twice, which is why RunRow() compares the number of
    // calls as well.
    calls = lines;
    return *this;
  }
  // What Snapshot() then shows of each folder: {} for an empty one,
  // kMissing for one that is not there.
  MoveCase& DestinationAfter(const std::set<std::string>& lines) {
    // Left out, the set stays empty and stands for a folder that exists with nothing in it. A row
    // that expects no destination has to say kMissing.
    destinationAfter = lines;
    return *this;
  }
  // The move takes files and links out but leaves the staged folders standing, so a folder that
  // was emptied belongs here: once "sub/b.txt" has moved, the folder "sub" is expected.
  MoveCase& SourceAfter(const std::set<std::string>& lines) {
    sourceAfter = lines;
    return *this;
  }
  // The paths are those the entries had below the destination, as AsideFolder() mirrors its
  // folders below "aside".
  MoveCase& AsideAfter(const std::set<std::string>& lines) {
    asideAfter = lines;
    return *this;
  }

  // Shown by SCOPED_TRACE with each failure, and in the message for a row that is left out.
  const char* name;
  Tree source;
  bool destinationExists = false;
  Tree destination;
  std::string destinationPath = "dst";
  bool exchange = false;
  std::set<std::string> exchangedBefore;
  std::set<std::string> calls;
  std::set<std::string> destinationAfter;
  std::set<std::string> sourceAfter;
  // The default expects that no "aside" folder comes into being when nothing is set aside.
  // kMissing is declared after this struct and can't be used here.
  std::set<std::string> asideAfter = {"(missing)"};
};

// What stands for a folder that is not there, as opposed to the empty set for one that is there
// and empty.
const std::set<std::string> kMissing = {"(missing)"};

// Entries are written as kind, path and content: 'f' is a file, 'r' a read-only file, 'd' an empty
// folder and 'l' a link, whose content is the path it points to. The parents of an entry need no
// entry of their own.
std::vector<MoveCase> PlacingCases() {
  // Serves as the input and as the expected destination. Afterwards "sub" holds nothing but the
  // emptied "deep", so the staged side is described by "sub/deep" and "empty" alone.
  const Tree plainTree = {{'f', "a.txt", "A"},
                          {'f', "sub/b.txt", "B"},
                          {'d', "empty", ""},
                          {'f', "sub/deep/c.txt", "C"}};
  // The same trees run with and without exchanges to show the difference. Without them "a.txt"
  // takes two calls, set aside and moved, and "old" ends up below "aside". With them it takes one
  // call, and "old" lies in the staged tree where "new" was, with no "aside" at all. A folder or
  // link in the way is set aside even where exchanges are allowed, and a file with nothing in its
  // way is simply moved.
  return {
      MoveCase("new entries go into a missing destination, which is created")
          .Source(plainTree)
          .Told({"created dst", "moved dst/a.txt", "created dst/sub", "moved dst/sub/b.txt",
                 "created dst/sub/deep", "moved dst/sub/deep/c.txt", "created dst/empty"})
          .DestinationAfter(Expected(plainTree))
          .SourceAfter(Expected({{'d', "sub/deep", ""}, {'d', "empty", ""}})),
      MoveCase("the missing parents of the destination are created and told")
          .Source({{'f', "a.txt", "A"}})
          .DestinationAt("dst/x/y")
          .Told({"created dst", "created dst/x", "created dst/x/y", "moved dst/x/y/a.txt"})
          .DestinationAfter(Expected({{'f', "x/y/a.txt", "A"}}))
          .SourceAfter({}),
      MoveCase("files over files are set aside, then moved in, at every depth")
          .Source({{'f', "a.txt", "new"}, {'f', "sub/b.txt", "new b"}})
          .ExistingDestination({{'f', "a.txt", "old"}, {'f', "sub/b.txt", "old b"}})
          .Told({"set aside dst/a.txt", "moved dst/a.txt", "set aside dst/sub/b.txt",
                 "moved dst/sub/b.txt"})
          .DestinationAfter(Expected({{'f', "a.txt", "new"}, {'f', "sub/b.txt", "new b"}}))
          .SourceAfter(Expected({{'d', "sub", ""}}))
          .AsideAfter(Expected({{'f', "a.txt", "old"}, {'f', "sub/b.txt", "old b"}})),
      MoveCase("with exchanges, a file over a file changes places with it")
          .Source({{'f', "a.txt", "new"}, {'f', "sub/b.txt", "new b"}})
          .ExistingDestination({{'f', "a.txt", "old"}, {'f', "sub/b.txt", "old b"}})
          .Exchanging()
          .Told({"exchanged dst/a.txt", "exchanged dst/sub/b.txt"})
          .DestinationAfter(Expected({{'f', "a.txt", "new"}, {'f', "sub/b.txt", "new b"}}))
          .SourceAfter(Expected({{'f', "a.txt", "old"}, {'f', "sub/b.txt", "old b"}})),
      MoveCase("with exchanges, a file over a folder or a link sets it aside whole")
          .Source({{'f', "a", "new"}, {'f', "b", "new b"}})
          .ExistingDestination({{'f', "a/inner.txt", "x"},
                                {'d', "a/empty", ""},
                                {'f', "t.txt", "T"},
                                {'l', "b", "t.txt"}})
          .Exchanging()
          .Told({"set aside dst/a", "moved dst/a", "set aside dst/b", "moved dst/b"})
          .DestinationAfter(Expected({{'f', "a", "new"}, {'f', "b", "new b"}, {'f', "t.txt", "T"}}))
          .SourceAfter({})
          .AsideAfter(
              Expected({{'f', "a/inner.txt", "x"}, {'d', "a/empty", ""}, {'l', "b", "t.txt"}})),
      MoveCase("a new file is moved in, and nothing is set aside")
          .Source({{'f', "new.txt", "N"}})
          .ExistingDestination({{'f', "other.txt", "O"}})
          .Told({"moved dst/new.txt"})
          .DestinationAfter(Expected({{'f', "new.txt", "N"}, {'f', "other.txt", "O"}}))
          .SourceAfter({}),
      MoveCase("with exchanges, a new file is moved in, and nothing is set aside")
          .Source({{'f', "new.txt", "N"}})
          .ExistingDestination({{'f', "other.txt", "O"}})
          .Exchanging()
          .Told({"moved dst/new.txt"})
          .DestinationAfter(Expected({{'f', "new.txt", "N"}, {'f', "other.txt", "O"}}))
          .SourceAfter({}),
      MoveCase("a folder over a file: the file is set aside, the folder created")
          .Source({{'f', "bin/x.dll", "X"}})
          .ExistingDestination({{'f', "bin", "old"}})
          .Told({"set aside dst/bin", "created dst/bin", "moved dst/bin/x.dll"})
          .DestinationAfter(Expected({{'f', "bin/x.dll", "X"}}))
          .SourceAfter(Expected({{'d', "bin", ""}}))
          .AsideAfter(Expected({{'f', "bin", "old"}})),
      MoveCase("a file where a folder two levels up must be")
          .Source({{'f', "docs/manual/p0.txt", "P"}, {'d', "docs/manual/empty", ""}})
          .ExistingDestination({{'f', "docs", "old file"}})
          .Told({"set aside dst/docs", "created dst/docs", "created dst/docs/manual",
                 "moved dst/docs/manual/p0.txt", "created dst/docs/manual/empty"})
          .DestinationAfter(
              Expected({{'f', "docs/manual/p0.txt", "P"}, {'d', "docs/manual/empty", ""}}))
          .SourceAfter(Expected({{'d', "docs/manual/empty", ""}}))
          .AsideAfter(Expected({{'f', "docs", "old file"}})),
      MoveCase("an empty folder takes the place of a dangling link and of a link to a folder")
          .Source({{'d', "logs", ""}, {'d', "cur", ""}})
          .ExistingDestination({{'l', "logs", "nowhere"}, {'d', "real", ""}, {'l', "cur", "real"}})
          .Told({"set aside dst/logs", "created dst/logs", "set aside dst/cur", "created dst/cur"})
          .DestinationAfter(Expected({{'d', "logs", ""}, {'d', "cur", ""}, {'d', "real", ""}}))
          .SourceAfter(Expected({{'d', "logs", ""}, {'d', "cur", ""}}))
          .AsideAfter(Expected({{'l', "logs", "nowhere"}, {'l', "cur", "real"}})),
      MoveCase("an empty folder where a folder stands changes nothing")
          .Source({{'d', "keep", ""}})
          .ExistingDestination({{'f', "keep/k", "K"}})
          .Told({})
          .DestinationAfter(Expected({{'f', "keep/k", "K"}}))
          .SourceAfter(Expected({{'d', "keep", ""}})),
      MoveCase("links are made anew at the destination and leave the staged tree")
          .Source({{'f', "data/x", "X"},
                   {'l', "file.lnk", "data/x"},
                   {'l', "dir.lnk", "data"},
                   {'l', "dangling.lnk", "nowhere"}})
          .Told({"created dst", "created dst/data", "moved dst/data/x", "moved dst/file.lnk",
                 "moved dst/dir.lnk", "moved dst/dangling.lnk"})
          .DestinationAfter(Expected({{'f', "data/x", "X"},
                                      {'l', "file.lnk", "data/x"},
                                      {'l', "dir.lnk", "data"},
                                      {'l', "dangling.lnk", "nowhere"}}))
          .SourceAfter(Expected({{'d', "data", ""}})),
      MoveCase("a link over a folder sets the folder aside")
          .Source({{'l', "cur", "../v2"}})
          .ExistingDestination({{'f', "cur/old.txt", "old"}})
          .Told({"set aside dst/cur", "moved dst/cur"})
          .DestinationAfter(Expected({{'l', "cur", "../v2"}}))
          .SourceAfter({})
          .AsideAfter(Expected({{'f', "cur/old.txt", "old"}})),
      MoveCase("read-only files are moved and set aside as they are")
          .Source({{'r', "b.txt", "ro"}, {'f', "a.txt", "new"}})
          .ExistingDestination({{'r', "a.txt", "old"}})
          .Told({"set aside dst/a.txt", "moved dst/a.txt", "moved dst/b.txt"})
          .DestinationAfter(Expected({{'f', "a.txt", "new"}, {'r', "b.txt", "ro"}}))
          .SourceAfter({})
          .AsideAfter(Expected({{'r', "a.txt", "old"}})),
      MoveCase("a file that an interrupted run exchanged stays as the backup it is")
          .Source({{'f', "a.txt", "old"}, {'f', "b.txt", "B"}})
          .ExistingDestination({{'f', "a.txt", "new"}})
          .ExchangedBefore({"dst/a.txt"})
          .Told({"moved dst/b.txt"})
          .DestinationAfter(Expected({{'f', "a.txt", "new"}, {'f', "b.txt", "B"}}))
          .SourceAfter(Expected({{'f', "a.txt", "old"}})),
  };
}

// The record folder of the staged directory is never moved, whatever it
// holds and however its name is written; below the top its name is an
// ordinary one.
std::vector<MoveCase> RecordFolderCases() {
  static const std::string inRecord = kRecord + "/patch_info.xml";
  // An empty folder inside the record, which must neither be created at the destination nor vanish
  // from the staged side.
  static const std::string emptyInRecord = kRecord + "/backup/empty";
  // The same name one level down, where it has no special meaning, so the file in it has to move.
  static const std::string deeper = "bin/" + kRecord + "/kept.txt";
  // Where the file system tells case apart this is another folder than the record, and the move is
  // still expected to leave it alone.
  static const std::string upper = Upper(kRecord) + "/x";
  // Most rows give an empty destination beforehand. The row with nothing but an empty record
  // folder gives none and expects kMissing, so a move with nothing to place must not create "dst"
  // either. The last rows put a file and a link at the record's name: the name decides, not the
  // kind of entry.
  return {
      MoveCase("the record folder stays at the top; deeper its name is an ordinary one")
          .Source({{'f', inRecord, "P"},
                   {'d', emptyInRecord, ""},
                   {'f', "bin/app.exe", "E"},
                   {'f', deeper, "K"}})
          .ExistingDestination({})
          .Told({"created dst/bin", "moved dst/bin/app.exe", "created dst/bin/" + kRecord,
                 "moved dst/" + deeper})
          .DestinationAfter(Expected({{'f', "bin/app.exe", "E"}, {'f', deeper, "K"}}))
          .SourceAfter(Expected(
              {{'f', inRecord, "P"}, {'d', emptyInRecord, ""}, {'d', "bin/" + kRecord, ""}})),
      MoveCase("an empty record folder stays, and the destination is not created for it")
          .Source({{'d', kRecord, ""}})
          .Told({})
          .DestinationAfter(kMissing)
          .SourceAfter(Expected({{'d', kRecord, ""}})),
      MoveCase("the record folder's name in other letters' case stays too")
          .Source({{'f', upper, "U"}, {'f', "a.txt", "A"}})
          .ExistingDestination({})
          .Told({"moved dst/a.txt"})
          .DestinationAfter(Expected({{'f', "a.txt", "A"}}))
          .SourceAfter(Expected({{'f', upper, "U"}})),
      MoveCase("a file of the record folder's name at the top stays")
          .Source({{'f', kRecord, "not a folder"}, {'f', "a.txt", "A"}})
          .ExistingDestination({})
          .Told({"moved dst/a.txt"})
          .DestinationAfter(Expected({{'f', "a.txt", "A"}}))
          .SourceAfter(Expected({{'f', kRecord, "not a folder"}})),
      MoveCase("a link of the record folder's name at the top stays")
          .Source({{'l', Upper(kRecord), "nowhere"}})
          .ExistingDestination({})
          .Told({})
          .DestinationAfter({})
          .SourceAfter(Expected({{'l', Upper(kRecord), "nowhere"}})),
  };
}

// Runs one row in a directory of its own: builds both trees, makes the move with a listing
// recorder, then compares the calls and the three folders "dst", "stage" and "aside" with the row.
// The checks don't end the function, so one run shows everything that differs.
void RunRow(const MoveCase& row) {
  SCOPED_TRACE(row.name);
  // Returning drops this row alone; GTEST_SKIP would be reported for the test as a whole, although
  // its other rows can run without links.
  if (LeaveOutRowWithLinks(row.name, HasLinks(row.source) || HasLinks(row.destination))) return;
  TestSupport::TempDir dir;
  // "stage", "dst" and "aside" are siblings below one temporary directory. That puts them on one
  // volume, and makes the call lines begin with "dst".
  const fs::path from = dir.path() / "stage";
  const fs::path to = dir.path() / row.destinationPath;
  Build(from, row.source);
  // Otherwise "dst" stays missing, and the move has to create it.
  if (row.destinationExists) Build(to, row.destination);
  // Asked of the temporary directory itself, because being able to exchange depends on the volume
  // and not just on the platform.
  if (row.exchange && !Platform::CanExchangeEntries(dir.path().c_str())) {
    std::cout << "[ LEFT OUT ] row \"" << row.name << "\": this volume can't exchange entries\n";
    return;
  }
  ListingRecorder recorder(dir.path(), to, row.exchange, row.exchangedBefore);
  PatchSystem::MoveStagedTree(from, to, recorder);
  // As a set, because a directory is listed in no fixed order and the calls of siblings may
  // therefore come in any order.
  EXPECT_EQ(Join(std::set<std::string>(recorder.calls.begin(), recorder.calls.end())),
            Join(row.calls));
  // Two calls "moved dst/a.txt" would melt into one in the set above; the counts, 2 against 1,
  // give the repeat away.
  EXPECT_EQ(recorder.calls.size(), row.calls.size()) << "a change was told twice";
  // Gets the calls in their true order, which the comparison as a set has thrown away.
  ExpectOrderThatCanBePutBack(recorder.calls);
  // "dst" and not `to`, which lies deeper in a row with DestinationAt().
  EXPECT_EQ(Join(Snapshot(dir.path() / "dst")), Join(row.destinationAfter));
  EXPECT_EQ(Join(Snapshot(from)), Join(row.sourceAfter));
  EXPECT_EQ(Join(Snapshot(dir.path() / "aside")), Join(row.asideAfter));
}

// Each row names itself in its failures through the trace in RunRow(), so one test can carry the
// whole table.
TEST(FinalizeMoveTest, EveryEntryLandsInItsPlaceAndEveryChangeIsTold) {
  for (const MoveCase& row : PlacingCases()) RunRow(row);
}

// Kept apart from the placing rows, since what counts here is what does not move.
TEST(FinalizeMoveTest, TheRecordFolderStaysWithTheStagedDirectory) {
  for (const MoveCase& row : RecordFolderCases()) RunRow(row);
}

TEST(FinalizeMoveTest, AMissingStagedDirectoryIsAnInvalidPath) {
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "nothing";
  // No exchanges and no earlier ones: the plain recorder used wherever only the failure matters.
  ListingRecorder recorder(dir.path(), dir.path() / "dst", false, {});
  try {
    PatchSystem::MoveStagedTree(from, dir.path() / "dst", recorder);
    // Reached only if the move returns. FAIL() leaves the test by a return and not by an
    // exception, so the handler below can't swallow it.
    FAIL() << "no error";
  } catch (const PatchSystem::FileReadError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid path \"" + from.string() + "\"");
  }
  // The staged directory has to be looked at before anything is created, or an empty "dst" would
  // be left behind.
  EXPECT_FALSE(fs::exists(dir.path() / "dst"));
  EXPECT_TRUE(recorder.calls.empty());
}

// The staged tree has a single file, so it is certain which entry the error names.
TEST(FinalizeMoveTest, ADestinationThatIsAFileIsRefusedUntouched) {
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "stage";
  const fs::path to = dir.path() / "dst";
  Build(from, {{'f', "a.txt", "A"}});
  WriteFile(to, "a file");
  ListingRecorder recorder(dir.path(), to, false, {});
  try {
    PatchSystem::MoveStagedTree(from, to, recorder);
    FAIL() << "no error";
  } catch (const PatchSystem::IoError& e) {
    // what() names the entry and the place it was meant for, not the destination itself.
    EXPECT_EQ(std::string(e.what()), "Can't copy/move \"" + (from / "a.txt").string() + "\" to \"" +
                                         (to / "a.txt").string() + "\"");
    // The reason is not part of what(); it shows up in the diagnostic information, as does the
    // destination's path.
    EXPECT_NE(boost::diagnostic_information(e).find("The destination \"" + to.string() +
                                                    "\" is not a directory"),
              std::string::npos)
        << boost::diagnostic_information(e);
  }
  // A file in the place of the destination folder is not set aside, unlike a file in the way
  // further down.
  EXPECT_EQ(ReadFile(to), "a file");
  EXPECT_EQ(Join(Snapshot(from)), Join(Expected({{'f', "a.txt", "A"}})));
  EXPECT_TRUE(recorder.calls.empty());
}

// A failure ends the move at once; what was told is what was done, and
// what was not done is still in the staged tree or the destination.
TEST(FinalizeMoveTest, AChangeTheSystemRefusesEndsTheMoveUntold) {
  struct Row {
    const char* name;
    Tree destination;
    std::set<std::string> destinationAfter;
  };
  // In the first row nothing is in the way, so the move itself is refused. In the second the old
  // file would have to go first, and already that is refused. Either way no change is made, so no
  // call may be told.
  const std::vector<Row> rows = {
      {"a new file", {}, {}},
      {"a file in the way that can't be set aside",
       {{'f', "a.txt", "old"}},
       Expected({{'f', "a.txt", "old"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::TempDir dir;
    const fs::path from = dir.path() / "stage";
    const fs::path to = dir.path() / "dst";
    Build(from, {{'f', "a.txt", "A"}});
    Build(to, row.destination);
    // Set after Build(), as nothing can be added to the directory while the flag is on. It is
    // declared after `dir` and so destroyed before it; keep that order.
    ImmutableDirectory immutable(to);
    // Leaves the whole test and not just this row: if the flag can't be set for one row, it can't
    // for the next either.
    if (!immutable.Available()) GTEST_SKIP() << "chattr +i is not available here";
    ListingRecorder recorder(dir.path(), to, false, {});
    try {
      PatchSystem::MoveStagedTree(from, to, recorder);
      ADD_FAILURE() << "no error";
    } catch (const PatchSystem::IoError& e) {
      EXPECT_EQ(std::string(e.what()), "Can't copy/move \"" + (from / "a.txt").string() +
                                           "\" to \"" + (to / "a.txt").string() + "\"");
      // The diagnostic information names the system call that failed, which what() leaves out.
      EXPECT_NE(boost::diagnostic_information(e).find("rename"), std::string::npos)
          << boost::diagnostic_information(e);
    }
    // front() is evaluated only when the expectation fails, and then there is at least one call.
    EXPECT_TRUE(recorder.calls.empty()) << recorder.calls.front();
    EXPECT_EQ(Join(Snapshot(from)), Join(Expected({{'f', "a.txt", "A"}})));
    EXPECT_EQ(Join(Snapshot(to)), Join(row.destinationAfter));
  }
}

// A link is treated more leniently than a file: when it can't be made the move logs the reason and
// goes on, and no exception comes out.
TEST(FinalizeMoveTest, ALinkThatCannotBeMadeIsLoggedAndStaysUntold) {
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  TestSupport::TempDir dir;
  const fs::path from = dir.path() / "stage";
  const fs::path to = dir.path() / "dst";
  // "../target" is read from inside "stage", so it leads to this folder and "dir.lnk" is a link to
  // a real folder. "file.lnk" points at nothing. Both kinds have to pass the same way.
  Build(dir.path() / "target", {});
  const Tree links = {{'l', "dir.lnk", "../target"}, {'l', "file.lnk", "nowhere"}};
  Build(from, links);
  // Has to exist before it is made immutable.
  fs::create_directories(to);
  ImmutableDirectory immutable(to);
  if (!immutable.Available()) GTEST_SKIP() << "chattr +i is not available here";
  ListingRecorder recorder(dir.path(), to, false, {});
  TestSupport::LogCapture log;
  // Not wrapped in a try: an exception here would fail the test, as it should.
  PatchSystem::MoveStagedTree(from, to, recorder);
  EXPECT_EQ(Join(Snapshot(from)), Join(Expected(links)));
  // The empty text means that "dst" is there and empty; a missing folder would give "(missing)".
  EXPECT_EQ(Join(Snapshot(to)), "");
  EXPECT_TRUE(recorder.calls.empty()) << recorder.calls.front();
  const std::vector<std::string> lines = log.Messages(LogSystem::LogLevel::Debug);
  // The text is fetched from the system category instead of being written out, so it matches the
  // platform's own wording.
  const std::string denied =
      boost::system::error_code(EPERM, boost::system::system_category()).message();
  // One line for each of the two links, so the second was tried after the first had failed.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), denied), 2);
}

// The Debug lines of each kind of step, word for word; one staged folder
// per row, so that the listing's order does not matter.
TEST(FinalizeMoveTest, DebugLinesNameEveryStep) {
  // Writes a path in quotes, the way the log lines show it.
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  // The filter line shows the relative path with the platform's own separator. The cast is needed
  // where that character is a wide one.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  // `lines` leaves out the first line of the log, the one for the top folder, which is the same
  // for each row and is added in the loop.
  struct Row {
    const char* name;
    Tree source;
    std::set<std::string> exchangedBefore;
    std::vector<std::string> lines;
  };
  // A function and not a table, because the expected lines contain the paths of a temporary
  // directory that differs from row to row.
  const auto rows = [&](const fs::path& from, const fs::path& to) {
    // Going into a folder gives a "CopyDir" line, an entry in it a filter line followed by the
    // line for what was done. Creating "dst" or the row's top folder gives no line of its own, so
    // "create dir" appears only for the empty folder "two/e". The backup's row ends with the note
    // that it was replaced, with no "move" line, since the file stays where it is.
    return std::vector<Row>{
        {"a file",
         {{'f', "one/a.txt", "A"}},
         {},
         {"CopyDir: from " + q(from / "one") + " to " + q(to / "one"),
          "-- file one" + sep + "a.txt doesn't match by component's filefilter",
          "\t move " + q(from / "one" / "a.txt") + " to " + q(to / "one" / "a.txt")}},
        {"an empty folder",
         {{'d', "two/e", ""}},
         {},
         {"CopyDir: from " + q(from / "two") + " to " + q(to / "two"),
          "-- file two" + sep + "e doesn't match by component's filefilter",
          "\t create dir " + q(to / "two" / "e"),
          "CopyDir: from " + q(from / "two" / "e") + " to " + q(to / "two" / "e")}},
        {"a link",
         {{'l', "three/l", "../one/a.txt"}},
         {},
         {"CopyDir: from " + q(from / "three") + " to " + q(to / "three"),
          "-- file three" + sep + "l doesn't match by component's filefilter",
          "\t copy symlink " + q(from / "three" / "l") + "(->../one/a.txt) to " +
              q(to / "three" / "l")}},
        {"a backup of an interrupted run",
         {{'f', "four/b.txt", "B"}},
         {"dst/four/b.txt"},
         {"CopyDir: from " + q(from / "four") + " to " + q(to / "four"),
          "-- file four" + sep + "b.txt doesn't match by component's filefilter",
          "\t " + q(to / "four" / "b.txt") + " was replaced by an interrupted run"}},
    };
  };
  // The call with empty paths serves only to count the rows; their number does not depend on the
  // paths.
  for (std::size_t i = 0; i < rows(fs::path(), fs::path()).size(); ++i) {
    TestSupport::TempDir dir;
    const fs::path from = dir.path() / "stage";
    const fs::path to = dir.path() / "dst";
    // A copy, because rows() returns a temporary vector and a reference into it would dangle.
    const Row row = rows(from, to)[i];
    SCOPED_TRACE(row.name);
    if (LeaveOutRowWithLinks(row.name, HasLinks(row.source))) continue;
    Tree source = row.source;
    // Each tree also gets a record, which the expected lines don't mention: passing over the
    // record folder must not be logged at this level.
    source.push_back({'f', kRecord + "/patch_info.xml", "P"});
    Build(from, source);
    ListingRecorder recorder(dir.path(), to, false, row.exchangedBefore);
    // Starts after the trees are built, so that it holds the lines of the move alone.
    TestSupport::LogCapture log;
    PatchSystem::MoveStagedTree(from, to, recorder);
    std::vector<std::string> expected = {"CopyDir: from " + q(from) + " to " + q(to)};
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    // Compared as vectors, so the order of the lines and any repeated line count.
    EXPECT_EQ(log.Messages(LogSystem::LogLevel::Debug), expected);
  }
}

}  // namespace
