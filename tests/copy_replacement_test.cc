// How a checked copy takes its file's name on a server without posix-rename,
// with the server refusing one step or another: whatever fails, a whole copy
// stays under the file's name or its aside name, and only a replacement that
// went through to its end counts as done.
#include "transfer/copy_replacement.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/fake_sftp.h"
#include "support/named_cases.h"

namespace respaldo {
namespace {

using testing::FakeSftp;
using testing::PrintTo;
using Contents = std::map<std::string, std::uint64_t>;  // file -> size, standing in for its content

const CopyNames kNames{"/srv/f.txt.respaldo-part", "/srv/f.txt", "/srv/f.txt.respaldo-prev"};

struct ReplaceCase {
  std::string name;
  bool previous_copy = true;  // the file's name holds a copy of size 3
  bool stale_aside = false;   // an aside copy of size 5 from a broken run
  // Which request the server refuses, as "OP FROM" and its nth time (from 1).
  std::string refused;
  int refused_time = 1;
  unsigned long refused_status = kSftpFailure;
  bool replaced;         // the new copy (size 9) ends under the file's name
  bool renames_refused;  // taken as a server that renames nothing
  Contents left;         // the files left on the server
  bool folder_at_name = false;  // the file's name holds a folder instead
};

class CopyReplacementTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(CopyReplacementTest, AWholeCopyStaysUnderOneOfTheNames) {
  const ReplaceCase& c = GetParam();
  FakeSftp sftp;
  sftp.add_directory("/srv");
  sftp.add_file(kNames.temporary, 9);
  if (c.previous_copy) sftp.add_file(kNames.final, 3);
  if (c.stale_aside) sftp.add_file(kNames.aside, 5);
  if (c.folder_at_name) sftp.add_directory(kNames.final);
  std::map<std::string, int> times;
  sftp.refuse_with_status = [&](const std::string& op, const std::string& path) -> std::optional<unsigned long> {
    if (op + " " + path != c.refused) return std::nullopt;
    if (++times[c.refused] != c.refused_time) return std::nullopt;
    return c.refused_status;
  };

  std::optional<ReplaceOutcome> outcome;
  start_replacing(sftp, ReplaceWay::kRenameAside, kNames, 9, AsideCopies::kMayBeLeft,
                  [&](const ReplaceOutcome& ended) { outcome = ended; });
  for (int round = 0; round < 20 && !outcome; ++round) sftp.wait_for_answers();
  ASSERT_TRUE(outcome.has_value());

