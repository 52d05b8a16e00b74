// A small update whose manifest was signed by the real `minisign` tool
// (0.11, Debian 12), with two key pairs, so that every platform checks
// signatures the tool made, also where the tool does not run (Wine); and the
// tool itself, where it is installed, to sign anew in each run.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "MainLogic/Misc/Serialization.h"
#include "MainLogic/Patcher/FinalizePatchData.h"
#include "MainLogic/Verify/UpdateVerification.h"
#include "support/Files.h"

namespace TestSupport {

// The staged tree the manifest below describes: two files, one in a folder
// whose name holds a space.
inline void WriteSignedUpdateTree(const boost::filesystem::path& staging) {
  WriteFile(staging / "data" / "a.txt", "new a");
  WriteFile(staging / "new folder" / "b.txt", "new b");
}

// What `watchdog-handover manifest <tree> --component client=2 --delete
// obsolete.txt` writes for that tree.
inline const char* const kSignedManifest =
    "watchdog-update-manifest 1\n"
    "component client 2\n"
    "delete obsolete.txt\n"
    "dir data\n"
    "file data/a.txt 5 fbb6b30b41732026a9073fd355103e207f6b3c7c1adc086724df42e286417adf\n"
    "dir new%20folder\n"
    "file new%20folder/b.txt 5 edb4e7dcf53a28bf272c6a678749c3d97e77f7d3f87bd23cb13004ad50fbef65\n";

// minisign -G: the publisher's key, and another one.
inline const char* const kPublisherKey =
    "untrusted comment: minisign public key CA894741EAD26144\n"
    "RWREYdLqQUeJyvlfiy0nGN4qiIjkWeSQLiZuStMxKWcS3zYrKfWAXS53\n";
inline const char* const kOtherKey =
    "untrusted comment: minisign public key DD3CD58E0B8735D7\n"
    "RWTXNYcLjtU83UBhm1t6UQhjdfe7SxT71k7QO96FqMv5FPH2E/IVuwT5\n";

// minisign -Sm manifest -t 'release 2 of the client' with the publisher's
// key: pre-hashed (the default), legacy (-l); and with the other key.
inline const char* const kPublisherSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUREYdLqQUeJyna7tO8UZWqjEBvH3NohivbjVYG9MgKx5ypnRzTPhzbk/L+ezZRPM7jSiMh7v8WgR3UnJv/"
    "fmkyDM9uwJcr9Ug4=\n"
    "trusted comment: release 2 of the client\n"
    "BN582Ue09wnQfplqg9z7gEVB8vnOxnxPemlkM83uem/SywHM7azZOX0pMHgQsz92gwMPfC2xW7R2zfLngmA3BA==\n";
inline const char* const kPublisherLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWREYdLqQUeJyteYXHl5xW7UBnTfy2xlM2aOmqUhrTDRvrdC/qLJNcjfok6ArkupH73acLHeCQ021Oh7ul4kKFtRVoNu"
    "IyEykQ8=\n"
    "trusted comment: release 2 of the client\n"
    "Q0Y6R3WVVc8uR5kzsXCsIUuwDwXxZ1fsQzcP3x8HsSvdy8Saz+YJhjyE+tlnKi0iS6jiVO/AjJmNGHK0vBaDAQ==\n";
inline const char* const kOtherKeySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTXNYcLjtU83ZF7s85n0CMKSiWQNMPzADigAy1aBWstb7dmfwcxQQxP1RKzyzLEq8pLwIkyHJIo5jcxocj3+6VC9k4V"
    "ToVULwE=\n"
    "trusted comment: release 2 of the client\n"
    "AW3bh1vrl3foW+C7R/5pVvklas9hWXdX5Qzi7Q/RvYklDHK+rO3DZ4725thfiKOYxEiYXraQ4pnghbGjBZo7Dw==\n";

// The signatures of one run: made once by the vectors above, or anew by
// the installed tool.
struct Signatures {
  std::string publisherKey;
  std::string otherKey;
  std::string publisher;
  std::string publisherLegacy;
  std::string other;
};

inline Signatures RecordedSignatures() {
  return {kPublisherKey, kOtherKey, kPublisherSignature, kPublisherLegacySignature,
          kOtherKeySignature};
}

// True when the `minisign` program is on the PATH of a POSIX shell (Debian
// packages it; under Wine the command, like the tool, is not there).
inline bool MinisignInstalled() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

// Two fresh key pairs made by the tool in `dir` and its signatures of the
// manifest above. Throws std::runtime_error when the tool fails.
inline Signatures SignaturesOfTheTool(const boost::filesystem::path& dir) {
  namespace fs = boost::filesystem;
  fs::create_directories(dir);
  const auto run = [](const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("failed: " + command);
  };
  const std::string d = "'" + dir.string() + "'";
  run("minisign -G -W -p " + d + "/1.pub -s " + d + "/1.key");
  run("minisign -G -W -p " + d + "/2.pub -s " + d + "/2.key");
  WriteFile(dir / "manifest", kSignedManifest);
  const std::string comment = " -t 'release 2 of the client'";
  run("minisign -S -s " + d + "/1.key -m " + d + "/manifest -x " + d + "/1.sig" + comment);
  run("minisign -S -l -s " + d + "/1.key -m " + d + "/manifest -x " + d + "/1l.sig" + comment);
  run("minisign -S -s " + d + "/2.key -m " + d + "/manifest -x " + d + "/2.sig" + comment);
  return {ReadFile(dir / "1.pub"), ReadFile(dir / "2.pub"), ReadFile(dir / "1.sig"),
          ReadFile(dir / "1l.sig"), ReadFile(dir / "2.sig")};
}

// The signature `signature` with its trusted comment changed.
inline std::string WithEditedTrustedComment(const std::string& signature) {
  std::string edited = signature;
  // The line that starts with it; the untrusted comment's holds it too.
  const std::string line = "\ntrusted comment: ";
  const std::size_t at = edited.find(line);
  if (at != std::string::npos) edited.insert(at + line.size(), "not ");
  return edited;
}

// Changes the patch record staged in `staging` with `change`.
inline void EditRecord(const boost::filesystem::path& staging,
                       const std::function<void(PatchSystem::FinalizePatchData&)>& change) {
  const boost::filesystem::path file = PatchSystem::PatchRecordPath(staging);
  auto record = LoadObjectFromFile<PatchSystem::FinalizePatchData>(file);
  change(record);
  SaveObjectToFile(file, record, PatchSystem::kPatchRecordRoot);
}

// One way to tamper with the signed update staged in a staging directory
// (its record deleting "obsolete.txt" and bringing client 2, its manifest
// and the publisher's signature kept with it), the path the refusal must
// name, and a part of the reason it must give.
struct Tampering {
  const char* name;
  std::function<void(const boost::filesystem::path& staging, const Signatures& made)> change;
  std::function<boost::filesystem::path(const boost::filesystem::path& staging)> subject;
  const char* reason;
};

inline std::vector<Tampering> TamperingTable() {
  namespace fs = boost::filesystem;
  using Made = const Signatures&;
  const auto staged = [](const char* relative) {
    return [relative](const fs::path& staging) { return staging / relative; };
  };
  const auto record = [](const fs::path& staging) { return PatchSystem::PatchRecordPath(staging); };
  const auto manifest = [](const fs::path& staging) {
    return Verify::StagedDocuments(staging).manifest;
  };
  const auto signature = [](const fs::path& staging) {
    return Verify::StagedDocuments(staging).signature;
  };
  return {
      {"a byte changed", [](const fs::path& s, Made) { WriteFile(s / "data" / "a.txt", "new A"); },
       staged("data/a.txt"), "content"},
      {"a file truncated",
       [](const fs::path& s, Made) { WriteFile(s / "new folder" / "b.txt", "new"); },
       staged("new folder/b.txt"), "has 3 bytes, and the manifest says 5"},
      {"a file added", [](const fs::path& s, Made) { WriteFile(s / "data" / "x.dll", "x"); },
       staged("data/x.dll"), "is not in the manifest"},
      {"a file removed", [](const fs::path& s, Made) { fs::remove(s / "new folder" / "b.txt"); },
       staged("new folder/b.txt"), "is missing"},
      {"a file renamed",
       [](const fs::path& s, Made) { fs::rename(s / "data" / "a.txt", s / "data" / "c.txt"); },
       staged("data/a.txt"), "is missing"},
      {"a delete name added",
       [](const fs::path& s, Made) {
         EditRecord(s, [](PatchSystem::FinalizePatchData& r) { r.forDelete.insert("keep.txt"); });
       },
       record, "deletes \"keep.txt\""},
      {"a component version changed",
       [](const fs::path& s, Made) {
         EditRecord(
             s, [](PatchSystem::FinalizePatchData& r) { r.versions.entries.front().version = 3; });
       },
       record, "component versions"},
      {"the signature of another key",
       [signature](const fs::path& s, Made made) { WriteFile(signature(s), made.other); },
       signature, "not trusted"},
      {"a manifest without signature",
       [signature](const fs::path& s, Made) { fs::remove(signature(s)); }, signature, "not signed"},
      {"a signature whose trusted comment was edited",
       [signature](const fs::path& s, Made made) {
         WriteFile(signature(s), WithEditedTrustedComment(made.publisher));
       },
       signature, "trusted comment"},
      {"no manifest at all",
       [manifest, signature](const fs::path& s, Made) {
         fs::remove(manifest(s));
         fs::remove(signature(s));
       },
       manifest, "carries no manifest"},
      {"a manifest changed after signing",
       [manifest](const fs::path& s, Made) {
         WriteFile(manifest(s), std::string(kSignedManifest) + "delete keep.txt\n");
       },
       signature, "does not match"},
  };
}

}  // namespace TestSupport
