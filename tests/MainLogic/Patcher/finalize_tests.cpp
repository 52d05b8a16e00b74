/*
 * Runs whole finalizes on real directories and compares what the installation, the staged
 * directory, its record and the log hold afterwards. A test writes the files of an update into a
 * staged directory, adds the record through the fixture's Stage(), and calls Finalize(), which
 * reads the record to learn where the files go, what is deleted and which versions are merged.
 * Failing runs are checked for the outcome they report and for trees that are the same as before.
 * One test calls the steps of Finalization one by one, in the order they need, to look at the
 * state between them.
 */
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/Finalization.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Patcher/StagedIdentities.h"
#include "MainLogic/Patcher/StagingState.h"
#include "PatcherTestSupport.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"

namespace fs = boost::filesystem;
using PatchSystem::FinalizePatchData;
using Manifest = PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry>;
using Versions = std::vector<std::pair<std::string, int>>;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

// Keeps the order given and does not weed out a component named twice.
Manifest MakeManifest(const Versions& versions) {
  Manifest manifest;
  for (const auto& [component, version] : versions)
    manifest.entries.push_back({component, version});
  return manifest;
}

// The way back from MakeManifest(). The order of the entries is kept, so the comparisons check the
// order in the file as well as the numbers.
Versions VersionsOf(const Manifest& manifest) {
  Versions versions;
  for (const auto& entry : manifest.entries) versions.emplace_back(entry.component, entry.version);
  return versions;
}

// Reads through the manifest's own loader, so a check made with it also shows that the written
// file can be read back.
Versions ReadVersions(const fs::path& file) {
  Manifest manifest;
  manifest.InitFromFile(file);
  return VersionsOf(manifest);
}

// Lets a test look into a record after a finalize has rewritten it.
FinalizePatchData ReadRecord(const fs::path& file) {
  return LoadObjectFromFile<FinalizePatchData>(file);
}

// The bytes of `file` with every LF made CR LF, as a Windows program writes
// its text files.
void MakeCrLf(const fs::path& file) {
  // Meant for a file with plain LF, and to be run once: a line that already ends in CR LF would
  // get a second CR.
  std::string text;
  for (char c : ReadFile(file)) {
    if (c == '\n') text += '\r';
    text += c;
  }
  WriteFile(file, text);
}

// The Message line of a finalize that found the installation's manifest.
std::string ManifestFoundLine(const fs::path& manifest) {
  // "m: " is how the captured log marks a Message line, as "W: " marks a warning. The text comes
  // from the product's own format, so a new wording needs no change here.
  return "m: " + (LogSystem::MakeFormat(PatchSystem::kLogManifestFound) % manifest).str();
}

// Each test gets a fresh object and with it an empty temporary directory: neither install() nor
// staged() exists until the test or the finalize makes it. The log is captured from the start, so
// it also holds what was logged while a test prepared its files.
class FinalizeTest : public ::testing::Test {
 protected:
  fs::path install() const { return dir_.path() / "install"; }
  fs::path staged() const { return dir_.path() / "update_tmp"; }
  // Asks the product for the path, so that the tests keep finding the record should its place
  // change.
  fs::path recordOf(const fs::path& stagedDir) const {
    return PatchSystem::PatchRecordPath(stagedDir);
  }

  // Writes the record and nothing else; the files of the update are the test's to write, before or
  // after this call. `finalizeTo` is where the files go, `targetDir` the installation the update
  // belongs to. The two are equal for an update that goes straight into the installation. Names in
  // `forDelete` are relative to the destination.
  void Stage(const fs::path& stagedDir, const std::string& finalizeTo, const std::string& targetDir,
             std::set<std::string> forDelete, const Versions& versions) {
    FinalizePatchData record;
    record.finalizeTo = finalizeTo;
    record.targetDirName = targetDir;
    record.forDelete = std::move(forDelete);
    record.versions = MakeManifest(versions);
    // Creates the staged directory on the way, so Stage() can also make an update that has no
    // files.
    fs::create_directories(recordOf(stagedDir).parent_path());
    SaveObjectToFile(recordOf(stagedDir), record, "finalize_data");
  }

