// Checks of staged files on helper threads: each runs once, and what the
// caller learns is the first failure in the caller's order, whichever
// thread met it and whenever.
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MainLogic/Verify/StagedFileChecks.h"

namespace {

// The places of the checks that ran, from whichever thread ran them.
class RanPlaces {
 public:
  void Add(std::size_t place) {
    std::lock_guard<std::mutex> lock(mutex_);
    places_.insert(place);
  }
  std::multiset<std::size_t> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return places_;
  }

 private:
  std::mutex mutex_;
  std::multiset<std::size_t> places_;
};

struct Row {
  const char* name;
  unsigned helpers;
  std::size_t jobs;
  std::set<std::size_t> failing;  // places whose check throws
};

TEST(StagedFileChecks, TheFirstFailureInOrderIsReportedAndEveryCheckBeforeItRuns) {
  // Failures spread over several batches, so that helpers meet later ones
  // while an earlier one is still queued or running.
  const Row rows[] = {
      {"on the caller's thread alone", 0, 1000, {}},
      {"with one helper", 1, 1000, {}},
      {"with three helpers", 3, 1000, {}},
      {"the caller alone, several failures", 0, 1000, {70, 5, 300, 999}},
      {"one helper, several failures", 1, 1000, {70, 5, 300, 999}},
      {"seven helpers, several failures", 7, 1000, {5, 70, 130, 300, 999}},
      {"seven helpers, the last check fails", 7, 1000, {999}},
      {"three helpers, the first check fails", 3, 1000, {0, 500}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RanPlaces ranPlaces;
    Verify::StagedFileChecks checks(
        [&](Verify::StagedFileReader&, const Verify::StagedFileJob& job) {
          ranPlaces.Add(job.place);
          if (row.failing.count(job.place) != 0) {
            throw std::runtime_error("place " + std::to_string(job.place));
          }
        },
        row.helpers, false);
    for (std::size_t place = 0; place < row.jobs; ++place) checks.Add({nullptr, {}, place});
    std::string failure;
    try {
      checks.Finish();
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
    const std::multiset<std::size_t> ran = ranPlaces.Get();
    const std::size_t first = row.failing.empty() ? row.jobs : *row.failing.begin();
    EXPECT_EQ(failure, row.failing.empty() ? "" : "place " + std::to_string(first));
    // Every check up to the first failure ran, once.
    for (std::size_t place = 0; place <= first && place < row.jobs; ++place) {
      EXPECT_EQ(ran.count(place), 1u) << "place " << place;
    }
    for (const std::size_t place : ran) EXPECT_LE(ran.count(place), 1u) << "place " << place;
  }
}

TEST(StagedFileChecks, ACallerThatStopsBeforeFinishLeavesNoHelperBehind) {
  // The caller stops with a failure of its own before Finish, with checks
  // still queued: leaving the scope stops and joins the helpers (a helper
  // left running would crash or hang the test), and none ran twice.
  RanPlaces ranPlaces;
  {
    Verify::StagedFileChecks checks(
        [&](Verify::StagedFileReader&, const Verify::StagedFileJob& job) {
          ranPlaces.Add(job.place);
        },
        3, false);
    for (std::size_t place = 0; place < 5000; ++place) checks.Add({nullptr, {}, place});
  }
  const std::multiset<std::size_t> ran = ranPlaces.Get();
  for (const std::size_t place : ran) EXPECT_EQ(ran.count(place), 1u) << "place " << place;
}

TEST(StagedFileChecks, HelpersLeaveOneCoreToTheCaller) {
  EXPECT_EQ(Verify::StagedFileChecks::HelpersFor(0), 0u);  // the system does not say
  EXPECT_EQ(Verify::StagedFileChecks::HelpersFor(1), 0u);
  EXPECT_EQ(Verify::StagedFileChecks::HelpersFor(2), 1u);
  EXPECT_EQ(Verify::StagedFileChecks::HelpersFor(8), 7u);
  EXPECT_EQ(Verify::StagedFileChecks::HelpersFor(64), 7u);
}

}  // namespace
