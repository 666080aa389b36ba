// The digests a copy's content is checked by: one SHA-256 per MiB of the bytes
// sent, whatever pieces and order the sessions send them in, and the copy
// read back in pieces of any order, compared a MiB at a time.
#include "sftp/block_digests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/named_cases.h"
#include "support/patterned_bytes.h"

namespace respaldo {
namespace {

using testing::PrintTo;

constexpr std::uint64_t kMiB = BlockDigests::kBlockSize;

Sha256 sha256_of(std::string_view bytes) {
  Sha256 digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// The file cut into pieces [offset, offset + length), added in the order given.
struct Piece {
  std::uint64_t offset, length;
};

struct FeedCase {
  std::string name;
  std::uint64_t size;
  std::vector<Piece> pieces;
};

class BlockDigestsTest : public ::testing::TestWithParam<FeedCase> {};

TEST_P(BlockDigestsTest, EachMiBsDigestIsItsSha256WhateverThePieces) {
  const FeedCase& c = GetParam();
  const std::string file = testing::patterned_bytes(c.size, 9);
  BlockDigests digests(c.size);
  for (const Piece& piece : c.pieces) {
    EXPECT_FALSE(digests.complete());
    digests.add(piece.offset, std::string_view(file).substr(piece.offset, piece.length));
  }
  ASSERT_TRUE(digests.complete());
  ASSERT_EQ(digests.block_count(), (c.size + kMiB - 1) / kMiB);
  for (std::size_t block = 0; block < digests.block_count(); ++block) {
    EXPECT_EQ(digests.block(block), sha256_of(std::string_view(file).substr(block * kMiB, kMiB))) << block;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, BlockDigestsTest,
    ::testing::Values(
        // As one session sends a file: in order, in writes that straddle blocks.
        FeedCase{"InOrderAcrossBlocks", 2 * kMiB + 10, {{0, 700000}, {700000, 700000}, {1400000, 2 * kMiB + 10 - 1400000}}},
        // As sessions send the ranges of a copy: whole MiBs in any order, each in order.
        FeedCase{"RangesOutOfOrder",
                 3 * kMiB + 1,
                 {{2 * kMiB, kMiB / 2}, {0, kMiB}, {2 * kMiB + kMiB / 2, kMiB / 2}, {3 * kMiB, 1}, {kMiB, kMiB}}},
        // A copy that goes on from a cut part: the part, then a short range to the next MiB.
        FeedCase{"FromACutPart", 2 * kMiB, {{0, 300000}, {300000, kMiB - 300000}, {kMiB, kMiB}}},
        FeedCase{"ExactlyOneBlock", kMiB, {{0, kMiB}}},
        FeedCase{"Empty", 0, {}}),
    testing::CaseName());

TEST(BlockDigestsFaultsTest, BytesOutOfPlaceAreRefusedRatherThanHashed) {
  const std::string file = testing::patterned_bytes(2 * kMiB, 1);
  {
    BlockDigests digests(2 * kMiB);
    digests.add(0, std::string_view(file).substr(0, 100));
    EXPECT_THROW(digests.add(200, std::string_view(file).substr(200, 100)), std::logic_error) << "a gap in a block";
    EXPECT_THROW(digests.add(50, std::string_view(file).substr(50, 100)), std::logic_error) << "bytes again";
  }
  {
    BlockDigests digests(2 * kMiB);
    EXPECT_THROW(digests.add(10, std::string_view(file).substr(10, 5)), std::logic_error) << "not a block's start";
    EXPECT_THROW(digests.add(2 * kMiB - 1, std::string_view(file).substr(0, 2)), std::logic_error) << "past the end";
  }
  {
    BlockDigests digests(kMiB);
    digests.add(0, file.substr(0, kMiB));
    EXPECT_THROW(digests.add(0, "x"), std::logic_error) << "a finished block";
    digests.reset();
    EXPECT_FALSE(digests.complete());
    EXPECT_THROW(digests.block(0), std::logic_error);
  }
}

struct ReadBackCase {
  std::string name;
  std::uint64_t size;
  std::vector<Piece> pieces;        // what the reads brought, in order of arrival
  std::optional<std::uint64_t> changed;  // a byte of the copy that differs
  std::optional<std::size_t> difference;
  bool matched;
};

class ReadBackCheckTest : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(ReadBackCheckTest, TheCopyIsComparedAMiBAtATimeAsItsBytesComeInOrder) {
  const ReadBackCase& c = GetParam();
  const std::string file = testing::patterned_bytes(c.size, 2);
  std::string copy = file;
  if (c.changed) copy[*c.changed] = static_cast<char>(copy[*c.changed] ^ 0x40);
  BlockDigests sent(c.size);
  sent.add(0, file);
  ReadBackCheck check(sent);
  for (const Piece& piece : c.pieces) {
    check.add(piece.offset, std::string_view(copy).substr(piece.offset, piece.length));
    EXPECT_LE(check.held_back(), c.size);
  }
  EXPECT_EQ(check.difference(), c.difference);
  EXPECT_EQ(check.matched(), c.matched);
  if (c.difference) {
    EXPECT_EQ(check.held_back(), 0u) << "nothing is kept once it differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, ReadBackCheckTest,
    ::testing::Values(
        ReadBackCase{"InOrder", 2 * kMiB + 5, {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, 5}}, {}, {}, true},
        // Answers out of order and short: held until the gap before them fills.
        ReadBackCase{"OutOfOrderAndShort",
                     2 * kMiB,
                     {{kMiB, 1000}, {kMiB + 1000, kMiB - 1000}, {500, kMiB - 500}, {0, 500}},
                     {},
                     {},
                     true},
        ReadBackCase{"MissingItsLastByte", kMiB + 1, {{0, kMiB}}, {}, {}, false},
        ReadBackCase{"DiffersInTheSecondMiB", 3 * kMiB, {{0, 3 * kMiB}}, kMiB + 17, 1, false},
        // The first MiB that differs, whichever bytes came first.
        ReadBackCase{"DiffersFoundInOrder", 3 * kMiB, {{2 * kMiB, kMiB}, {0, 2 * kMiB}}, 2 * kMiB + 3, 2, false},
        ReadBackCase{"DiffersInTheShortLastBlock", kMiB + 9, {{0, kMiB + 9}}, kMiB + 8, 1, false}),
    testing::CaseName());

TEST(ReadBackCheckFaultsTest, BytesReadBackTwiceAreRefused) {
  const std::string file = testing::patterned_bytes(kMiB, 3);
  BlockDigests sent(kMiB);
  sent.add(0, file);
  ReadBackCheck check(sent);
  check.add(1000, std::string_view(file).substr(1000, 1000));
  EXPECT_THROW(check.add(1500, std::string_view(file).substr(1500, 100)), std::logic_error);
  check.add(0, std::string_view(file).substr(0, 1000));
  EXPECT_THROW(check.add(0, std::string_view(file).substr(0, 10)), std::logic_error);
  EXPECT_THROW(check.add(kMiB, "x"), std::logic_error) << "past the end";
}

TEST(BlockTextTest, NamesTheMiBAndItsBytes) {
  EXPECT_EQ(block_text(0, 3 * kMiB + 5), "MiB 1 of 4 (bytes 0 to 1048575)");
  EXPECT_EQ(block_text(3, 3 * kMiB + 5), "MiB 4 of 4 (bytes 3145728 to 3145732)");
}

}  // namespace
}  // namespace respaldo
