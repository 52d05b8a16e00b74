#include "MainLogic/Verify/UpdateVerification.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "MainLogic/Base/FileStreams.h"
#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Patcher/FinalizeOutcome.h"
#include "MainLogic/Patcher/StagingState.h"
#include "MainLogic/Platform/LastError.h"
#include "MainLogic/Verify/StagedFileChecks.h"
#include "MainLogic/Verify/StagedFileReader.h"
#include "MainLogic/Verify/StagedTreeWalk.h"
#include "MainLogic/Verify/UpdateManifest.h"

namespace fs = boost::filesystem;
using LogSystem::MakeFormat;

namespace Verify {

namespace {

[[noreturn]] void Refuse(const boost::format& reason, const fs::path& subject) {
  BOOST_THROW_EXCEPTION(
      PatchSystem::FinalizeError(MakeFormat("The update is not the one that was published: %s") %
                                 reason.str())
      << PatchSystem::FinalizeOutcomeInfo(PatchSystem::FinalizeOutcome::RefusedUntouched)
      << ReasonCodeInfo(ReasonCode::InvalidUpdate) << SubjectPathInfo(subject.string()));
}

// The bytes of `file` exactly as they are (a signature covers them all);
// nothing when there is no such file.
std::optional<std::string> ReadExactly(const fs::path& file) {
  if (file.empty()) return std::nullopt;
  boost::system::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return std::nullopt;
  // The system's reason goes with the error: a disk that fails here is the
  // machine's fault, not the update's, and the result says which.
  const auto fail = [&file](const char* what) {
    const boost::system::error_code error = LastSystemError();
    BOOST_THROW_EXCEPTION(PatchSystem::FileReadError(MakeFormat("%s can't be %s: %s") % file %
                                                     what % LogSystem::ErrorCodeText(error))
                          << SystemErrorInfo(error) << SubjectPathInfo(file.string()));
  };
  Platform::ClearLastError();
  std::ifstream stream = FileStreams::OpenForReading(file, std::ios::in | std::ios::binary);
  if (!stream.is_open()) fail("opened");
  // Read into a text of the file's size: a text grown while it is read
  // would hold the old and the new copy at once, three times the manifest
  // of a large update.
  std::string text;
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  stream.seekg(0, std::ios::beg);
  if (size > 0 && stream.good()) {
    text.resize(static_cast<std::size_t>(size));
    stream.read(&text[0], size);
    text.resize(static_cast<std::size_t>(stream.gcount()));
  }
  // What the file gained since its size was asked for belongs to it too.
  if (stream.good()) {
    text.append(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }
  if (!stream.good() && !stream.eof()) fail("read");
  return text;
}

const char* KindName(ManifestEntry::Kind kind) {
  switch (kind) {
    case ManifestEntry::Kind::Directory:
      return "a folder";
    case ManifestEntry::Kind::File:
      return "a file";
    case ManifestEntry::Kind::Link:
      return "a link";
  }
  return "";
}

void CompareRecord(const ManifestIndex& manifest, const PatchSystem::FinalizePatchData& record,
                   const fs::path& recordPath) {
  // The first name, in byte order, that one of them has and the other lacks.
  std::vector<std::string> differing;
  std::set_symmetric_difference(record.forDelete.begin(), record.forDelete.end(),
                                manifest.Deletes().begin(), manifest.Deletes().end(),
                                std::back_inserter(differing));
  if (!differing.empty()) {
    const bool added = record.forDelete.count(differing.front()) != 0;
    Refuse(MakeFormat(added ? "the patch record %s deletes \"%s\", which the manifest does not"
                            : "the patch record %s does not delete \"%s\", which the manifest "
                              "does") %
               recordPath % differing.front(),
           recordPath);
  }
  std::vector<PatchSystem::LocalVersionManifestEntry> components(record.versions.entries.begin(),
                                                                 record.versions.entries.end());
  const auto byName = [](const auto& a, const auto& b) {
    return a.component < b.component || (a.component == b.component && a.version < b.version);
  };
  std::sort(components.begin(), components.end(), byName);
  const auto& listed = manifest.Components();
  for (std::size_t i = 0; i < std::max(components.size(), listed.size()); ++i) {
    const auto* ours = i < components.size() ? &components[i] : nullptr;
    const auto* theirs = i < listed.size() ? &listed[i] : nullptr;
    if (ours != nullptr && theirs != nullptr && ours->component == theirs->component &&
        ours->version == theirs->version) {
      continue;
    }
    const auto& named = ours != nullptr ? *ours : *theirs;
    Refuse(MakeFormat("the component versions of the patch record %s differ from the manifest's "
                      "at \"%s\"") %
               recordPath % named.component,
           recordPath);
  }
}

// Compares the staged file of `job` with the manifest's entry at its place.
void CheckFile(const fs::path& stagedDir, const ManifestIndex& manifest, Depth depth,
               StagedFileReader& reader, const StagedFileJob& job) {
  // The entry is read again here, on the thread that checks the file: a
  // queued check holds no copy of it.
  ManifestEntry want;
  manifest.ReadEntry(job.place, &want);
  const auto path = [&] { return StagedPath(stagedDir, want.path); };
  const StagedFileReader::Result& content =
      reader.ReadIn(*job.folder, job.name.c_str(), path, &want.size, depth == Depth::Contents);
  if (!content.isFile) {
    Refuse(MakeFormat("%s is no longer a file") % path(), path());
  }
  if (content.size != want.size) {
    Refuse(
        MakeFormat("%s has %s bytes, and the manifest says %s") % path() % content.size % want.size,
        path());
  }
  if (depth == Depth::Contents &&
      want.sha256.compare(0, std::string::npos, content.sha256, sizeof(content.sha256)) != 0) {
    Refuse(MakeFormat("the content of %s differs (SHA-256 %s, the manifest says %s)") % path() %
               std::string(content.sha256, sizeof(content.sha256)) % want.sha256,
           path());
  }
}

// What ends a comparison that was stopped from outside.
struct Stopped {};

// Goes through the staged tree and the manifest's entries side by side, both
// in order of path, and refuses at the first difference. Neither is held
// whole: the manifest stays the text it was signed as, and the tree is
// listed a folder at a time. Files are read on helper threads meanwhile;
// whatever differs first in that order is what is reported, as if they had
// been read one after another. A comparison stopped from outside (`stop`
// set) ends by throwing Stopped.
void CompareTree(const fs::path& stagedDir, const ManifestIndex& manifest, Depth depth,
                 const std::atomic<bool>* stop) {
  StagedFileChecks files(
      [&](StagedFileReader& reader, const StagedFileJob& job) {
        CheckFile(stagedDir, manifest, depth, reader, job);
      },
      StagedFileChecks::HelpersFor(std::thread::hardware_concurrency()), depth == Depth::Contents);
  try {
    StagedTreeWalk walk(stagedDir);
    ManifestEntry want;
    std::size_t next = 0;
    const auto advanceWant = [&] {
      if (next == manifest.EntryCount()) return false;
      manifest.ReadEntry(next++, &want);
      return true;
    };
    bool wanted = advanceWant();
    bool had = walk.Next();
    while (wanted || had) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
      if (!had || (wanted && want.path < walk.Path())) {
        Refuse(MakeFormat("%s, which the manifest lists, is missing") %
                   StagedPath(stagedDir, want.path),
               StagedPath(stagedDir, want.path));
      }
      if (!wanted || walk.Path() < want.path) {
        const fs::path path = StagedPath(stagedDir, walk.Path());
        Refuse(MakeFormat("%s is not in the manifest") % path, path);
      }
      const ManifestEntry::Kind kind = walk.Kind();
      if (kind != want.kind) {
        const fs::path path = StagedPath(stagedDir, walk.Path());
        Refuse(MakeFormat("%s is %s, and the manifest lists %s") % path % KindName(kind) %
                   KindName(want.kind),
               path);
      }
      if (kind == ManifestEntry::Kind::Link && walk.Target() != want.target) {
        const fs::path path = StagedPath(stagedDir, walk.Path());
        Refuse(MakeFormat(R"(the link %s leads to "%s", and the manifest says "%s")") % path %
                   walk.Target() % want.target,
               path);
      }
      if (kind == ManifestEntry::Kind::File) {
        files.Add({walk.SharedFolder(), walk.Name(), next - 1, want.size});
      }
      wanted = advanceWant();
      had = walk.Next();
    }
  } catch (...) {
    // Whatever stopped the walk comes after every file queued so far: one
    // of those that differs comes first.
    files.Finish();
    throw;
  }
  files.Finish();
}

}  // namespace

const char* AssuranceName(Assurance assurance) {
  switch (assurance) {
    case Assurance::Signed:
      return "signed";
    case Assurance::IntegrityOnly:
      return "integrity-only";
    case Assurance::Unchecked:
      return "unchecked";
    case Assurance::CheckedBefore:
      return "checked-before";
  }
  return "";
}

UpdateDocuments StagedDocuments(const fs::path& stagedDir) {
  const fs::path recordDir = stagedDir / PatchSystem::kPatchRecordDir;
  return {recordDir / PatchSystem::kUpdateManifestFile,
          recordDir / PatchSystem::kUpdateSignatureFile};
}

std::string VerifyManifestSignature(const std::string& manifest, const std::string& signature,
                                    const std::vector<PublicKey>& keys,
                                    const fs::path& signaturePath) {
  try {
    return KeyIdText(VerifySignature(manifest, ParseSignature(signature), keys).keyId);
  } catch (const VerificationError& error) {
    Refuse(MakeFormat("%s (%s)") % error.what() % signaturePath, signaturePath);
  }
}

// A manifest from this size on lists a couple of hundred files or more
// (a line holds a path, a size and a digest of 64 digits): reading them
// pays for a thread of its own.
constexpr std::uintmax_t kCompareAheadFrom = std::uintmax_t{16} * 1024;

struct UpdateCheck::State {
  fs::path stagedDir;
  const PatchSystem::FinalizePatchData* record = nullptr;
  std::vector<PublicKey> keys;
  UpdateDocuments documents;
  Depth depth = Depth::Contents;

