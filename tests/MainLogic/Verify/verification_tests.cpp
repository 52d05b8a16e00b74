// The check of a staged update against its signed manifest, made by the
// finalize before its first change: every kind of tampering is refused with
// nothing touched, and names the file that differs.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Verify/UpdateManifest.h"
#include "MainLogic/Verify/UpdateVerification.h"
#include "support/Files.h"
#include "support/SignedUpdate.h"
#include "support/TempDir.h"
#include "support/TreeSnapshot.h"

namespace fs = boost::filesystem;
using TestSupport::WriteFile;

namespace {

// The first error information of type Info in the chain of nested errors of
// `error`.
template <class Info>
std::optional<typename Info::value_type> FindInChain(boost::exception_ptr error) {
  while (error) {
    try {
      boost::rethrow_exception(error);
    } catch (const boost::exception& e) {
      if (const auto* value = boost::get_error_info<Info>(e)) return *value;
      const boost::exception_ptr* nested =
          boost::get_error_info<boost::errinfo_nested_exception>(e);
      error = nested ? *nested : boost::exception_ptr();
    } catch (...) {
      break;
    }
  }
  return std::nullopt;
}

class VerifiedUpdate {
 public:
  VerifiedUpdate(const fs::path& root, const TestSupport::Signatures& signatures)
      : root_(root), signatures_(signatures) {
    WriteFile(install() / "data" / "a.txt", "old a");
    WriteFile(install() / "obsolete.txt", "old");
    WriteFile(install() / "keep.txt", "keep");
    TestSupport::WriteSignedUpdateTree(staging());
    record.targetDirName = record.finalizeTo = install().string();
    record.forDelete = {"obsolete.txt"};
    record.versions.entries.push_back({"client", 2});
    WriteFile(documents().manifest, TestSupport::kSignedManifest);
    WriteFile(documents().signature, signatures.publisher);
  }

  fs::path install() const { return root_ / "install"; }
  fs::path staging() const { return root_ / "update_tmp"; }
  Verify::UpdateDocuments documents() const { return Verify::StagedDocuments(staging()); }
  const TestSupport::Signatures& signatures() const { return signatures_; }

  // Runs the finalize with `keys`; the error it threw, if any.
  void SaveRecord() const {
    SaveObjectToFile(PatchSystem::PatchRecordPath(staging()), record,
                     PatchSystem::kPatchRecordRoot);
  }

  // Runs the finalize with `keys` on the record on disk; the error it
  // threw, if any.
  boost::exception_ptr Finalize(const std::vector<Verify::PublicKey>& keys,
                                Verify::Assurance* assurance) {
    PatchSystem::FinalizeOptions options;
    options.trustedKeys = keys;
    options.assurance = assurance;
    try {
      PatchSystem::FinalizePatchData::Finalize(staging(), options);
    } catch (...) {
      return boost::current_exception();
    }
    return boost::exception_ptr();
  }

  PatchSystem::FinalizePatchData record;