  // Finalizes staged(), which must fail and put every change back; returns
  // the failure's whole text.
  std::string FinalizeExpectingRollBack() {
    // Only a FinalizeError is caught; an exception of another type leaves the helper and fails the
    // test.
    try {
      FinalizePatchData::Finalize(staged());
    } catch (const PatchSystem::FinalizeError& e) {
      // The outcome travels with the exception, so a caller can tell a run that was put back from
      // one that was refused before it began.
      EXPECT_EQ(PatchSystem::OutcomeOf(e), PatchSystem::FinalizeOutcome::RolledBack);
      return boost::diagnostic_information(e);
    }
    // ADD_FAILURE and not FAIL, which returns without a value and so can't be used in a function
    // that returns a string.
    ADD_FAILURE() << "the finalize did not fail";
    return std::string();
  }

  TestSupport::TempDir dir_;
  TestSupport::LogCapture log_;
};

// One run with each kind of change: "data/a.txt" is replaced, "levels/deep" is new, "keep.txt" is
// in neither list and stays, and a file and a whole folder are deleted.
TEST_F(FinalizeTest, FinalDestinationTakesFilesDeletionsAndVersions) {
  WriteFile(install() / "data" / "a.txt", "old a");
  WriteFile(install() / "data" / "keep.txt", "keep");
  WriteFile(install() / "old.txt", "old");
  WriteFile(install() / "plugins" / "gone.dll", "x");
  WriteFile(staged() / "data" / "a.txt", "new a");
  WriteFile(staged() / "levels" / "deep" / "l2.dat", "level 2");
  // "missing.txt" does not exist in the installation: a name on the delete list with nothing
  // behind it must not make the finalize fail.
  Stage(staged(), install().string(), install().string(), {"old.txt", "plugins", "missing.txt"},
        {{"client", 57}, {"data", 12}});

  FinalizePatchData::Finalize(staged());

  EXPECT_EQ(ReadFile(install() / "data" / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(install() / "data" / "keep.txt"), "keep");
  EXPECT_EQ(ReadFile(install() / "levels" / "deep" / "l2.dat"), "level 2");
  EXPECT_FALSE(fs::exists(install() / "old.txt"));
  EXPECT_FALSE(fs::exists(install() / "plugins"));
  EXPECT_FALSE(fs::exists(install() / PatchSystem::kPatchRecordDir));  // the record is never moved
  EXPECT_FALSE(fs::exists(staged()));
  // There was no manifest before, so the new one holds the record's versions just as they were
  // given.
  EXPECT_EQ(ReadVersions(install() / "versions.xml"), (Versions{{"client", 57}, {"data", 12}}));
  // Neither the name a new manifest is written under nor a temporary one may stay behind.
  EXPECT_FALSE(fs::exists(install() / "versions.xml.new"));
  EXPECT_FALSE(fs::exists(install() / "versions.xml.tmp"));

  // The Message lines in their order, word for word, including the blank after the first path.
  // They show that the deletions come before the move and the clean-up after it.
  const std::vector<std::string> expected = {
      "m: Finalize: read patch info from \"" + recordOf(staged()).string() + "\" ",
      "m: Finalizing path \"" + staged().string() + "\" to " + install().string(),
      "m: \t Delete files in " + install().string() + ":",
      "m: \t move all from \"" + staged().string() + "\" to " + install().string(),
      "m: \t All is OK - cleanup patch tmp dir.",
      "m: FINALIZE IS DONE!",
  };
  // Lines of other levels and those that speak of the manifest are left out of the comparison. The
  // line about a manifest that was found is checked separately, and must be missing here.
  std::vector<std::string> messages;
  for (const auto& line : log_.lines())
    if (line.rfind("m: ", 0) == 0 && line.find("manifest") == std::string::npos)
      messages.push_back(line);
  EXPECT_EQ(messages, expected);
  EXPECT_FALSE(log_.Contains(ManifestFoundLine(install() / "versions.xml")));
}

// For each component the higher version wins: A goes from 3 to 7, B stays at 5 although the update
// says 4, and C is new and is added at the end. The entries that were there keep their order.
TEST_F(FinalizeTest, MergesVersionsIntoExistingManifest) {
  fs::create_directories(install());
  SaveObjectToFile(install() / "versions.xml", MakeManifest({{"A", 3}, {"B", 5}}), "manifest");
  Stage(staged(), install().string(), install().string(), {}, {{"B", 4}, {"C", 1}, {"A", 7}});

  FinalizePatchData::Finalize(staged());

  EXPECT_EQ(ReadVersions(install() / "versions.xml"), (Versions{{"A", 7}, {"B", 5}, {"C", 1}}));
  EXPECT_TRUE(log_.Contains(ManifestFoundLine(install() / "versions.xml")));
  // With nothing to delete, not even the heading of the deletions is logged.
  EXPECT_FALSE(log_.Contains("m: \t Delete files in " + install().string() + ":"));
}

// The file is no manifest, so trying to read it would fail the finalize and rewriting it would
// change it. Neither may happen when the update brings no versions.
TEST_F(FinalizeTest, EmptyVersionListLeavesManifestAlone) {
  WriteFile(install() / "versions.xml", "not even a manifest");
  Stage(staged(), install().string(), install().string(), {}, {});
  FinalizePatchData::Finalize(staged());
  EXPECT_EQ(ReadFile(install() / "versions.xml"), "not even a manifest");

  // The other half of the rule: where there is no manifest, none is made for an empty list. The
  // destination does not exist beforehand and is created by the move.
  TestSupport::TempDir other;
  Stage(other.path() / "stage", (other.path() / "inst").string(), (other.path() / "inst").string(),
        {}, {});
  WriteFile(other.path() / "stage" / "f.txt", "f");
  FinalizePatchData::Finalize(other.path() / "stage");
  EXPECT_FALSE(fs::exists(other.path() / "inst" / "versions.xml"));
  EXPECT_EQ(ReadFile(other.path() / "inst" / "f.txt"), "f");
}

// A patch is applied to its installation or to another staged update of
// the same installation; a folder of any other kind is a user's own, and is
// neither written nor read beyond its record.
TEST_F(FinalizeTest, ADestinationThatIsNoStagedUpdateOfTheInstallationIsRefusedUntouched) {
  const fs::path next = dir_.path() / "next_patch";
  // `prepare` sets up the destination for the row, and `reason` is the part of the error text that
  // tells its refusal from the others.
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string reason;
  } rows[] = {
      {"a folder without a record", [&] { WriteFile(next / "mine.txt", "mine"); },
       "is neither the installation \"" + install().string() + "\" nor a staged update"},
      {"no folder at all", [] {}, "nor a staged update"},
      {"a staged update of another installation",
       [&] {
         Stage(next, "elsewhere", (dir_.path() / "other").string(), {"a.txt"}, {{"A", 3}});
         WriteFile(next / "mine.txt", "mine");
       },
       "belongs to \"" + (dir_.path() / "other").string() + "\", not to the installation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Takes away what the row before left, so that "no folder at all" really finds none.
    fs::remove_all(next);
    row.prepare();
    WriteFile(staged() / "bin" / "app.dll", "dll");
    Stage(staged(), next.string(), install().string(), {"old.txt"}, {{"client", 2}});
    // Where there is no folder there is nothing to take a snapshot of, and an empty map takes its
    // place.
    const std::map<std::string, TestSupport::TreeEntry> before =
        fs::exists(next) ? TestSupport::SnapshotTree(next)
                         : std::map<std::string, TestSupport::TreeEntry>();
    try {
      FinalizePatchData::Finalize(staged());
      ADD_FAILURE() << "not refused";
    } catch (const PatchSystem::FinalizeError& e) {
      // Refused, and not rolled back: the destination was judged before the first change was made.
      EXPECT_EQ(PatchSystem::OutcomeOf(e), PatchSystem::FinalizeOutcome::RefusedUntouched);
      EXPECT_NE(boost::diagnostic_information(e).find(row.reason), std::string::npos)
          << boost::diagnostic_information(e);
    }
    EXPECT_TRUE(before == (fs::exists(next) ? TestSupport::SnapshotTree(next)
                                            : std::map<std::string, TestSupport::TreeEntry>()));
    // The update itself has to survive the refusal, so that it can still be applied elsewhere.
    EXPECT_EQ(ReadFile(staged() / "bin" / "app.dll"), "dll");
  }
}

// The destination is itself a staged update of the same installation. The files go into it, and
// its record has to take over what this update would have done to the installation later.
TEST_F(FinalizeTest, NonFinalDestinationRecordAbsorbsDeletesAndVersions) {
  const fs::path next = dir_.path() / "next_patch";
  // Of the two records this one is kept and extended, so its "elsewhere" must outlast the merge.
  Stage(next, "elsewhere", install().string(), {"a.txt", "b.txt"}, {{"A", 3}, {"B", 5}});
  WriteFile(staged() / "bin" / "app.dll", "dll");
  Stage(staged(), next.string(), install().string(), {"b.txt", "C.txt"},
        {{"B", 4}, {"C", 1}, {"A", 7}});

  FinalizePatchData::Finalize(staged());

  EXPECT_EQ(ReadFile(next / "bin" / "app.dll"), "dll");
  EXPECT_FALSE(fs::exists(install()));  // nothing reaches the installation yet
  EXPECT_TRUE(log_.Contains("m: \tTarget is not final - sync finalize data for future usage"));
  const FinalizePatchData record = ReadRecord(recordOf(next));
  EXPECT_EQ(record.targetDirName, install().string());
  EXPECT_EQ(record.finalizeTo, "elsewhere");
  // The union of {a.txt, b.txt} and {b.txt, C.txt}; "b.txt" is on both lists and appears once.
  EXPECT_EQ(record.forDelete, (std::set<std::string>{"C.txt", "a.txt", "b.txt"}));
  // Merged like a manifest: A rises from 3 to 7, B stays at 5 against 4, and C is added at the
  // end.
  EXPECT_EQ(VersionsOf(record.versions), (Versions{{"A", 7}, {"B", 5}, {"C", 1}}));
  // The rewritten record first goes to a file of this name, which must not be left behind.
  EXPECT_FALSE(fs::exists(recordOf(next).string() + ".new"));
}

// The record names the staged directory as its own destination, and moving the files there would
// mean moving them onto themselves. The run takes the installation from `targetDir` instead, and
// creates it since it does not exist yet.
TEST_F(FinalizeTest, PatchAppliedFromItsOwnDestinationGoesToTargetDir) {
  WriteFile(staged() / "f.txt", "f");
  Stage(staged(), staged().string(), install().string(), {}, {{"X", 1}});

  FinalizePatchData::Finalize(staged());

  EXPECT_TRUE(log_.Contains(
      "m: Finalize applied to folder that already was a finalize target - use targetDir instead"));
  EXPECT_EQ(ReadFile(install() / "f.txt"), "f");
  EXPECT_EQ(ReadVersions(install() / "versions.xml"), (Versions{{"X", 1}}));
}

// An installation whose path has blanks and letters outside ASCII, with
// records and a manifest written with CR LF (as on Windows): the same result
// as with LF, on every platform, the records written afterwards included.
TEST_F(FinalizeTest, NonAsciiPathsAndCrLfRecordsFinalLikeAnyOther) {
  // The path has blanks, umlauts and Greek letters. The staged directory lies inside the
  // installation here, so the files move up out of it, and the clean-up has to remove that folder
  // without touching what surrounds it.
  const fs::path game = dir_.path() / "Grüße Spiel" / "Ωμέγα";
  const fs::path stage = game / "update tmp";
  WriteFile(game / "data" / "a.txt", "old a");
  WriteFile(game / "alt ü.txt", "old");
  WriteFile(stage / "data" / "a.txt", "new a");
  WriteFile(stage / "neuer Ordner" / "ß.txt", "new");
  SaveObjectToFile(game / "versions.xml", MakeManifest({{"client", 1}, {"Daten", 4}}), "manifest");
  // Converted after saving, so the content is what the product writes and only the line ends
  // differ.
  MakeCrLf(game / "versions.xml");
  Stage(stage, game.string(), game.string(), {"alt ü.txt"}, {{"client", 2}, {"Daten", 3}});
  MakeCrLf(recordOf(stage));

  FinalizePatchData::Finalize(stage);

  EXPECT_EQ(ReadFile(game / "data" / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(game / "neuer Ordner" / "ß.txt"), "new");
  EXPECT_FALSE(fs::exists(game / "alt ü.txt"));
  EXPECT_FALSE(fs::exists(stage));
  // The client rises from 1 to 2, while "Daten" stays at 4 because the update brings 3. A name
  // read with a stray CR would have become an entry of its own.
  EXPECT_EQ(ReadVersions(game / "versions.xml"), (Versions{{"client", 2}, {"Daten", 4}}));
  EXPECT_TRUE(log_.Contains(ManifestFoundLine(game / "versions.xml")));
  EXPECT_TRUE(log_.Contains("m: FINALIZE IS DONE!"));
}

TEST_F(FinalizeTest, NonFinalCrLfRecordOfTheDestinationAbsorbsThePatch) {
  // Here both records have CR LF, the one that is read and the one that is merged into.
  const fs::path next = dir_.path() / "nächster Patch";
  Stage(next, "elsewhere", install().string(), {"a.txt"}, {{"A", 3}});
  MakeCrLf(recordOf(next));
  Stage(staged(), next.string(), install().string(), {"b.txt"}, {{"A", 7}});
  MakeCrLf(recordOf(staged()));

  FinalizePatchData::Finalize(staged());

  const FinalizePatchData record = ReadRecord(recordOf(next));
  EXPECT_EQ(record.targetDirName, install().string());
  // A CR that stuck to a value would make these names differ from the plain ones.
  EXPECT_EQ(record.forDelete, (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(VersionsOf(record.versions), (Versions{{"A", 7}}));
}

// Without a record the destination is not known.
TEST_F(FinalizeTest, MissingRecordFailsWithEmptyDestination) {
  fs::create_directories(staged());
  try {
    FinalizePatchData::Finalize(staged());
    FAIL() << "no error";
  } catch (const PatchSystem::FinalizeError& e) {
    // Hence the two blanks between "to" and "FAILED": the place of the destination's name is
    // empty. The cause is attached as a nested exception.
    EXPECT_EQ(std::string(e.what()),
              "Finalize patch from \"" + staged().string() + "\" to  FAILED.");
    EXPECT_NE(boost::get_error_info<boost::errinfo_nested_exception>(e), nullptr);
  }
  // A failed run must not clean up, or the update would be lost.
  EXPECT_TRUE(fs::exists(staged()));
  EXPECT_FALSE(log_.Contains("m: FINALIZE IS DONE!"));
}

// Either of the two paths missing is enough for the refusal, even when the other one is given.
TEST_F(FinalizeTest, RecordWithoutDestinationTouchesNothing) {
  const struct {
    const char* name;
    std::string finalizeTo;
    std::string targetDir;
  } rows[] = {{"no finalizeTo", "", "somewhere"}, {"no targetDir", "somewhere", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(install() / "old.txt", "old");
    WriteFile(staged() / "f.txt", "f");
    // The delete list names the file by its full path. A run that went ahead with an empty
    // destination could therefore still reach it, and the check below would notice.
    Stage(staged(), row.finalizeTo, row.targetDir, {(install() / "old.txt").string()}, {});
    EXPECT_THROW(FinalizePatchData::Finalize(staged()), PatchSystem::FinalizeError);
    EXPECT_TRUE(fs::exists(install() / "old.txt"));
    EXPECT_EQ(ReadFile(staged() / "f.txt"), "f");
  }
}

// The killed run is imitated by its traces: one file already in the installation, the other still
// staged, and the note that the deletions were made.
TEST_F(FinalizeTest, ResumedRunDoesNotDeleteWhatTheFirstRunMovedIn) {
  // A first run deleted "plugins", moved the new plugins/a.dll in, and was
  // killed before plugins/b.dll.
  WriteFile(install() / "plugins" / "a.dll", "new a");
  WriteFile(staged() / "plugins" / "b.dll", "new b");
  Stage(staged(), install().string(), install().string(), {"plugins"}, {});
  // The file is empty, so what counts is that it is there. Without heeding it the run would delete
  // "plugins" a second time, and with it "a.dll", of which the staged directory has no copy any
  // more.
  WriteFile(staged() / PatchSystem::kPatchRecordDir / "deletions_done", "");

  FinalizePatchData::Finalize(staged());

  EXPECT_EQ(ReadFile(install() / "plugins" / "a.dll"), "new a");
  EXPECT_EQ(ReadFile(install() / "plugins" / "b.dll"), "new b");
}

TEST_F(FinalizeTest, ACleanupThatFailsWarnsAndLeavesTheUpdateMarkedApplied) {
  WriteFile(staged() / "f.txt", "f");
  // Gets its flag while it is still empty; the move leaves staged folders behind, so it is the
  // clean-up that runs into it.
  fs::create_directories(staged() / "stuck");
  Stage(staged(), install().string(), install().string(), {"old.txt"}, {});
  // An immutable directory cannot be removed, not even by the superuser.
  if (std::system(("chattr +i '" + (staged() / "stuck").string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available here";

  // Returns normally: the update is in place by then, and a staged directory that can't be removed
  // is worth a warning but no error.
  FinalizePatchData::Finalize(staged());
  // Taken off at once, before the checks, because the rerun below and the removal of the temporary
  // directory both need the folder to be removable.
  EXPECT_EQ(std::system(("chattr -i '" + (staged() / "stuck").string() + "'").c_str()), 0);

  EXPECT_EQ(ReadFile(install() / "f.txt"), "f");
  bool warned = false;
  // The start and the end of the warning are fixed; the text between the braces is the system's
  // and is not compared.
  for (const auto& line : log_.lines())
    warned |= line.rfind("W: Can't cleanup temp directories: {", 0) == 0 &&
              line.find("} (\"" + staged().string() + "\")") != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(log_.Contains("m: FINALIZE IS DONE!"));
  // Whatever could not be removed, the update reads as applied: its record
  // became the applied marker before anything was removed, and the delete
  // list is never applied again. A rerun only finishes the clean-up.
  EXPECT_FALSE(fs::exists(recordOf(staged())));
  EXPECT_TRUE(fs::exists(staged() / PatchSystem::kPatchRecordDir / PatchSystem::kAppliedMarker));
  // "old.txt" is still on the delete list and "f.txt" is no longer staged, so a full second run
  // would have no business here; the directory goes and the installed file stays.
  FinalizePatchData::Finalize(staged());
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_EQ(ReadFile(install() / "f.txt"), "f");
}

// Sets up each kind of change that may have to be undone: a replaced file, a deleted file, a
// deleted folder that the update fills again, and new folders below each other. "stuck.txt" is the
// one that makes the run fail.
TEST_F(FinalizeTest, AFailedMovePutsEverythingBackAndARerunCompletes) {
  WriteFile(install() / "a.txt", "old a");
  WriteFile(install() / "keep.txt", "keep");
  WriteFile(install() / "old.txt", "old");
  WriteFile(install() / "plugins" / "gone.dll", "gone");
  WriteFile(install() / "stuck.txt", "old stuck");
  SaveObjectToFile(install() / "versions.xml", MakeManifest({{"client", 1}}), "manifest");
  WriteFile(staged() / "a.txt", "new a");
  WriteFile(staged() / "stuck.txt", "new stuck");
  WriteFile(staged() / "new" / "deep" / "n.txt", "new n");
  WriteFile(staged() / "plugins" / "p.dll", "new p");
  Stage(staged(), install().string(), install().string(), {"old.txt", "plugins"}, {{"client", 2}});
  // Taken after Stage(), so the snapshot of the staged side includes the record.
  const auto installBefore = TestSupport::SnapshotTree(install());
  const auto stagedBefore = TestSupport::SnapshotTree(staged());
  std::string failure;
  {
    // An immutable staged file can't be moved in, not even by the superuser;
    // the pre-flight looks at what the update replaces, not at the staged
    // files, so the update fails half-way.
    PatcherTest::FileAttributeFlag immutable(staged() / "stuck.txt", 'i');
    if (!immutable.Available()) GTEST_SKIP() << "chattr +i is not available here";
    // Has to run inside this block, while the flag is set; after it the same update can go
    // through.
    failure = FinalizeExpectingRollBack();
  }
  EXPECT_NE(failure.find("The update was rolled back"), std::string::npos) << failure;
  EXPECT_NE(failure.find("Operation not permitted"), std::string::npos) << failure;
  // Both sides are compared whole. Putting back the installation alone would not do, because files
  // already moved in have to return to the staged directory for a rerun.
  EXPECT_TRUE(TestSupport::SnapshotTree(install()) == installBefore);
  EXPECT_TRUE(TestSupport::SnapshotTree(staged()) == stagedBefore);

  // Nothing is staged anew. "old.txt" and the old plugin being gone afterwards shows that the
  // rerun makes the deletions again, and does not take them for done because of the run that
  // failed.
  FinalizePatchData::Finalize(staged());
  EXPECT_EQ(ReadFile(install() / "stuck.txt"), "new stuck");
  EXPECT_EQ(ReadFile(install() / "new" / "deep" / "n.txt"), "new n");
  EXPECT_FALSE(fs::exists(install() / "old.txt"));
  EXPECT_FALSE(fs::exists(install() / "plugins" / "gone.dll"));
  EXPECT_EQ(ReadVersions(install() / "versions.xml"), (Versions{{"client", 2}}));
  EXPECT_FALSE(fs::exists(staged()));
}

// The failure comes after the files have been moved, so the whole list of changes has to be
// undone.
TEST_F(FinalizeTest, ALargeUpdateThatFailsAtItsLastStepIsPutBackWhole) {
  // Enough moves that the list of changes outgrows what is kept in memory.
  fs::create_directories(install());
  SaveObjectToFile(install() / "versions.xml", MakeManifest({{"client", 1}}), "manifest");
  // 40 folders with 100 new files and one replaced file each make 4040 staged files.
  for (int folder = 0; folder < 40; ++folder) {
    const fs::path name = "folder " + std::to_string(folder);
    WriteFile(install() / name / "installed.txt", "old");
    for (int file = 0; file < 100; ++file) {
      WriteFile(staged() / name / ("file " + std::to_string(file) + ".txt"), "new");
    }
    // Stands in the installation too, so each folder also has an old file that has to come back.
    WriteFile(staged() / name / "installed.txt", "new");
  }
  Stage(staged(), install().string(), install().string(), {}, {{"client", 2}});
  // A folder stands where the new "versions.xml" is written: the last step fails.
  WriteFile(install() / "versions.xml.new" / "in the way.txt", "x");
  // Taken with the obstacle in place, so the roll-back must leave that as it was as well.
  const auto installBefore = TestSupport::SnapshotTree(install());
  const auto stagedBefore = TestSupport::SnapshotTree(staged());

  const std::string failure = FinalizeExpectingRollBack();
  EXPECT_NE(failure.find("The update was rolled back"), std::string::npos) << failure;
  // The text names the file that could not be written, and so proves that the run got as far as
  // the manifest and did not fail earlier.
  EXPECT_NE(failure.find("versions.xml.new"), std::string::npos) << failure;
  EXPECT_TRUE(TestSupport::SnapshotTree(install()) == installBefore);
  EXPECT_TRUE(TestSupport::SnapshotTree(staged()) == stagedBefore);
}

// Calls the steps that a caller can put its own work between, and checks after each what the
// staged directory would tell a later run.
TEST_F(FinalizeTest, TheCallerRunsOnTheUpdateInPlaceBeforeItIsMadeDurableAndCleanedUp) {
  using PatchSystem::Finalization;
  using PatchSystem::StagingPhase;
  WriteFile(install() / "a.txt", "old a");
  WriteFile(staged() / "a.txt", "new a");
  Stage(staged(), install().string(), install().string(), {}, {{"client", 2}});
  // The second round uses the same staged path once the first has removed it, so nothing left over
  // from the first update may get in the way.
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "a second update over the first" : "the first update");
    if (second) {
      WriteFile(staged() / "a.txt", "newer a");
      Stage(staged(), install().string(), install().string(), {}, {{"client", 3}});
    }
    // The counterpart of the check after Apply(): before it, the staged file still counts as
    // something to move.
    EXPECT_FALSE(PatchSystem::NothingLeftToMove(staged()));
    Finalization finalization(staged());
    // ASSERT, since Apply() has no business running unless the preparation says it is ready.
    ASSERT_EQ(finalization.Prepare(), Finalization::Prepared::Ready);
    finalization.Apply();
    // Everything is in place; the record that would apply it again is not yet gone.
    // Nothing is left to move in, and nothing old is left in the staged
    // tree for a new stage to take for a new file: what the moves left
    // there (the replaced file, where the two were exchanged) is kept
    // below the record folder.
    EXPECT_TRUE(PatchSystem::NothingLeftToMove(staged()));
    std::vector<std::string> left;
    for (fs::directory_iterator it(staged()), end; it != end; ++it) {
      left.push_back(it->path().filename().string());
    }
    // The whole top level of the staged directory: one folder, the record's.
    EXPECT_EQ(left, std::vector<std::string>{PatchSystem::kPatchRecordDir});
    EXPECT_EQ(ReadFile(install() / "a.txt"), second ? "newer a" : "new a");
    EXPECT_EQ(ReadVersions(install() / "versions.xml"), (Versions{{"client", second ? 3 : 2}}));
    // Still in progress although the files are in place, because the record has not been turned
    // into the applied marker.
    EXPECT_EQ(PatchSystem::ReadStagingState(staged()).phase, StagingPhase::InProgress);
    // The log is shared by both rounds, so in the second one this also covers the later steps of
    // the first.
    EXPECT_FALSE(log_.Contains("m: FINALIZE IS DONE!"));

    // Comes before MarkApplied() for a reason: once the update is marked as applied no run will
    // apply it again, so its files have to be on the disk by then.
    finalization.MakeDurable(Finalization::IfNotDurable::Keep);
    EXPECT_TRUE(finalization.MarkApplied());
    // From here on a later run has only the removal left to do.
    EXPECT_EQ(PatchSystem::ReadStagingState(staged()).phase, StagingPhase::CleanupLeft);
    EXPECT_TRUE(finalization.RemoveStagedDirectory());
    EXPECT_EQ(PatchSystem::ReadStagingState(staged()).phase, StagingPhase::Gone);
    // Removing the staged directory must not reach the installed file.
    EXPECT_EQ(ReadFile(install() / "a.txt"), second ? "newer a" : "new a");
  }
}

// The record is there but can't be read, unlike in the test without one. The failure has to carry
// the cause from the XML reader and not just say that the finalize failed.
TEST_F(FinalizeTest, MalformedRecordNestsTheArchiveError) {
  WriteFile(recordOf(staged()), "<?xml nonsense");
  try {
    FinalizePatchData::Finalize(staged());
    FAIL() << "no error";
  } catch (const PatchSystem::FinalizeError& e) {
    const std::string text = boost::diagnostic_information(e);
    // The label Boost puts in front of a nested exception when it prints the diagnostic
    // information.
    EXPECT_NE(text.find("[boost::errinfo_nested_exception_*] = "), std::string::npos) << text;
    EXPECT_NE(text.find("archive"), std::string::npos) << text;
  }
}

}  // namespace