  EXPECT_EQ(outcome->failure == nullptr, c.replaced);
  EXPECT_EQ(outcome->renames_refused, c.renames_refused);
  Contents left;
  for (const auto& [path, node] : sftp.nodes) {
    if (node.kind == FakeSftp::Kind::kFile) left[path] = node.size;
  }
  EXPECT_EQ(left, c.left);
  if (c.folder_at_name) {
    EXPECT_EQ(sftp.nodes.at(kNames.final).kind, FakeSftp::Kind::kDirectory);
  }
}

const std::string kTemporary = kNames.temporary, kFinal = kNames.final, kAside = kNames.aside;

INSTANTIATE_TEST_SUITE_P(
    NoPosixRename, CopyReplacementTest,
    ::testing::Values(
        ReplaceCase{"NoPreviousCopy", false, false, "", 1, 0, true, false, {{kFinal, 9}}},
        ReplaceCase{"APreviousCopy", true, false, "", 1, 0, true, false, {{kFinal, 9}}},
        ReplaceCase{"AStaleAsideCopyIsRemovedFirst", true, true, "", 1, 0, true, false, {{kFinal, 9}}},
        ReplaceCase{"AStaleAsideCopyWithTheNameFree", false, true, "", 1, 0, true, false, {{kFinal, 9}}},
        ReplaceCase{"MovingThePreviousCopyAsideRefused", true, false, "plain-rename " + kFinal, 1, kSftpFailure,
                    false, false, {{kFinal, 3}, {kTemporary, 9}}},
        ReplaceCase{"PlacingTheCopyRefusedPutsThePreviousOneBack", true, false, "plain-rename " + kTemporary, 2,
                    kSftpFailure, false, false, {{kFinal, 3}, {kTemporary, 9}}},
        ReplaceCase{"RemovingTheAsideCopyRefused", true, false, "remove " + kAside, 1, kSftpPermissionDenied,
                    false, false, {{kFinal, 9}, {kAside, 3}}},
        ReplaceCase{"EveryRenameRefusedWithTheNameFree", false, false, "plain-rename " + kTemporary, 1,
                    kSftpPermissionDenied, false, true, {{kTemporary, 9}}},
        ReplaceCase{"APlainFailureWithTheNameFreeIsNoRefusalOfRenames", false, false, "plain-rename " + kTemporary,
                    1, kSftpFailure, false, false, {{kTemporary, 9}}},
        // The local file was a folder once: the folder on the server stays
        // where it is, not moved aside, and the file fails.
        ReplaceCase{"AFolderAtTheNameIsNeverMovedAside", false, false, "", 1, 0, false, false, {{kTemporary, 9}}, true}),
    testing::CaseName());

// A rename the server answers as done counts only where the names show it:
// the copy of 9 bytes at the file's name and nothing left at the temporary
// one. A server that answers and does nothing leaves the previous copy (or
// nothing) at the name, and the copy where it was.
struct PlacedCase {
  std::string name;
  ReplaceWay way;
  std::uint64_t previous_size;  // 0: no previous copy
  bool stale_aside;             // an aside copy of 5 bytes from a broken run
  bool lie;                     // the renames of the copy are answered as done and not carried out
  std::string failure;          // "": the copy is in place
  Contents left;
  AsideCopies asides = AsideCopies::kMayBeLeft;
};

class PlacedCopyTest : public ::testing::TestWithParam<PlacedCase> {};

TEST_P(PlacedCopyTest, ARenameCountsOnlyWhereTheNamesShowIt) {
  const PlacedCase& c = GetParam();
  FakeSftp sftp;
  sftp.add_directory("/srv");
  sftp.add_file(kNames.temporary, 9);
  if (c.previous_size > 0) sftp.add_file(kNames.final, c.previous_size);
  if (c.stale_aside) sftp.add_file(kNames.aside, 5);
  if (c.lie) sftp.rename_lie = [](const std::string& from) { return from == kNames.temporary; };

  std::optional<ReplaceOutcome> outcome;
  start_replacing(sftp, c.way, kNames, 9, c.asides, [&](const ReplaceOutcome& ended) { outcome = ended; });
  for (int round = 0; round < 20 && sftp.outstanding() > 0; ++round) sftp.wait_for_answers();
  ASSERT_TRUE(outcome.has_value());

  std::string failure;
  try {
    if (outcome->failure) std::rethrow_exception(outcome->failure);
  } catch (const std::exception& caught) {
    failure = caught.what();
  }
  EXPECT_EQ(failure, c.failure);
  Contents left;
  for (const auto& [path, node] : sftp.nodes) {
    if (node.kind == FakeSftp::Kind::kFile) left[path] = node.size;
  }
  EXPECT_EQ(left, c.left);
}

const std::string kDone = "the server answered the rename of " + kTemporary + " to " + kFinal + " as done, but ";

INSTANTIATE_TEST_SUITE_P(
    Names, PlacedCopyTest,
    ::testing::Values(
        PlacedCase{"PosixRename", ReplaceWay::kPosixRename, 3, false, false, "", {{kFinal, 9}}},
        // Left by a run when the server lacked posix-rename: it goes once the
        // new copy is in place.
        PlacedCase{"PosixRenameRemovesAStaleAsideCopy", ReplaceWay::kPosixRename, 3, true, false, "", {{kFinal, 9}}},
        // Where no run ever moved a copy aside, nothing is asked of the aside
        // name (what a hand put there stays).
        PlacedCase{"PosixRenameWhereNoRunMovedACopyAside", ReplaceWay::kPosixRename, 3, true, false, "",
                   {{kFinal, 9}, {kAside, 5}}, AsideCopies::kNoneMade},
        // The aside way looks at its aside name whatever the runs before did.
        PlacedCase{"PlainRenameRemovesAStaleAsideCopyWhateverWasNoted", ReplaceWay::kRenameAside, 0, true, false, "",
                   {{kFinal, 9}}, AsideCopies::kNoneMade},
        PlacedCase{"PosixRenameNotCarriedOut", ReplaceWay::kPosixRename, 3, true, true,
                   kDone + kFinal + " holds 3 bytes, not the copy's 9", {{kFinal, 3}, {kTemporary, 9}, {kAside, 5}}},
        PlacedCase{"PosixRenameNotCarriedOutOverACopyOfTheSameSize", ReplaceWay::kPosixRename, 9, false, true,
                   kDone + kTemporary + " is still there", {{kFinal, 9}, {kTemporary, 9}}},
        PlacedCase{"PosixRenameNotCarriedOutWithNoPreviousCopy", ReplaceWay::kPosixRename, 0, false, true,
                   kDone + "nothing is at " + kFinal, {{kTemporary, 9}}},
        PlacedCase{"PlainRenameNotCarriedOut", ReplaceWay::kRenameAside, 0, false, true,
                   kDone + "nothing is at " + kFinal, {{kTemporary, 9}}},
        PlacedCase{"PlainRenameNotCarriedOutOverAPreviousCopy", ReplaceWay::kRenameAside, 3, false, true,
                   kDone + kFinal + " holds 3 bytes, not the copy's 9", {{kFinal, 3}, {kTemporary, 9}}}),
    testing::CaseName());

}  // namespace
}  // namespace respaldo