 private:
  fs::path root_;
  TestSupport::Signatures signatures_;
};

void ExpectEveryTamperingRefusedUntouched(const TestSupport::Signatures& signatures) {
  const std::vector<Verify::PublicKey> keys =
      Verify::ParsePublicKeys(signatures.publisherKey, "trusted-keys");
  for (const TestSupport::Tampering& row : TestSupport::TamperingTable()) {
    SCOPED_TRACE(row.name);
    TestSupport::TempDir dir;
    VerifiedUpdate update(dir.path(), signatures);
    update.SaveRecord();
    row.change(update.staging(), signatures);
    const auto installed = TestSupport::SnapshotTree(update.install());
    const auto staged = TestSupport::SnapshotTree(update.staging());
    const boost::exception_ptr error = update.Finalize(keys, nullptr);
    ASSERT_TRUE(error) << "applied";
    try {
      boost::rethrow_exception(error);
    } catch (const PatchSystem::FinalizeError& refusal) {
      EXPECT_EQ(PatchSystem::OutcomeOf(refusal), PatchSystem::FinalizeOutcome::RefusedUntouched);
      EXPECT_NE(boost::diagnostic_information(refusal).find(row.reason), std::string::npos)
          << boost::diagnostic_information(refusal);
    }
    EXPECT_EQ(FindInChain<ReasonCodeInfo>(error), ReasonCode::InvalidUpdate);
    // One spelling for both: the rows join names with "/", which Windows
    // paths show as "\\".
    fs::path subject = row.subject(update.staging());
    EXPECT_EQ(fs::path(FindInChain<SubjectPathInfo>(error).value_or("")).make_preferred().string(),
              subject.make_preferred().string());
    EXPECT_TRUE(TestSupport::SnapshotTree(update.install()) == installed);
    EXPECT_TRUE(TestSupport::SnapshotTree(update.staging()) == staged);
  }
}

void ExpectSignedUpdatesApplied(const TestSupport::Signatures& signatures) {
  const std::vector<Verify::PublicKey> keys =
      Verify::ParsePublicKeys(signatures.publisherKey, "trusted-keys");
  for (const std::string& signature : {signatures.publisher, signatures.publisherLegacy}) {
    TestSupport::TempDir dir;
    VerifiedUpdate update(dir.path(), signatures);
    WriteFile(update.documents().signature, signature);
    update.SaveRecord();
    Verify::Assurance assurance = Verify::Assurance::Unchecked;
    EXPECT_FALSE(update.Finalize(keys, &assurance));
    EXPECT_EQ(assurance, Verify::Assurance::Signed);
    EXPECT_EQ(TestSupport::ReadFile(update.install() / "data" / "a.txt"), "new a");
    EXPECT_EQ(TestSupport::ReadFile(update.install() / "new folder" / "b.txt"), "new b");
    EXPECT_FALSE(fs::exists(update.install() / "obsolete.txt"));
  }
}

TEST(UpdateVerification, EveryTamperingOfASignedUpdateIsRefusedUntouched) {
  ExpectEveryTamperingRefusedUntouched(TestSupport::RecordedSignatures());
  ExpectSignedUpdatesApplied(TestSupport::RecordedSignatures());
}

TEST(UpdateVerification, TheSameHoldsForSignaturesTheInstalledToolMakesNow) {
  if (!TestSupport::MinisignInstalled()) GTEST_SKIP() << "minisign is not installed here";
  TestSupport::TempDir keys;
  const TestSupport::Signatures made = TestSupport::SignaturesOfTheTool(keys.path());
  ExpectEveryTamperingRefusedUntouched(made);
  ExpectSignedUpdatesApplied(made);
}

TEST(UpdateVerification, WithoutAKeyAManifestIsStillCheckedForIntegrity) {
  struct Row {
    const char* name;
    std::function<void(VerifiedUpdate&)> change;
    bool applied;
    Verify::Assurance assurance;
  };
  const Row rows[] = {
      {"unchanged", [](VerifiedUpdate&) {}, true, Verify::Assurance::IntegrityOnly},
      {"a byte changed",
       [](VerifiedUpdate& u) { WriteFile(u.staging() / "data" / "a.txt", "new A"); }, false,
       Verify::Assurance::IntegrityOnly},
      {"the signature of another key, which nobody checks",
       [](VerifiedUpdate& u) { WriteFile(u.documents().signature, u.signatures().other); }, true,
       Verify::Assurance::IntegrityOnly},
      {"no manifest", [](VerifiedUpdate& u) { fs::remove(u.documents().manifest); }, true,
       Verify::Assurance::Unchecked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::TempDir dir;
    VerifiedUpdate update(dir.path(), TestSupport::RecordedSignatures());
    row.change(update);
    update.SaveRecord();
    Verify::Assurance assurance = Verify::Assurance::Signed;
    const boost::exception_ptr error = update.Finalize({}, &assurance);
    EXPECT_EQ(!error, row.applied);
    if (row.applied) {
      EXPECT_EQ(assurance, row.assurance);
    }
    EXPECT_EQ(TestSupport::ReadFile(update.install() / "data" / "a.txt"),
              row.applied ? "new a" : "old a");
  }
}

TEST(UpdateVerification, AStagedLinkIsJudgedAsTheLinkItIs) {
  if (!TestSupport::SymlinksAvailable()) GTEST_SKIP() << TestSupport::kNoSymlinks;
  // A link in place of a listed file, pointing to a file of the very same
  // content, is still not the file that was published.
  TestSupport::TempDir dir;
  VerifiedUpdate update(dir.path(), TestSupport::RecordedSignatures());
  WriteFile(dir.path() / "same.txt", "new a");
  fs::remove(update.staging() / "data" / "a.txt");
  fs::create_symlink(dir.path() / "same.txt", update.staging() / "data" / "a.txt");
  update.SaveRecord();
  const boost::exception_ptr error =
      update.Finalize(Verify::ParsePublicKeys(TestSupport::kPublisherKey, "trusted-keys"), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(FindInChain<SubjectPathInfo>(error), (update.staging() / "data" / "a.txt").string());
  EXPECT_EQ(TestSupport::ReadFile(update.install() / "data" / "a.txt"), "old a");
}

// Many files, read on helper threads, and names whose byte order puts a
// folder's entries apart from the folder: whatever differs first in the
// manifest's order is what the refusal names, whichever file a thread read
// first.
TEST(UpdateVerification, TheFirstDifferenceInTheManifestsOrderIsNamed) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& staging)> change;
    std::string subject;  // relative to the staging directory
    std::string reason;
    // A change of the manifest; what it makes fail is named by the
    // manifest's path.
    std::function<void(std::string& manifest)> editManifest = nullptr;
  };
  const Row rows[] = {
      {"unchanged", [](const fs::path&) {}, "", ""},
      {"a manifest whose last entry lists a file twice, and a byte changed",
       [](const fs::path& s) { WriteFile(s / "a.txt", "b"); }, "", "twice",
       [](std::string& manifest) {
         manifest += manifest.substr(manifest.rfind('\n', manifest.size() - 2) + 1);
       }},
      {"a byte changed early and a file added late",
       [](const fs::path& s) {
         WriteFile(s / "a.txt", "b");
         WriteFile(s / "z" / "added.txt", "added");
       },
       "a.txt", "the content of"},
      {"a file added early and a byte changed late",
       [](const fs::path& s) {
         WriteFile(s / "a-added.txt", "added");
         WriteFile(s / "z" / "f399.txt", "abc");
       },
       "a-added.txt", "is not in the manifest"},
      {"a file below a folder, which sorts after a file beside it",
       [](const fs::path& s) {
         WriteFile(s / "a" / "x.txt", "y");
         WriteFile(s / "a.txt", "b");
       },
       "a.txt", "the content of"},
      {"two files changed in different batches",
       [](const fs::path& s) {
         WriteFile(s / "z" / "f100.txt", "abc");
         WriteFile(s / "z" / "f350.txt", "xyz");
       },
       "z/f100.txt", "the content of"},
      {"a file truncated early and one missing late",
       [](const fs::path& s) {
         WriteFile(s / "a" / "x.txt", "");
         fs::remove(s / "z" / "f399.txt");
       },
       "a/x.txt", "bytes, and the manifest says"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::TempDir dir;
    const fs::path staging = dir.path() / "staging";
    WriteFile(staging / "a.txt", "a");
    WriteFile(staging / "a" / "x.txt", "x");
    for (int i = 0; i < 400; ++i) {
      WriteFile(staging / "z" / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    }
    const fs::path manifest = dir.path() / "manifest";
    std::string manifestText = Verify::FormatManifest(Verify::ManifestOfTree(staging, {}, {}));
    if (row.editManifest) row.editManifest(manifestText);
    WriteFile(manifest, manifestText);
    row.change(staging);
    const PatchSystem::FinalizePatchData record;
    // In order, and begun ahead on a thread of its own while the caller
    // goes on: both must tell the same.
    const std::function<Verify::Assurance()> ways[] = {
        [&] {
          return Verify::VerifyStagedUpdate(staging, record, {}, {manifest, fs::path()});
        },
        [&] {
          return Verify::UpdateCheck(staging, record, {}, {manifest, fs::path()}).Finish();
        },
    };
    for (const auto& check : ways) {
      try {
        EXPECT_EQ(check(), Verify::Assurance::IntegrityOnly);
        EXPECT_TRUE(row.subject.empty() && !row.editManifest) << "passed";
      } catch (const PatchSystem::FinalizeError& refusal) {
        const std::string* subject = boost::get_error_info<SubjectPathInfo>(refusal);
        ASSERT_NE(subject, nullptr);
        fs::path named = row.editManifest ? manifest : Verify::StagedPath(staging, row.subject);
        EXPECT_EQ(fs::path(*subject).make_preferred().string(), named.make_preferred().string());
        EXPECT_NE(std::string(refusal.what()).find(row.reason), std::string::npos)
            << refusal.what();
      }
    }
  }
}

// A check begun ahead and left unfinished (the pre-flight refused first)
// stops its thread and waits for it: nothing runs on after it, nothing is
// reported, and a check begun afterwards on the same tree is unaffected.
TEST(UpdateVerification, ACheckLeftUnfinishedStopsItsThread) {
  TestSupport::TempDir dir;
  const fs::path staging = dir.path() / "staging";
  for (int i = 0; i < 2000; ++i) {
    WriteFile(staging / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)), "x");
  }
  const fs::path manifest = dir.path() / "manifest";
  WriteFile(manifest, Verify::FormatManifest(Verify::ManifestOfTree(staging, {}, {})));
  const PatchSystem::FinalizePatchData record;
  for (int round = 0; round < 5; ++round) {
    Verify::UpdateCheck unfinished(staging, record, {}, {manifest, fs::path()});
  }
  EXPECT_EQ(Verify::UpdateCheck(staging, record, {}, {manifest, fs::path()}).Finish(),
            Verify::Assurance::IntegrityOnly);
}