  // What was read and judged ahead, or what stopped it, kept to be
  // reported in order by Finish.
  std::optional<std::string> manifestText;
  bool signaturePresent = false;
  std::string keyId;
  std::optional<ManifestIndex> manifest;
  std::exception_ptr failure;

  std::atomic<bool> stop{false};
  // Declared last, so that it is waited for before what it reads goes.
  std::future<void> ahead;
};

// What stops the reading (a document that can't be read, a bad signature, a
// manifest out of form) is kept in `s.failure`.
void UpdateCheck::ReadDocuments(State& s) {
  try {
    s.manifestText = ReadExactly(s.documents.manifest);
    if (!s.manifestText) return;
    if (!s.keys.empty()) {
      const std::optional<std::string> signature = ReadExactly(s.documents.signature);
      s.signaturePresent = signature.has_value();
      if (!signature) return;
      s.keyId = VerifyManifestSignature(*s.manifestText, *signature, s.keys, s.documents.signature);
    }
    try {
      s.manifest.emplace(*s.manifestText, s.documents.manifest.string());
    } catch (const VerificationError& error) {
      Refuse(MakeFormat("%s") % error.what(), s.documents.manifest);
    }
  } catch (...) {
    s.failure = std::current_exception();
  }
}

namespace {

// Whether the manifest is large enough for the check to run on a thread.
bool WorthAThread(const fs::path& manifest) {
  boost::system::error_code error;
  const std::uintmax_t size = fs::file_size(manifest, error);
  return !error && size >= kCompareAheadFrom;
}

}  // namespace

UpdateCheck::UpdateCheck(const fs::path& stagedDir, const PatchSystem::FinalizePatchData& record,
                         const std::vector<PublicKey>& keys, const UpdateDocuments& documents,
                         Depth depth)
    : UpdateCheck(stagedDir, record, keys, documents, depth, true) {}

UpdateCheck::UpdateCheck(const fs::path& stagedDir, const PatchSystem::FinalizePatchData& record,
                         const std::vector<PublicKey>& keys, const UpdateDocuments& documents,
                         Depth depth, bool ahead)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.stagedDir = stagedDir;
  s.record = &record;
  s.keys = keys;
  s.documents = documents;
  s.depth = depth;
  if (ahead && WorthAThread(documents.manifest)) {
    try {
      State* shared = state_.get();
      s.ahead = std::async(std::launch::async, [shared] {
        ReadDocuments(*shared);
        if (!shared->manifest) return;
        CompareTree(shared->stagedDir, *shared->manifest, shared->depth, &shared->stop);
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the check runs in order.
    }
  }
  ReadDocuments(s);
}

UpdateCheck::~UpdateCheck() {
  if (state_ && state_->ahead.valid()) {
    state_->stop = true;
    state_->ahead.wait();
  }
}

Assurance UpdateCheck::Finish() {
  State& s = *state_;
  // What the thread read and judged is complete once it has ended; what
  // its comparison met is reported below, in its place.
  if (s.ahead.valid()) s.ahead.wait();
  // The reads ahead stopped at the first of these that failed; each is
  // reported where the check in order would have met it.
  const auto reached = [&s](bool failedHere) {
    if (failedHere && s.failure) std::rethrow_exception(s.failure);
  };
  reached(!s.manifestText);
  if (!s.manifestText) {
    if (s.keys.empty()) {
      LOG_MSG(Warning,
              "\t the update carries no manifest and no key is trusted: it is not "
              "checked");
      return Assurance::Unchecked;
    }
    Refuse(MakeFormat("it carries no manifest %s, and this installation trusts only signed "
                      "updates") %
               s.documents.manifest,
           s.documents.manifest);
  }
  Assurance assurance = Assurance::IntegrityOnly;
  if (!s.keys.empty()) {
    reached(!s.signaturePresent || s.keyId.empty());
    if (!s.signaturePresent && s.documents.signature.empty()) {
      Refuse(MakeFormat("its manifest %s is not signed, and this installation trusts only signed "
                        "updates") %
                 s.documents.manifest,
             s.documents.manifest);
    }
    if (!s.signaturePresent) {
      Refuse(MakeFormat("its manifest is not signed (there is no %s), and this installation "
                        "trusts only signed updates") %
                 s.documents.signature,
             s.documents.signature);
    }
    LOG_MSG(Message, MakeFormat("\t the manifest is signed by the trusted key %s") % s.keyId);
    assurance = Assurance::Signed;
  } else {
    // The installation's own choice, and the stage's manifest is there to
    // catch what changed since: a line of the run, not a warning in every
    // log of a launcher that does not sign its updates.
    LOG_MSG(Message,
            "\t no key is trusted: the update is checked against its manifest for "
            "integrity only, not for who published it");
  }
  reached(true);
  CompareRecord(*s.manifest, *s.record, PatchSystem::PatchRecordPath(s.stagedDir));
  if (s.ahead.valid()) {
    s.ahead.get();
  } else {
    CompareTree(s.stagedDir, *s.manifest, s.depth, nullptr);
  }
  LOG_MSG(Message, MakeFormat("\t the update matches its manifest (%s entries): %s") %
                       s.manifest->EntryCount() % AssuranceName(assurance));
  return assurance;
}

Assurance VerifyStagedUpdate(const fs::path& stagedDir,
                             const PatchSystem::FinalizePatchData& record,
                             const std::vector<PublicKey>& keys, const UpdateDocuments& documents,
                             Depth depth) {
  return UpdateCheck(stagedDir, record, keys, documents, depth, false).Finish();
}

}  // namespace Verify
