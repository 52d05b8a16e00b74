// The format pages under docs/ against the code: every XML example there is
// read by the watchdog's own readers (with LF and with CR LF line ends) and
// gives the record the page describes; the examples that show what the
// writer produces are byte for byte what it produces; and the reader rules
// and mistakes the pages state hold.
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/archive/archive_exception.hpp>
#include <boost/filesystem.hpp>

#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Patcher/PatchManifest.h"
#include "MainLogic/Verify/Minisign.h"
#include "MainLogic/Verify/UpdateManifest.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "tools/launcher_kit/LauncherKit.h"
#include "tools/watchdog/RunResult.h"
#include "tools/watchdog/WatchDogInfo.h"

namespace fs = boost::filesystem;

namespace {

using Manifest = PatchSystem::ProductManifest<PatchSystem::LocalVersionManifestEntry>;

// "```<language> <kind> <name>" blocks of every page, keyed "<kind> <name>".
std::map<std::string, std::string> ExamplesOfTheDocs(const std::string& language = "xml") {
  // Keys are shared by all pages, so a block name must be unique across the whole docs directory,
  // not just within its page.
  std::map<std::string, std::string> examples;
  for (const auto& entry : fs::directory_iterator(fs::path(DOCS_DIR))) {
    if (entry.path().extension() != ".md") continue;
    std::ifstream page(entry.path().string());
    std::string line;
    while (std::getline(page, line)) {
      // The trailing blank is part of the match: a bare fence with only the language is prose, not
      // an example. With "xml", the line "```xml versions example" gives the key "versions
      // example".
      const std::string opening = "```" + language + " ";
      if (line.rfind(opening, 0) != 0) continue;
      const std::string key = line.substr(opening.size());
      // getline drops the LF and the loop puts one back, so a body that isn't empty ends in a line
      // end. A block without its closing fence takes in the rest of the page.
      std::string body;
      while (std::getline(page, line) && line != "```") body += line + "\n";
      // emplace keeps the first block of a name. A second one fails the test but doesn't stop it,
      // so the remaining pages are still collected.
      EXPECT_TRUE(examples.emplace(key, body).second) << "two examples named " << key;
    }
  }
  return examples;
}

// Expects text with plain LF, as ExamplesOfTheDocs returns it: "a\nb" becomes "a\r\nb", but text
// that already had CR LF would get a second CR.
std::string WithCrLf(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

// Lets two texts be compared without regard to how many line ends they finish with; differences
// inside the text still count.
std::string WithoutTrailingLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Changes the first occurrence only, so `from` must be long enough to hit the intended place. When
// `from` isn't found, the test is marked failed and the text comes back unchanged; without that, a
// page edit could turn a broken variant into the intact example unnoticed.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `text` with its line `line` (line end included) moved to just after the
// first `after`.
std::string WithLineMoved(const std::string& text, const std::string& line,
                          const std::string& after) {
  // The inner call takes the line out first, so `after` is looked up in the shortened text. For
  // the line to stay a line of its own, `after` has to end with a line end too.
  return Replaced(Replaced(text, line, ""), after, after + line);
}

// These values repeat what the hand-over page's examples contain; a change on either side needs
// the same change on the other. Only the arguments differ between those examples.
PatchSystem::WatchDogInfo HandOver(std::list<std::string> arguments) {
  PatchSystem::WatchDogInfo info;
  info.sWatchDogDir = "C:\\Games\\Example\\update_tmp";
  info.parentProcess.execPath = "C:\\Games\\Example\\launcher.exe";
  info.parentProcess.workDir = "C:\\Games\\Example";
  info.parentProcess.arguments = std::move(arguments);
  info.parentProcess.encodedOutput = true;
  return info;
}

// Entries keep the order of the list, and ExpectSame compares manifests by position, so the
// versions must be given in the order the page lists them.
Manifest MakeManifest(std::initializer_list<std::pair<const char*, int>> versions) {
  Manifest manifest;
  for (const auto& [component, version] : versions)
    manifest.entries.push_back({component, version});
  return manifest;
}

// `forDelete` is a set and so is iterated in sorted order whatever order the caller gives. An
// example that must equal the writer's text has to list its paths sorted as well, as
// "data\\old-level.dat" before "readme-1.txt".
PatchSystem::FinalizePatchData Record(std::set<std::string> forDelete, Manifest versions) {
  PatchSystem::FinalizePatchData record;
  // The examples use one directory for both fields, so a reader that mixed these two up would not
  // be noticed by ExpectSame.
  record.finalizeTo = record.targetDirName = "C:\\Games\\Example";
  record.forDelete = std::move(forDelete);
  record.versions = std::move(versions);
  return record;
}

void ExpectSame(const PatchSystem::WatchDogInfo& expected, const PatchSystem::WatchDogInfo& read) {
  EXPECT_EQ(expected.sWatchDogDir, read.sWatchDogDir);
  EXPECT_EQ(expected.parentProcess.execPath, read.parentProcess.execPath);
  EXPECT_EQ(expected.parentProcess.workDir, read.parentProcess.workDir);
  EXPECT_EQ(expected.parentProcess.arguments, read.parentProcess.arguments);
  EXPECT_EQ(expected.parentProcess.encodedOutput, read.parentProcess.encodedOutput);
}

// The two lists are walked in step, so the sizes must be equal before the loop starts. The ASSERT
// leaves this function only; the calling test goes on.
void ExpectSame(const Manifest& expected, const Manifest& read) {
  ASSERT_EQ(expected.entries.size(), read.entries.size());
  auto e = expected.entries.begin();
  for (auto r = read.entries.begin(); r != read.entries.end(); ++r, ++e) {
    EXPECT_EQ(e->component, r->component);
    EXPECT_EQ(e->version, r->version);
  }
}

void ExpectSame(const PatchSystem::FinalizePatchData& expected,
                const PatchSystem::FinalizePatchData& read) {
  EXPECT_EQ(expected.finalizeTo, read.finalizeTo);
  EXPECT_EQ(expected.targetDirName, read.targetDirName);
  EXPECT_EQ(expected.forDelete, read.forDelete);
  ExpectSame(expected.versions, read.versions);
}

// Goes through a real file, so the result has the line ends the platform gives it. The text is
// read into the return value before `dir` is destroyed and the file removed with it.
template <class T>
std::string WrittenBySaveObjectToFile(const T& object, const char* root) {
  TestSupport::TempDir dir;
  SaveObjectToFile(dir.path() / "written.xml", object, root);
  return TestSupport::ReadFile(dir.path() / "written.xml");
}

// What each example must read as, and whether it is the writer's own text.
struct Expected {
  // Chooses which one of the three values below is compared; the other two stay
  // default-constructed and are not looked at.
  enum Kind { kHandOver, kPatchRecord, kVersions } kind;
  PatchSystem::WatchDogInfo handOver;
  PatchSystem::FinalizePatchData record;
  Manifest versions;
  // When false, the example has to read as the record but is left out of the byte comparison with
  // the writer.
  bool writtenSo;
};

// The keys must equal the fence names in docs/ exactly. A new XML example there needs an entry
// here, or EveryExampleIsCheckedAndEveryCheckedExampleIsThere fails.
std::map<std::string, Expected> ExpectedExamples() {
  const auto args = std::list<std::string>{"--profile", "Player One & Co"};
  std::map<std::string, Expected> expected;
  expected["stdin-document example"] = {Expected::kHandOver, HandOver(args), {}, {}, true};
  // Same values as the entry above: a different text has to read as the same record, but only the
  // one above is what the writer produces.
  expected["stdin-document minimal"] = {Expected::kHandOver, HandOver(args), {}, {}, false};
  expected["stdin-document added-fields"] = {Expected::kHandOver, HandOver({}), {}, {}, false};
  expected["patch-record example"] = {
      Expected::kPatchRecord,
      {},
      Record({"data\\old-level.dat", "readme-1.txt"}, MakeManifest({{"client", 2}, {"data", 3}})),
      {},
      true};
  expected["patch-record nothing-to-delete"] = {
      Expected::kPatchRecord, {}, Record({}, Manifest()), {}, true};
  expected["versions example"] = {
      Expected::kVersions, {}, {}, MakeManifest({{"client", 2}, {"data", 3}, {"levels", 1}}), true};
  return expected;
}

// Compares the two sets of names in both directions. The read and write tests skip a name that is
// missing from docs/, so without this test a renamed or deleted example would quietly go
// unchecked.
TEST(DocsExamples, EveryExampleIsCheckedAndEveryCheckedExampleIsThere) {
  const auto examples = ExamplesOfTheDocs();
  const auto expected = ExpectedExamples();
  for (const auto& [key, text] : examples)
    EXPECT_EQ(1u, expected.count(key)) << "an example the test does not know: " << key;
  for (const auto& [key, value] : expected)
    EXPECT_EQ(1u, examples.count(key)) << "an example missing from docs/: " << key;
}

TEST(DocsExamples, ReadByTheWatchdogsReadersWithEitherLineEnd) {
  const auto examples = ExamplesOfTheDocs();
  for (const auto& [key, expected] : ExpectedExamples()) {
    const auto found = examples.find(key);
    // Not a failure here, since the test above already reports the missing name.
    if (found == examples.end()) continue;
    for (const bool crlf : {false, true}) {
      SCOPED_TRACE(key + (crlf ? " with CR LF" : " with LF"));
      // The line ends are converted in memory, so both forms are tested whatever the platform's
      // own convention is.
      const std::string text = crlf ? WithCrLf(found->second) : found->second;
      switch (expected.kind) {
        case Expected::kHandOver:
          ExpectSame(expected.handOver, ReadWatchDogInfo(text));
          break;
        case Expected::kPatchRecord: {
          // Read from its file, as the watchdog's finalize does.
          TestSupport::TempDir dir;
          const fs::path staging = dir.path() / "update_tmp";
          // Writer and reader both get the place from PatchRecordPath, so the test doesn't fix the
          // record's file name itself.
          TestSupport::WriteFile(LauncherKit::PatchRecordPath(staging), text);
          ExpectSame(expected.record, LoadObjectFromFile<PatchSystem::FinalizePatchData>(
                                          LauncherKit::PatchRecordPath(staging)));
          break;
        }
        case Expected::kVersions: {
          TestSupport::TempDir dir;
          TestSupport::WriteFile(dir.path() / "versions.xml", text);
          Manifest manifest;
          manifest.InitFromFile(dir.path() / "versions.xml");
          ExpectSame(expected.versions, manifest);
          break;
        }
      }
    }
  }
}

TEST(DocsExamples, TheWritersExamplesAreWhatItWrites) {
  const auto examples = ExamplesOfTheDocs();
  for (const auto& [key, expected] : ExpectedExamples()) {
    // Examples that only need to be readable are passed over, and so are missing ones, which would
    // make at() throw further down.
    if (!expected.writtenSo || examples.count(key) == 0) continue;
    SCOPED_TRACE(key);
    std::string written;
    switch (expected.kind) {
      case Expected::kHandOver:
        // The hand-over text comes from the launcher kit, whereas the two file formats below are
        // produced by saving the object to a file.
        written = LauncherKit::WatchDogInfoDocument(expected.handOver);
        break;
      case Expected::kPatchRecord:
        written = WrittenBySaveObjectToFile(expected.record, PatchSystem::kPatchRecordRoot);
        break;
      case Expected::kVersions:
        written = WrittenBySaveObjectToFile(expected.versions, "manifest");
        break;
    }
    // The files have CR LF where the platform's text mode writes it.
    std::string lf;
    for (char c : written)
      if (c != '\r') lf += c;
    EXPECT_EQ(WithoutTrailingLineEnds(examples.at(key)), WithoutTrailingLineEnds(lf));
  }
}

// What the pages say the reader accepts and rejects, on the hand-over example.
TEST(DocsExamples, TheReaderRulesThePagesState) {
  const auto examples = ExamplesOfTheDocs();
  // Stops the test with a clear message; at() on the next line would otherwise throw for a missing
  // example.
  ASSERT_EQ(1u, examples.count("stdin-document example"));
  const std::string base = examples.at("stdin-document example");
  // This is the last item of the list, in its escaped form. Rows that try out a value replace it,
  // because the check looks at the last argument; rows that leave it alone read back "Player One &
  // Co".
  const std::string args = "<item>Player One &amp; Co</item>";
  // One variant of the example and its expected outcome. `error` is the beginning of the message,
  // and `argument` matters only when `error` is empty.
  struct Row {
    const char* rule;
    std::string text;
    const char* error;  // empty: reads; then the last argument is `argument`
    const char* argument;
  };
  // Each text is derived from the intact example, so a row shows the effect of its own change.
  // Replaced runs while the table is being built, so a pattern that isn't found is reported
  // without the row's name. Two results worth tracing: with the count lowered from 2 to 1 the last
  // argument is "--profile", and of the reference &#x20AC; only the low byte 0xAC remains, after
  // 0x41 and 0x42 for "AB".
  const Row rows[] = {
      {"byte order mark", "\xEF\xBB\xBF" + base, "unrecognized XML syntax", ""},
      {"no document type declaration", Replaced(base, "<!DOCTYPE boost_serialization>\n", ""),
       "unrecognized XML syntax", ""},
      {"no XML declaration", base.substr(base.find('\n') + 1), "unrecognized XML syntax", ""},
      {"without standalone", Replaced(base, " standalone=\"yes\"", ""), "", "Player One & Co"},
      {"wrapper attributes swapped",
       Replaced(base, "signature=\"serialization::archive\" version=\"9\"",
                "version=\"9\" signature=\"serialization::archive\""),
       "", "Player One & Co"},
      {"wrapper attribute in single quotes",
       Replaced(base, "signature=\"serialization::archive\"", "signature='serialization::archive'"),
       "unrecognized XML syntax", ""},
      {"another signature", Replaced(base, "serialization::archive", "serialization::other"),
       "invalid signature", ""},
      {"wrapper end tag missing", Replaced(base, "</boost_serialization>\n", ""), "",
       "Player One & Co"},
      {"a comment between elements", Replaced(base, "\t\t<workDir>", "<!-- x --><workDir>"),
       "input stream error", ""},
      {"mixed line ends", Replaced(WithCrLf(base), "</execPath>\r\n", "</execPath>\n"), "",
       "Player One & Co"},
      {"an unknown element before a field", Replaced(base, "\t\t<workDir>", "<x/><workDir>"),
       "input stream error", ""},
      {"tracking level 1", Replaced(base, "version=\"1\"", "version=\"1\" tracking_level=\"1\""),
       "unrecognized XML syntax", ""},
      {"attributes in another order",
       Replaced(base, "class_id=\"1\" tracking_level=\"0\" version=\"1\"",
                "version=\"1\" tracking_level=\"0\" class_id=\"9\""),
       "", "Player One & Co"},
      {"version 1 without encodedOutput",
       Replaced(base, "\t\t<encodedOutput>1</encodedOutput>\n", ""), "input stream error", ""},
      {"no item_version with wrapper version 9",
       Replaced(base, "\t\t\t<item_version>0</item_version>\n", ""), "input stream error", ""},
      {"count larger than the items", Replaced(base, "<count>2<", "<count>3<"),
       "input stream error", ""},
      {"count smaller than the items: the rest skipped", Replaced(base, "<count>2<", "<count>1<"),
       "", "--profile"},
      {"blanks kept in a value", Replaced(base, args, "<item> a </item>"), "", " a "},
      {"line break kept in a value, read as LF", Replaced(base, args, "<item>a\r\nb</item>"), "",
       "a\nb"},
      {"a CR the value holds is a reference", Replaced(base, args, "<item>a&#13;\nb</item>"), "",
       "a\r\nb"},
      {"bare > and quotes", Replaced(base, args, "<item>a > \"b\" 'c'</item>"), "",
       "a > \"b\" 'c'"},
      {"five entities", Replaced(base, args, "<item>&lt;&gt;&amp;&quot;&apos;</item>"), "",
       "<>&\"'"},
      {"bare ampersand", Replaced(base, args, "<item>a & b</item>"), "unrecognized XML syntax", ""},
      {"another named entity", Replaced(base, args, "<item>a&nbsp;b</item>"),
       "unrecognized XML syntax", ""},
      {"numeric references: one byte each",
       Replaced(base, args, "<item>&#65;&#x42;&#x20AC;</item>"), "", "AB\xAC"},
      {"UTF-8 as it is", Replaced(base, args, "<item>\xE2\x82\xAC</item>"), "", "\xE2\x82\xAC"},
      {"empty value", Replaced(base, args, "<item></item>"), "", ""},
      {"self-closing value", Replaced(base, args, "<item/>"), "input stream error", ""},
      {"number with blanks", Replaced(base, "<count>2<", "<count> 2 <"), "", "Player One & Co"},
      {"encodedOutput neither 0 nor 1", Replaced(base, "<encodedOutput>1<", "<encodedOutput>2<"),
       "input stream error", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    // Stays empty when the document is read. Only archive exceptions are turned into text; another
    // type leaves the loop and fails the test.
    std::string error;
    PatchSystem::WatchDogInfo info;
    try {
      info = ReadWatchDogInfo(row.text);
    } catch (const boost::archive::archive_exception& e) {
      error = e.what();
    }
    if (*row.error == '\0') {
      // Comparing with the empty string makes an unexpected failure show the reader's message.
      EXPECT_EQ("", error);
      // back() on an empty list is undefined, so the test ends here instead, and later rows are
      // not run.
      ASSERT_FALSE(info.parentProcess.arguments.empty());
      EXPECT_EQ(row.argument, info.parentProcess.arguments.back());
    } else {
      // Compares the beginning only, so detail after the expected words doesn't matter. A document
      // that was read although it should be rejected leaves `error` empty, which has no such
      // beginning, so it fails here too.
      EXPECT_EQ(0u, error.rfind(row.error, 0)) << error;
    }
  }
}

// The "Common mistakes" table of the hand-over page, and the versions rule
// of the patch record page.
TEST(DocsExamples, TheMistakesThePagesList) {
  const auto examples = ExamplesOfTheDocs();
  ASSERT_EQ(1u, examples.count("stdin-document example"));
  const std::string base = examples.at("stdin-document example");
  const std::string swapped = WithLineMoved(
      base, "\t\t<execPath>C:\\Games\\Example\\launcher.exe</execPath>\n", "</workDir>\n");
  // A try block rather than EXPECT_THROW, because the message itself is part of what the page
  // states.
  try {
    ReadWatchDogInfo(swapped);
    ADD_FAILURE() << "fields in another order were read";
  } catch (const boost::archive::archive_exception& e) {
    EXPECT_STREQ("XML start/end tag mismatch - execPath", e.what());
  }

  // A record element without attributes takes the version of the last one
  // that had them: here the root's 1, so encodedOutput is read.
  const std::string stale = Replaced(
      Replaced(Replaced(base, "<parentProcess class_id=\"1\" tracking_level=\"0\" version=\"1\">",
                        "<parentProcess>"),
               "<ob class_id=\"0\" tracking_level=\"0\" version=\"0\">",
               "<ob class_id=\"0\" tracking_level=\"0\" version=\"1\">"),
      "<encodedOutput>1<", "<encodedOutput>0<");
  // The text says 0 on purpose: false can then only come from the element having been read, while
  // true, as expected below, shows that it was passed over.
  EXPECT_FALSE(ReadWatchDogInfo(stale).parentProcess.encodedOutput);
  // With the root's 0 it is not, and the element is skipped as trailing.
  EXPECT_TRUE(ReadWatchDogInfo(Replaced(stale, "version=\"1\">", "version=\"0\">"))
                  .parentProcess.encodedOutput);

  ASSERT_EQ(1u, examples.count("patch-record example"));
  const std::string record = examples.at("patch-record example");
  // A record whose fields come in declaration order instead of stream order.
  std::istringstream in(
      WithLineMoved(record, "\t<finalizeTo>C:\\Games\\Example</finalizeTo>\n", "</targetDir>\n"));
  // Unlike the hand-over case above, only the exception type is checked here, not its message.
  EXPECT_THROW(LoadObjectFromStream<PatchSystem::FinalizePatchData>(in),
               boost::archive::archive_exception);
}

// The Critical line the reason codes page shows for a misspelled end tag in
// the hand-over page's example: what the run's reader says, and the
// archive's error after it.
TEST(DocsExamples, TheCriticalLineOfABrokenDocument) {
  const auto documents = ExamplesOfTheDocs();
  ASSERT_EQ(1u, documents.count("stdin-document example"));
  // The expected log line is itself a block on a page, marked "text" instead of "xml", so changing
  // the wording of either message means updating the page.
  const auto lines = ExamplesOfTheDocs("text");
  ASSERT_EQ(1u, lines.count("c-line of a misspelled end tag"));
  try {
    ReadHandOverDocument(
        Replaced(documents.at("stdin-document example"), "</workDir>", "</workdir>"));
    ADD_FAILURE() << "read";
  } catch (const SerializationError& error) {
    // The reader's error carries the archive's one as attached information. The lookup gives null
    // when nothing is attached, hence the ASSERT before it is dereferenced.
    const boost::exception_ptr* cause =
        boost::get_error_info<boost::errinfo_nested_exception>(error);
    ASSERT_NE(nullptr, cause);
    try {
      // Rethrowing is how the stored exception gets its type back, so that what() can be called on
      // it.
      boost::rethrow_exception(*cause);
    } catch (const boost::archive::archive_exception& archive) {
      // The line is put together as "C: ", the outer message, ": ", the inner message and a line
      // end; the last is needed because block bodies end with one.
      EXPECT_EQ(lines.at("c-line of a misspelled end tag"),
                std::string("C: ") + error.what() + ": " + archive.what() + "\n");
    }
  }
}

// The result file's examples, read with the launcher kit's reader as a
// launcher finds them beside its staging directory, with LF and CR LF line
// ends; each is exactly what the watchdog writes for its values.
TEST(DocsExamples, ResultFilesReadWithTheKit) {
  const auto examples = ExamplesOfTheDocs("text");
  const std::map<std::string, RunResult::Outcome> expected = {
      {"result refused", RunResult::Outcome::Refused},
      {"result applied", RunResult::Outcome::Applied},
  };
  for (const auto& [key, outcome] : expected) {
    SCOPED_TRACE(key);
    ASSERT_EQ(1u, examples.count(key));
    const std::string text = examples.at(key);
    // Both forms must give the same values.
    for (const std::string& form : {text, WithCrLf(text)}) {
      TestSupport::TempDir dir;
      const fs::path staging = dir.path() / "update_tmp";
      TestSupport::WriteFile(RunResult::ResultFilePath(staging), form);
      const LauncherKit::UpdateStatus status = LauncherKit::QueryUpdateStatus(staging);
      // `lastResult` is optional, so it must be known to be set before the lines below dereference
      // it.
      ASSERT_TRUE(status.lastResult);
      EXPECT_EQ(outcome, status.lastResult->outcome);
      // This is the path written in the file, not the temporary directory the file lies beside, so
      // it shows that the value comes from the content.
      EXPECT_EQ("C:\\Games\\Example\\update_tmp", status.lastResult->stagingDir);
      EXPECT_EQ("1.0.0", status.lastResult->version);
      // Compared with the LF text for both forms: what was read from CR LF is written back with
      // LF.
      EXPECT_EQ(text, RunResult::Format(*status.lastResult));
    }
  }
  // The loop above has asserted that both names exist, so at() can't throw here. These checks
  // cover the fields in which the two examples differ.
  const RunResult::Result refused = *RunResult::Parse(examples.at("result refused"));
  EXPECT_EQ(RunResult::Restart::Yes, refused.restart);
  EXPECT_EQ(1, refused.failuresInARow);
  const RunResult::Result applied = *RunResult::Parse(examples.at("result applied"));
  EXPECT_EQ(2, applied.attempt);
  EXPECT_EQ("", applied.reason);

  ASSERT_EQ(1u, examples.count("status last-attempt-failed"));
  const std::string status = examples.at("status last-attempt-failed");
  // rfind with position 0 is a prefix test: the state and the result file's path must be the first
  // two lines, in this order.
  EXPECT_EQ(0u, status.rfind("state=last-attempt-failed\nresult-file=C:\\Games\\Example\\"
                             "update_tmp.watchdog-result\n",
                             0));
  // The whole status text is parsed, including the two leading lines, so the result parser has to
  // cope with keys that aren't part of a result.
  const std::optional<RunResult::Result> last = RunResult::Parse(status);
  ASSERT_TRUE(last);
  EXPECT_EQ(RunResult::Outcome::FailedBeforeUpdate, last->outcome);
  EXPECT_EQ("Another running application instance was detected", last->reason);
}

TEST(DocsExamples, TheSignedManifestReadsWritesBackAndVerifies) {
  const std::map<std::string, std::string> examples = ExamplesOfTheDocs("text");
  // No ASSERT comes first here; if the block is missing, at() throws and the test fails with that
  // exception.
  const std::string manifest = examples.at("manifest example");
  for (const std::string& text : {manifest, WithCrLf(manifest)}) {
    // Both forms must come back as the page's exact LF text, so neither the order of the fields
    // nor their layout may change on the way.
    EXPECT_EQ(Verify::FormatManifest(Verify::ParseManifest(text, "docs")), manifest);
  }
  const std::vector<Verify::PublicKey> keys =
      Verify::ParsePublicKeys(examples.at("public-key example"), "docs");
  ASSERT_EQ(keys.size(), 1u);
  // The signature covers the manifest's exact bytes, final line end included. Editing the manifest
  // on the page, even by a blank, therefore calls for a new signature there, and it must belong to
  // the one key shown.
  EXPECT_NO_THROW(Verify::VerifySignature(
      manifest, Verify::ParseSignature(examples.at("signature example")), keys));
}

}  // namespace