// The check reads the staged files while the rest of the pre-flight runs,
// but is reported as if it ran last: an update that the pre-flight refuses
// is refused for that, also when a staged file differs too.
TEST(UpdateVerification, WhatThePreflightRefusesIsNamedBeforeWhatTheCheckFinds) {
  TestSupport::TempDir dir;
  VerifiedUpdate update(dir.path(), TestSupport::RecordedSignatures());
  update.record.forDelete.insert("../outside.txt");
  update.SaveRecord();
  WriteFile(update.staging() / "data" / "a.txt", "NEW A");
  const auto installed = TestSupport::SnapshotTree(update.install());
  const boost::exception_ptr error = update.Finalize(
      Verify::ParsePublicKeys(TestSupport::RecordedSignatures().publisherKey, "trusted-keys"),
      nullptr);
  ASSERT_TRUE(error) << "applied";
  EXPECT_EQ(FindInChain<SubjectPathInfo>(error), "../outside.txt");
  EXPECT_EQ(FindInChain<ReasonCodeInfo>(error), ReasonCode::InvalidUpdate);
  EXPECT_TRUE(TestSupport::SnapshotTree(update.install()) == installed);
}

// Stages `files` in `staging` with a record for `finalizeTo` and the
// manifest a stage writes.
void StageWithManifest(const fs::path& staging, const fs::path& install, const fs::path& finalizeTo,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files) WriteFile(staging / name, content);
  PatchSystem::FinalizePatchData record;
  record.targetDirName = install.string();
  record.finalizeTo = finalizeTo.string();
  record.versions.entries.push_back({"client", static_cast<int>(files.size())});
  fs::create_directories(PatchSystem::PatchRecordPath(staging).parent_path());
  WriteFile(Verify::StagedDocuments(staging).manifest,
            Verify::FormatManifest(
                Verify::ManifestOfTree(staging, record.forDelete, record.versions.entries)));
  SaveObjectToFile(PatchSystem::PatchRecordPath(staging), record, PatchSystem::kPatchRecordRoot);
}

