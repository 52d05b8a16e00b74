// The update manifest: its text, its reading, and the manifest of a staged
// tree.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Verify/Minisign.h"
#include "MainLogic/Verify/UpdateManifest.h"
#include "support/Files.h"
#include "support/SignedUpdate.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using TestSupport::WriteFile;

namespace {

TEST(UpdateManifest, TheTreeOfASignedUpdateGivesTheManifestThatWasSigned) {
  TestSupport::TempDir dir;
  TestSupport::WriteSignedUpdateTree(dir.path());
  // The record directory is never listed, whatever its letter case.
  WriteFile(dir.path() / ".finalize_data" / "patch_info.xml", "record");
  // The tree itself supplies just the dir, file and link lines. Deletes and component versions
  // can't be read from a directory, so the caller passes them in, and they must match the signed
  // text for the comparison to hold.
  const Verify::UpdateManifest manifest =
      Verify::ManifestOfTree(dir.path(), {"obsolete.txt"}, {{"client", 2}});
  EXPECT_EQ(Verify::FormatManifest(manifest), TestSupport::kSignedManifest);
}

TEST(UpdateManifest, NamesWithAnyBytesComeBackAsTheyWere) {
  struct Row {
    const char* name;
    std::string text;
    std::string written;
  };
  // A space, a percent sign and control bytes are written as "%" and two upper-case hex digits, so
  // the tab (byte 9) becomes %09; the slash and UTF-8 letters stay as they are. The trailing
  // carriage return matters because the reader also takes CR LF line ends: written raw, it would
  // be lost as part of the line end.
  const Row rows[] = {
      {"plain", "bin/app.exe", "bin/app.exe"},
      {"a space", "my file.txt", "my%20file.txt"},
      {"a percent sign", "100%.txt", "100%25.txt"},
      {"a tab and a line end", "a\tb\nc", "a%09b%0Ac"},
      {"a carriage return at the end", "name\r", "name%0D"},
      {"letters outside ASCII stay UTF-8", "Grüße/漢字.txt", "Grüße/漢字.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Verify::UpdateManifest manifest;
    // The same text goes into a component name, a delete, a link path and a link target, so a
    // field that skipped the escaping would show up here. The version -7 covers the sign.
    manifest.components.push_back({row.text, -7});
    manifest.deletes.insert(row.text);
    Verify::ManifestEntry link;
    link.kind = Verify::ManifestEntry::Kind::Link;
    link.path = row.text;
    link.target = row.text;
    manifest.entries.push_back(link);
    const std::string text = Verify::FormatManifest(manifest);
    // The line ends on both sides make this match a whole line. It can start with one because the
    // format line always comes first.
    EXPECT_NE(text.find("\ndelete " + row.written + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ncomponent " + row.written + " -7\n"), std::string::npos) << text;
    const Verify::UpdateManifest read = Verify::ParseManifest(text, "test");
    // Stops the row here if the count is wrong, since front() on an empty vector is undefined.
    ASSERT_EQ(read.components.size(), 1u);
    EXPECT_EQ(read.components.front().component, row.text);
    EXPECT_EQ(read.components.front().version, -7);
    EXPECT_EQ(read.deletes, manifest.deletes);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_TRUE(read.entries.front() == link);
  }
}

TEST(UpdateManifest, ReadsCrLfAndAnyOrderAndWritesInByteOrder) {
  // b.txt comes before its own directory and the component after the entries, so the reader may
  // not rely on a parent being listed first. Writing sorts the lines and drops the carriage
  // returns, which gives the signed text again.
  const std::string shuffled =
      "watchdog-update-manifest 1\r\n"
      "file new%20folder/b.txt 5 "
      "edb4e7dcf53a28bf272c6a678749c3d97e77f7d3f87bd23cb13004ad50fbef65\r\n"
      "dir new%20folder\r\n"
      "delete obsolete.txt\r\n"
      "file data/a.txt 5 fbb6b30b41732026a9073fd355103e207f6b3c7c1adc086724df42e286417adf\r\n"
      "component client 2\r\n"
      "dir data\r\n";
  EXPECT_EQ(Verify::FormatManifest(Verify::ParseManifest(shuffled, "test")),
            TestSupport::kSignedManifest);
}

// The index orders entries by the bytes their escaped paths stand for, not
// by the escapes' own text: "%20" (a space) comes before "!", though "%"
// comes after it.
TEST(UpdateManifest, TheIndexOrdersEntriesByTheirPathsBytesNotTheirEscapes) {
  const std::string digest(64, 'a');
  // Just the file line ends in CR LF. If the reader kept the carriage return, the digest would be
  // 65 characters long and no longer equal the 64 expected below.
  const std::string text =
      "watchdog-update-manifest 1\n"
      "component c 1\n"
      "file a!b 3 " +
      digest +
      "\r\n"
      "link a%20b/l t%20t\n"
      "dir a%20b\n"
      "delete old\n"
      "dir %C3%A4\n"
      "dir a/x\n"
      "dir a\n";
  const Verify::ManifestIndex index(text, "test");
  std::vector<std::string> paths;
  // One entry object is filled again on each pass, so whatever is needed later has to be copied
  // out, as the path is.
  Verify::ManifestEntry entry;
  for (std::size_t i = 0; i < index.EntryCount(); ++i) {
    index.ReadEntry(i, &entry);
    paths.push_back(entry.path);
    if (entry.path == "a!b") {
      EXPECT_EQ(entry.size, 3u);
      EXPECT_EQ(entry.sha256, digest);
    }
    if (entry.path == "a b/l") {
      EXPECT_EQ(entry.target, "t t");
    }
  }
  // At the second byte, space (0x20) comes before "!" (0x21) and "/" (0x2F), which puts "a b/l"
  // ahead of "a!b" and "a/x" after both. The last path starts with 0xC3 and comes last only if
  // bytes compare as unsigned. This check also proves that both branches in the loop ran.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a b", "a b/l", "a!b", "a/x", "\xc3\xa4"}));
  // Deletes and components are kept apart from the entries: the eight lines after the format line
  // give six entries, one delete and one component.
  EXPECT_EQ(index.Deletes(), (std::set<std::string>{"old"}));
  ASSERT_EQ(index.Components().size(), 1u);
  // The same text parsed whole gives the same entries in the same order.
  const Verify::UpdateManifest parsed = Verify::ParseManifest(text, "test");
  ASSERT_EQ(parsed.entries.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(parsed.entries[i].path, paths[i]);
}

TEST(UpdateManifest, ATextThatIsNotAManifestIsRefusedWithItsLine) {
  const std::string header = "watchdog-update-manifest 1\n";
  const std::string digest(64, 'a');
  struct Row {
    const char* name;
    std::string text;
    // A part of the error text that has to appear, not the whole message.
    std::string message;
  };
  // Paths are judged after unescaping: "a%5Cb" is refused for the backslash it stands for, and
  // "%41" collides with "A". That pair has "B" between its lines, so comparing neighbours in file
  // order would miss it. A path may appear once across kinds, hence dir "a" against file "a". The
  // version 2147483648 is one above the largest signed 32-bit number.
  const Row rows[] = {
      {"empty", "", "The manifest test is empty"},
      {"another format", "watchdog-update-manifest 2\n", "Line 1 of the manifest test"},
      {"an unknown keyword", header + "script run.sh\n", "Line 2 of the manifest test"},
      {"an empty line", header + "\n", "Line 2 of the manifest test is empty"},
      {"a field too many", header + "delete a b\n", "Line 2"},
      {"a version out of range", header + "component c 2147483648\n", "32-bit"},
      {"a size that is not a number", header + "file a -1 " + digest + "\n", "size"},
      {"an upper-case digest", header + "file a 1 " + std::string(64, 'A') + "\n", "digest"},
      {"a short digest", header + "file a 1 abc\n", "digest"},
      {"a path that climbs", header + "file ../a 1 " + digest + "\n", "plain relative path"},
      {"an absolute path", header + "dir /etc\n", "plain relative path"},
      {"a backslash", header + "dir a%5Cb\n", "plain relative path"},
      {"a drive", header + "dir C:\n", "plain relative path"},
      {"a broken escape", header + "dir a%2\n", "does not read"},
      {"a path twice", header + "dir a\nfile a 1 " + digest + "\n", "lists \"a\" twice"},
      {"a component twice", header + "component c 1\ncomponent c 2\n", "a second time"},
      {"a path twice, once escaped and out of order",
       header + "dir %41\ndir B\nfile A 1 " + digest + "\n", "lists \"A\" twice"},
      {"a delete twice", header + "delete a\ndelete a\n", "a second time"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      Verify::ParseManifest(row.text, "test");
      // Reached when nothing was thrown, which means a bad text was accepted.
      ADD_FAILURE() << "read";
    } catch (const Verify::VerificationError& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
    }
  }
}

TEST(UpdateManifest, AFileIsReadWithoutFollowingALinkAndALinkIsListedByItsTarget) {
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  TestSupport::TempDir dir;
  WriteFile(dir.path() / "real.txt", "abc");
  fs::create_symlink("real.txt", dir.path() / "alias");
  const Verify::UpdateManifest manifest = Verify::ManifestOfTree(dir.path(), {}, {});
  ASSERT_EQ(manifest.entries.size(), 2u);
  // "alias" sorts before "real.txt", so the link is entry 0 and the file entry 1. Had the link
  // been followed, entry 0 would be a second file with the content of real.txt.
  EXPECT_EQ(manifest.entries[0].kind, Verify::ManifestEntry::Kind::Link);
  EXPECT_EQ(manifest.entries[0].target, "real.txt");
  // The SHA-256 of the three bytes "abc", so the digest covers the content alone, without name or
  // size.
  EXPECT_EQ(manifest.entries[1].sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Reading through the link would return "abc" as a file; the link has to be reported as no file
  // instead.
  const Verify::FileContent content = Verify::ReadFileContent(dir.path() / "alias");
  EXPECT_FALSE(content.isFile);
}

}  // namespace
