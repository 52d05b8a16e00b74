// FolderEntries: the listing of one folder of a tree walk, whose failure is
// our IoError with the system's error and the folder, raised once.
#include "MainLogic/Patcher/FolderEntries.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "MainLogic/Core/Exceptions.h"
#include "MainLogic/Core/Log.h"
#include "MainLogic/Core/ReasonCode.h"
#include "MainLogic/Core/SystemError.h"
#include "MainLogic/Platform/FileAttributes.h"
#include "support/Files.h"
#include "support/SystemFailureChecks.h"
#include "support/SystemFaults.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using PatchSystemTools::FolderEntries;

namespace {

// Drains the listing and returns the names sorted. An error from the constructor or from Next
// passes straight through to the caller, which the failure test below relies on.
std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  FolderEntries entries(folder);
  while (entries.Next()) names.push_back(fs::path(entries.Entry().Name()).string());
  // A folder listing comes in no promised order, so the names are sorted before they are compared
  // with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FolderEntries, ListsEveryEntryButTheDotsWithItsType) {
  TestSupport::TempDir dir;
  TestSupport::WriteFile(dir.path() / "a.txt", "a");
  // Two levels are made at once: the top listing must show "sub" and leave out "deeper", which
  // proves that one listing doesn't descend.
  fs::create_directories(dir.path() / "sub" / "deeper");
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(NamesIn(dir.path() / "sub"), (std::vector<std::string>{"deeper"}));
  EXPECT_TRUE(NamesIn(dir.path() / "sub" / "deeper").empty());
}

TEST(FolderEntries, AFolderThatCantBeListedIsOurErrorWithTheSystemsCodeAndTheFolder) {
  struct Row {
    const char* name;
    // Makes the fault at `folder`; "" when it is made, else why it can't be.
    std::function<std::string(const fs::path& folder)> fault;
    ReasonCode code;
  };
  // The first fault does nothing, because the loop makes just the parent and so `folder` is
  // already missing.
  const Row rows[] = {
      {"a missing folder", [](const fs::path&) { return std::string(); }, ReasonCode::IoError},
      {"a file in the folder's place",
       [](const fs::path& folder) {
         TestSupport::WriteFile(folder, "not a folder");
         return std::string();
       },
       ReasonCode::IoError},
      {"a folder this user may not read",
       [](const fs::path& folder) {
         if (!Platform::kFilesHavePermissionBits) return std::string("no permission bits here");
         if (TestSupport::IsSuperuser()) return std::string("a superuser reads it all the same");
         // Nothing has made `folder` yet, so this write has to create it along with the file. It
         // comes before the permissions are dropped, since afterwards the write itself would be
         // refused.
         TestSupport::WriteFile(folder / "a.txt", "a");
         fs::permissions(folder, fs::perms::no_perms);
         return std::string();
       },
       ReasonCode::PermissionDenied},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::TempDir dir;
    const fs::path folder = dir.path() / "Grüße" / "folder";
    // Stops at the parent, so that the row's fault decides what stands at `folder`: nothing, a
    // file, or a locked folder.
    fs::create_directories(folder.parent_path());
    const std::string unavailable = row.fault(folder);
    // A fault that can't be made here is printed and skipped, so the row neither fails nor
    // vanishes silently.
    if (!unavailable.empty()) {
      std::cout << "[ LEFT OUT ] row \"" << row.name << "\": " << unavailable << "\n";
      continue;
    }
    try {
      NamesIn(folder);
      ADD_FAILURE() << "nothing thrown";
    } catch (const PatchSystem::IoError& e) {
      TestSupport::ExpectSystemFailure(e, row.code, folder.string());
      // rfind with position 0 can match at the start alone, so a result of 0 means that the
      // message begins with this text.
      EXPECT_EQ(std::string(e.what()).rfind("Can't list " + LogSystem::QuotedPathText(folder), 0),
                0u)
          << e.what();
    }
  }
}

TEST(FolderEntries, TheMessageSaysTheOperationItIsGiven) {
  TestSupport::TempDir dir;
  try {
    // Next is never called here, so for a missing folder the constructor itself has to throw.
    FolderEntries entries(dir.path() / "missing", "list the staged folder");
    ADD_FAILURE() << "nothing thrown";
  } catch (const PatchSystem::IoError& e) {
    // The given operation takes the place of the default wording after "Can't"; the closing space
    // shows that more text follows it.
    EXPECT_EQ(std::string(e.what()).rfind("Can't list the staged folder ", 0), 0u) << e.what();
  }
}

}  // namespace