TEST(UpdateVerification, AnUpdateAppliedToAnotherStagedOneLeavesItAManifestOfBoth) {
  TestSupport::TempDir dir;
  const fs::path install = dir.path() / "install";
  fs::create_directories(install);
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  StageWithManifest(first, install, install, {{"a.txt", "a1"}, {"b.txt", "b1"}});
  WriteFile(Verify::StagedDocuments(first).signature, TestSupport::kPublisherSignature);
  StageWithManifest(second, install, first, {{"b.txt", "b2"}, {"c/d.txt", "d2"}});
  PatchSystem::FinalizePatchData::Finalize(second);
  EXPECT_FALSE(fs::exists(Verify::StagedDocuments(first).signature));
  Verify::Assurance assurance = Verify::Assurance::Unchecked;
  PatchSystem::FinalizeOptions options;
  options.assurance = &assurance;
  PatchSystem::FinalizePatchData::Finalize(first, options);
  EXPECT_EQ(assurance, Verify::Assurance::IntegrityOnly);
  EXPECT_EQ(TestSupport::ReadFile(install / "a.txt"), "a1");
  EXPECT_EQ(TestSupport::ReadFile(install / "b.txt"), "b2");
  EXPECT_EQ(TestSupport::ReadFile(install / "c" / "d.txt"), "d2");
}

}  // namespace
