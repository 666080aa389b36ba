// known_hosts read as OpenSSH reads it: the pattern matcher, the line parser
// and the decision about a presented key, as tables over text. The same cases
// against OpenSSH's own client and a real server are in
// known_hosts_openssh_test.cc.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hostkeys/base64.h"
#include "hostkeys/key_blob.h"
#include "hostkeys/known_hosts.h"
#include "hostkeys/known_hosts_lines.h"
#include "ssh/host_key_algorithms.h"
#include "base/failure.h"
#include "support/named_cases.h"
#include "support/patterned_bytes.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

using testing::CaseName;
using testing::PrintTo;

// Test keys made with ssh-keygen (no server holds them).
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKrLBVOOlRqy5obgSiDIqhyINBaioDpIFatQtI11/2Bk";
// Same type as kKey but different key bytes, so a case that swaps one for the other shows that the
// bytes decide and not the type name.
const std::string kOtherKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO76t4ei3B49Q3lr8fkflC3gjAljjSOy05uyId1prs0q";
// A key of a second type. It makes the expected algorithm list differ from the one kKey gives, and
// in the line cases its type name is set against kKey's bytes.
const std::string kEcdsaKey =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBF9VJ6uy7C4NQk8Hk51KG0vNh4q6bf0JCUW31uDA"
    "hl2zNWKsabjjRqkBlxkm09mI1LWMitZ6bpy1tfkM5pcz1fI=";
// Kept without a type name because the cases write the same bytes after "ssh-rsa" and after
// "rsa-sha2-512".
const std::string kRsaKeyBase64 =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCgqghxbfVx5xcprHzvyMH8W9gs01iPd4J4xa1VI6PhLrQY5JcsIKyn6lLTFjHCAopUpP5tZR+8mfPLoL9l"
    "lP6LdoD6+pfCNQB9m1UT5XJWVAyFPOSQ3tSA2rgp5i9OK1rfPn/kmrjMGvBmX6riERLWvFRz6dPPfE9LV/eUjDtNiw==";
// A host certificate of kKey (ssh-keygen -s ca -h -n backup.example.test).
const std::string kCertificateOfKey =
    "ssh-ed25519-cert-v01@openssh.com "
    "AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAIJPVtkADg1EZhyDf9dgzSyQBwp51eFOP5fppoP5sEL1mAAAAIKrLBVOOlRqy5o"
    "bgSiDIqhyINBaioDpIFatQtI11/2BkAAAAAAAAAAAAAAACAAAABHRlc3QAAAAXAAAAE2JhY2t1cC5leGFtcGxlLnRlc3QAAAAAAAAAAP//////////"
    "AAAAAAAAAAAAAAAAAAAAMwAAAAtzc2gtZWQyNTUxOQAAACBfZ/3wmUnI9sLHfaki0TOP51bO8Cmqm1qM0XVwnk8yVAAAAFMAAAALc3NoLWVkMjU1"
    "MTkAAABAI97xJEM8c1k2nE9nNuvRAHVub1KAjx/3LyD35RYbz1gI38WjCEGcqBRndPIG1PClrn3CPOw5R9kI0VeapaeTBA==";
// "[backup.example.test]:223" hashed by ssh-keygen -H.
const std::string kHashedName = "|1|D5t21pZer1bhxcMPNf9FoVTwGrU=|8+SJ+nhyajcSPB3myPbDDjrSElA=";
// The lookup name of host "backup.example.test" on port 223, the pair the decision tests pass to
// keys_for_server. It has to stay the very text kHashedName was made from: with another host, port
// or letter case the hashed cases would no longer match.
const std::string kName = "[backup.example.test]:223";

// The raw blob of a "type base64" key, as a server presents it.
std::string blob_of(const std::string& key) { return decode_base64(key.substr(key.find(' ') + 1)).value(); }

// ------------------------------------------------------------ host patterns

struct WildcardCase {
  std::string name;
  std::string text;
  std::string pattern;
  bool matches;
};

class WildcardMatchTest : public ::testing::TestWithParam<WildcardCase> {};

// The text comes first and the pattern second. Wildcards count in the pattern alone, so swapping
// the two arguments would still compile and give other answers.
TEST_P(WildcardMatchTest, MatchesAsOpenSshMatchPattern) {
  const auto& c = GetParam();
  EXPECT_EQ(wildcard_match(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
}

// The back-tracking pair needs a matcher that can lengthen what a star took. For "abcbcbd" and
// "*bc*bd" the first star takes "a" and "bc" follows; the second star first tries to take nothing,
// but the text goes on with "bc" where "bd" is wanted, so it grows to "bc" and the final "bd"
// fits. With "abcbcbe" no length of either star helps. Letter case counts at this level, unlike in
// match_host_patterns.
INSTANTIATE_TEST_SUITE_P(
    Patterns, WildcardMatchTest,
    ::testing::Values(
        WildcardCase{"ExactText", "backup.example.test", "backup.example.test", true},
        WildcardCase{"LongerText", "backup.example.tests", "backup.example.test", false},
        WildcardCase{"ShorterText", "backup.example.tes", "backup.example.test", false},
        WildcardCase{"StarMatchesARun", "[127.0.0.1]:2222", "[127.0.0.*]:2222", true},
        WildcardCase{"StarMatchesSeveralCharacters", "[127.0.0.123]:2222", "[127.0.0.*]:2222", true},
        WildcardCase{"StarMatchesNothing", "[127.0.0.]:2222", "[127.0.0.*]:2222", true},
        WildcardCase{"StarAloneMatchesAnything", "[127.0.0.1]:2222", "*", true},
        WildcardCase{"StarAloneMatchesEmptyText", "", "*", true},
        WildcardCase{"StarDoesNotSkipTheRestOfThePattern", "[127.0.0.1]:2223", "[127.0.0.*]:2222", false},
        WildcardCase{"QuestionMarkMatchesOneCharacter", "[127.0.0.1]:2222", "[127.0.0.?]:2222", true},
        WildcardCase{"QuestionMarkDoesNotMatchTwo", "[127.0.0.12]:2222", "[127.0.0.?]:2222", false},
        WildcardCase{"QuestionMarkDoesNotMatchNone", "[127.0.0.]:2222", "[127.0.0.?]:2222", false},
        WildcardCase{"StarsBackTrack", "abcbcbd", "*bc*bd", true},
        WildcardCase{"StarsBackTrackWithoutMatch", "abcbcbe", "*bc*bd", false},
        WildcardCase{"BracketsAreLiteral", "h", "[h]", false},
        WildcardCase{"CaseCounts", "Host", "host", false},
        WildcardCase{"EmptyPatternMatchesOnlyEmptyText", "h", "", false},
        WildcardCase{"EmptyPatternAndText", "", "", true}),
    CaseName());

struct HostPatternCase {
  std::string name;
  std::string host;
  std::string patterns;
  // Three outcomes, not two: a negated match differs from no match, because it also cancels a
  // positive match elsewhere in the same list.
  HostPatternMatch expected;
};

class HostPatternsTest : public ::testing::TestWithParam<HostPatternCase> {};

TEST_P(HostPatternsTest, MatchAsOpenSshMatchHostname) {
  const auto& c = GetParam();
  EXPECT_EQ(match_host_patterns(c.host, c.patterns), c.expected) << c.host << " ~ " << c.patterns;
}

// 1023 characters is the shortest pattern tested as too long; substr(1) makes the 1022 characters
// that still fit. In both cases "h.test" stands before it and matches, so the long pattern must
// undo a match that was already found, not merely fail to match itself.
const std::string kTooLongPattern(1023, 'x');

// A negation wins wherever it stands, so the list has to be read to its end even after a positive
// match: "h.test,!h.test" and "!h.test,h.test" are both negated. A negation that does not apply
// gives nothing by itself, so "!h.test" is no match for g.test. Capitals are evened out on both
// sides here, since wildcard_match compares exact characters.
INSTANTIATE_TEST_SUITE_P(
    Patterns, HostPatternsTest,
    ::testing::Values(
        HostPatternCase{"OnePattern", "h.test", "h.test", HostPatternMatch::positive},
        HostPatternCase{"SecondOfTwo", "h.test", "g.test,h.test", HostPatternMatch::positive},
        HostPatternCase{"NoneOfTwo", "h.test", "g.test,i.test", HostPatternMatch::none},
        HostPatternCase{"NegationAfterTheHost", "h.test", "h.test,!h.test", HostPatternMatch::negated},
        HostPatternCase{"NegationBeforeTheHost", "h.test", "!h.test,h.test", HostPatternMatch::negated},
        HostPatternCase{"NegationExcludesFromAWildcard", "h.test", "*,!h.test", HostPatternMatch::negated},
        HostPatternCase{"NegationOfAnotherHost", "g.test", "*,!h.test", HostPatternMatch::positive},
        HostPatternCase{"NegationAloneIsNoMatch", "g.test", "!h.test", HostPatternMatch::none},
        HostPatternCase{"NegatedWildcard", "h.test", "!*", HostPatternMatch::negated},
        HostPatternCase{"PatternInCapitals", "backup.example.test", "BACKUP.Example.TEST",
                        HostPatternMatch::positive},
        HostPatternCase{"HostInCapitals", "BACKUP.example.test", "backup.example.test", HostPatternMatch::positive},
        HostPatternCase{"PortFormNeedsItsPort", "[h.test]:2222", "h.test", HostPatternMatch::none},
        HostPatternCase{"PortFormWithWildcards", "[127.0.0.1]:2222", "[127.0.0.?]:22*", HostPatternMatch::positive},
        HostPatternCase{"EmptyPatternsAroundCommas", "h.test", ",h.test,", HostPatternMatch::positive},
        // OpenSSH answers "no match" for the whole list when a pattern does not
        // fit its 1024-byte buffer.
        HostPatternCase{"APatternTooLongForOpenSsh", "h.test", "h.test," + kTooLongPattern, HostPatternMatch::none},
        HostPatternCase{"ThePatternJustShortEnough", "h.test", "h.test," + kTooLongPattern.substr(1),
                        HostPatternMatch::positive}),
    CaseName());

// ------------------------------------------------------------------ base64

struct Base64Case {
  std::string name;
  std::string text;
  // Nothing means the text is not base64. That differs from an empty string, which is the proper
  // result of decoding empty text.
  std::optional<std::string> bytes;
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, DecodesAsOpenSshB64Pton) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

// Padding is required and the bits it leaves over must be zero. "QQ==" is 010000 010000: the first
// eight bits are 'A' and the last four are zero. "QR==" is 010000 010001, which gives the same 'A'
// but leaves 0001, so it is refused. Whitespace is skipped wherever it stands, even between the
// two padding signs, whereas other foreign characters make the whole text invalid.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Test,
    ::testing::Values(Base64Case{"WholeGroups", "QUJD", "ABC"}, Base64Case{"OnePadding", "QUI=", "AB"},
                      Base64Case{"TwoPaddings", "QQ==", "A"}, Base64Case{"Empty", "", ""},
                      Base64Case{"CarriageReturnAtTheEnd", "QUI=\r", "AB"},
                      Base64Case{"WhitespaceInside", "Q U\vI\f=", "AB"},
                      Base64Case{"MissingPadding", "QUI", std::nullopt},
                      Base64Case{"MissingSecondPadding", "QQ=", std::nullopt},
                      Base64Case{"PaddingTooEarly", "Q===", std::nullopt},
                      Base64Case{"LeftOverBitsNotZero", "QR==", std::nullopt},
                      Base64Case{"TextAfterPadding", "QQ==QQ==", std::nullopt},
                      Base64Case{"NotBase64", "QU!D", std::nullopt},
                      Base64Case{"SpaceBetweenPaddings", "QQ= =", "A"},
                      // Read by OpenSSL's block decoder as zero bits, as the end
                      // of the text and as an error: none of them is base64.
                      Base64Case{"PaddingInsideAGroup", "Q=JD", std::nullopt},
                      Base64Case{"DashesAtTheEnd", "QUJD----", std::nullopt},
                      Base64Case{"ByteOutsideAscii", "QUJ\xc4", std::nullopt}),
    CaseName());

TEST(Base64, EncodingRoundTripsEveryRemainder) {
  // The lengths 0 to 4 cover the three remainders of a division by 3, which give no, two or one
  // padding sign. The last text needs its explicit length: it starts with a zero byte, where a
  // plain literal would end.
  const std::initializer_list<std::string> texts = {"", "A", "AB", "ABC", "ABCD", std::string("\0\xff\x10", 3)};
  for (const auto& bytes : texts) {
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes);
  }
  // A fixed result beside the round trips, which would also pass if the encoder and the decoder
  // shared the same mistake.
  EXPECT_EQ(encode_base64("AB"), "QUI=");
}

TEST(Base64, TextLongerThanOneCodecCallRoundTrips) {
  // OpenSSL's codec counts in int and is fed in pieces of a few MiB: the
  // bytes must come through whole across the places where one piece ends.
  const std::string bytes = testing::patterned_bytes((std::size_t{3} << 21) + 2, 7);
  // The input is 6291458 bytes: 2097152 whole groups of three and two bytes more. That makes
  // 2097153 groups of four characters, 8388612 in all, and a last group that is padded.
  const std::string text = encode_base64(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  // Whole groups of three come before the last two bytes, so the final four characters depend on
  // those two bytes alone. Padding written at the end of an inner piece would shift them or change
  // the size.
  EXPECT_EQ(text.substr(text.size() - 4), encode_base64(bytes.substr(bytes.size() - 2)));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes, as EXPECT_EQ
  // would.
  EXPECT_TRUE(decode_base64(text) == bytes);
}

// --------------------------------------------------------------- the lines

struct ParsedLine {
  KnownHostMarker marker;
  std::string hosts;
  // The type read from the key itself, so a line naming "rsa-sha2-512" yields "ssh-rsa". It is
  // empty for a line that is kept although its type is not known here: such a line still names its
  // hosts, which matters when keys_for_server decides whether to fall back to the plain name.
  std::string key_type;
  // Set when the line held a host certificate; key_type is then the type of the key it certifies,
  // without the certificate suffix. The default lets the other cases leave it out.
  bool certificate = false;
};

struct LineCase {
  std::string name;
  std::string line;
  std::optional<ParsedLine> expected;  // nothing: the line is left out
};

class KnownHostsLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(KnownHostsLineTest, IsReadAsOpenSshReadsIt) {
  const auto& c = GetParam();
  // The line end is added here, so the cases hold bare lines; a last line without one is tested in
  // EveryLineIsReadWithOrWithoutAFinalLineEnd.
  const auto lines = parse_known_hosts(c.line + "\n");
  if (!c.expected) {
    EXPECT_TRUE(lines.empty()) << c.line;
    return;
  }
  // An assertion and not an expectation, because the checks below index lines[0], which does not
  // exist when the line was left out.
  ASSERT_EQ(lines.size(), 1u) << c.line;
  EXPECT_EQ(lines[0].marker, c.expected->marker);
  EXPECT_EQ(lines[0].hosts, c.expected->hosts);
  EXPECT_EQ(lines[0].key_type, c.expected->key_type);
  EXPECT_EQ(lines[0].certificate, c.expected->certificate);
}

// Built from kKey when the program starts. Constants of one source file are initialised from top
// to bottom, so this has to stay below kKey.
const std::string kKeyBase64 = kKey.substr(kKey.find(' ') + 1);

// The named type and the key bytes must agree: kKey's bytes behind "ecdsa-sha2-nistp256" drop the
// line. The bytes must also fill the key exactly. An Ed25519 blob has 51 bytes (4 + 11 for the
// type, 4 + 32 for the key), so one cut to 40 and one with an extra "x" are both refused even
// though their base64 is valid.
INSTANTIATE_TEST_SUITE_P(
    Lines, KnownHostsLineTest,
    ::testing::Values(
        LineCase{"PlainKey", "h.test " + kKey, ParsedLine{KnownHostMarker::none, "h.test", "ssh-ed25519"}},
        LineCase{"WithComment", "h.test,g.test " + kKey + " root@h two words",
                 ParsedLine{KnownHostMarker::none, "h.test,g.test", "ssh-ed25519"}},
        LineCase{"IndentedWithTabs", " \th.test\t\t" + kKey,
                 ParsedLine{KnownHostMarker::none, "h.test", "ssh-ed25519"}},
        LineCase{"CarriageReturnAtTheEnd", "h.test " + kKey + "\r",
                 ParsedLine{KnownHostMarker::none, "h.test", "ssh-ed25519"}},
        LineCase{"Revoked", "@revoked * " + kKey, ParsedLine{KnownHostMarker::revoked, "*", "ssh-ed25519"}},
        LineCase{"RevokedSeparatedByTabs", "@revoked\th.test\t" + kKey.substr(0, 11) + "\t" + kKeyBase64,
                 ParsedLine{KnownHostMarker::revoked, "h.test", "ssh-ed25519"}},
        // OpenSSH ends a marker at the line's first space, so a tab after
        // the marker and a space later make an unknown marker.
        LineCase{"MarkerEndedByATabBeforeASpace", "@revoked\th.test " + kKey, std::nullopt},
        LineCase{"CertAuthority", "@cert-authority *.test " + kKey,
                 ParsedLine{KnownHostMarker::cert_authority, "*.test", "ssh-ed25519"}},
        LineCase{"UnknownMarker", "@revoke h.test " + kKey, std::nullopt},
        LineCase{"TwoMarkers", "@revoked @revoked h.test " + kKey, std::nullopt},
        LineCase{"Comment", "# h.test " + kKey, std::nullopt},
        LineCase{"IndentedComment", "  # h.test " + kKey, std::nullopt},
        LineCase{"Blank", " \t", std::nullopt},
        LineCase{"HostOnly", "h.test", std::nullopt},
        LineCase{"MarkerOnly", "@revoked", std::nullopt},
        LineCase{"NoKeyAfterTheType", "h.test ssh-ed25519", std::nullopt},
        LineCase{"CommentInsteadOfAKey", "h.test #" + kKey, std::nullopt},
        // Kept: OpenSSH may know the type, and then the line names its hosts.
        LineCase{"KeyTypeRespaldoDoesNotKnow", "h.test sk-ssh-ed25519@openssh.com " + kKeyBase64,
                 ParsedLine{KnownHostMarker::none, "h.test", ""}},
        LineCase{"KeyTypeRespaldoDoesNotKnowWithoutAKey", "h.test sk-ssh-ed25519@openssh.com", std::nullopt},
        LineCase{"KeyOfAnotherTypeThanNamed", "h.test ecdsa-sha2-nistp256 " + kKeyBase64, std::nullopt},
        LineCase{"KeyNotBase64", "h.test ssh-ed25519 " + kKeyBase64.substr(0, 20) + "!" + kKeyBase64.substr(21),
                 std::nullopt},
        LineCase{"KeyCutShort", "h.test ssh-ed25519 " + encode_base64(blob_of(kKey).substr(0, 40)), std::nullopt},
        LineCase{"KeyWithTrailingBytes", "h.test ssh-ed25519 " + encode_base64(blob_of(kKey) + "x"), std::nullopt},
        LineCase{"EcdsaKey", "h.test " + kEcdsaKey, ParsedLine{KnownHostMarker::none, "h.test", "ecdsa-sha2-nistp256"}},
        LineCase{"RsaKey", "h.test ssh-rsa " + kRsaKeyBase64, ParsedLine{KnownHostMarker::none, "h.test", "ssh-rsa"}},
        LineCase{"RsaKeyUnderItsSha2Name", "h.test rsa-sha2-512 " + kRsaKeyBase64,
                 ParsedLine{KnownHostMarker::none, "h.test", "ssh-rsa"}},
        LineCase{"Certificate", "h.test " + kCertificateOfKey,
                 ParsedLine{KnownHostMarker::none, "h.test", "ssh-ed25519", true}},
        LineCase{"HashedName", kHashedName + " " + kKey,
                 ParsedLine{KnownHostMarker::none, kHashedName, "ssh-ed25519"}}),
    CaseName());

TEST(KnownHostsLines, EveryLineIsReadWithOrWithoutAFinalLineEnd) {
  // Four lines, of which the empty one and the comment give no entry, and the last ends with the
  // text itself. The differing keys checked below show that both entries kept their own key.
  const auto lines = parse_known_hosts("a.test " + kKey + "\r\n\r\n# c\r\nb.test " + kOtherKey);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].hosts, "a.test");
  EXPECT_EQ(lines[1].hosts, "b.test");
  EXPECT_NE(lines[0].key, lines[1].key);
}

// The parser stores the plain key found inside a certificate, in the same form as for a plain
// line. Revoking a certificate therefore also revokes its key, which the case RevokedAsCertificate
// below relies on.
TEST(KnownHostsLines, ACertificateCarriesTheKeyItCertifies) {
  const auto lines = parse_known_hosts("h.test " + kKey + "\n@revoked h.test " + kCertificateOfKey + "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].key, lines[0].key);
  // canonical_public_key gives the presented blob the same form as the parsed lines, so that the
  // two can be compared byte for byte.
  EXPECT_EQ(canonical_public_key(blob_of(kKey))->key, lines[0].key);
}

TEST(KnownHostsLines, AnRsaKeyWithLeadingZerosIsTheSameKey) {
  // OpenSSH reads a multiple-precision integer with needless leading zero
  // bytes as the same number.
  const std::string blob = blob_of("ssh-rsa " + kRsaKeyBase64);
  // "ssh-rsa" (4 + 7 bytes), then e as length 3 and 01 00 01.
  std::string padded = blob.substr(0, 11) + std::string("\0\0\0\5\0\0\x01\x00\x01", 9) + blob.substr(18);
  // The exponent field takes bytes 11 to 17, a length of 3 and 01 00 01; here it is replaced by a
  // length of 5 and 00 00 01 00 01, the same number. The assertion guards the dereference on the
  // next line.
  ASSERT_TRUE(canonical_public_key(padded));
  EXPECT_EQ(canonical_public_key(padded)->key, canonical_public_key(blob)->key);
  // A negative number is no RSA key.
  padded = blob.substr(0, 11) + std::string("\0\0\0\3\x81\x00\x01", 7) + blob.substr(18);
  // The first byte of this exponent is 0x81. Its top bit is the sign in SSH's integer format, so
  // without a leading zero byte the value is negative.
  EXPECT_FALSE(canonical_public_key(padded));
}

// ------------------------------------------------------- hashed host names

TEST(HashedHostNames, MatchTheNameTheyWereMadeFromOnly) {
  EXPECT_TRUE(is_well_formed_hashed_name(kHashedName));
  EXPECT_TRUE(hashed_name_matches(kHashedName, kName));
  // The port is part of the hashed text, so a neighbouring port or the name without a port gives
  // another hash. A hash allows no partial or wildcard match.
  EXPECT_FALSE(hashed_name_matches(kHashedName, "[backup.example.test]:224"));
  EXPECT_FALSE(hashed_name_matches(kHashedName, "backup.example.test"));
  // The name is put in lower case before it is looked up, since a hash of other capitals would not
  // match. Brackets and port are written for a port other than 22; with 22 the bare name is used.
  EXPECT_EQ(known_hosts_name("Backup.Example.TEST", 223), kName);
  EXPECT_EQ(known_hosts_name("Backup.Example.TEST", 22), "backup.example.test");
}

TEST(HashedHostNames, OnlyOpenSshsExactFormIsAHashedName) {
  // After the three characters "|1|" the salt takes 28 characters, the base64 of 20 bytes. The
  // separator is then at position 31 and the hash starts at 32.
  const std::string salt = kHashedName.substr(3, 28);
  const std::string hash = kHashedName.substr(32);
  // The field with "\v" has to be refused by its written form, because decode_base64 skips
  // whitespace and would return the right hash bytes. The last field would match kName if it were
  // split at the comma like a pattern list.
  for (const std::string& field : {"|2|" + salt + "|" + hash,              // another hash kind
                                   "|1|" + salt + hash,                    // no separator
                                   "|1|" + salt.substr(4) + "|" + hash,    // salt too short
                                   "|1|" + salt + "|" + hash + "AAAA",     // hash too long
                                   "|1|" + salt + "|" + hash + "\v",       // not canonical
                                   "|1|" + salt + "|" + hash + "," + kName}) {  // no patterns after a hash
    SCOPED_TRACE(field);
    EXPECT_FALSE(is_well_formed_hashed_name(field));
    const auto lines = parse_known_hosts(field + " " + kKey + "\n");
    // A malformed hash does not drop the line: the key after it is valid, so the line is parsed,
    // but its host field must then match nobody.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(keys_for_host(lines, kName, hashed_name_matches).known.empty());
  }
}

// ------------------------------------------- the decision about a host key

struct DecisionCase {
  std::string name;
  std::string known_hosts;
  HostKeyStatus status;  // for the server presenting kKey
  // The names host_key_algorithms returns, in order. They come from the keys held for the server
  // and not from the one presented, so they may be filled while the status is unknown (WrongKey)
  // or revoked (another key of the same type is still held).
  std::vector<std::string> offered;
};

class KnownHostsDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

// One KeysForHost answers both questions, which algorithms to ask for and whether the key then
// presented is acceptable, so each case checks the two together.
TEST_P(KnownHostsDecisionTest, DecidesAsOpenSsh) {
  const auto& c = GetParam();
  const KeysForHost keys =
      keys_for_server(parse_known_hosts(c.known_hosts), "backup.example.test", 223, hashed_name_matches);
  EXPECT_EQ(host_key_status(keys, blob_of(kKey)), c.status) << c.known_hosts;
  EXPECT_EQ(host_key_algorithms(keys), c.offered) << c.known_hosts;
}

// Ends with its line end, so the cases can put a marker directly before it and join several copies
// into one file.
const std::string kLine = kName + " " + kKey + "\n";
const std::vector<std::string> kEd25519 = {"ssh-ed25519"};
const std::vector<std::string> kNothing = {};

// A revocation wins in either order and needs no plain line of its own. The plain name is
// consulted when no unmarked line names the server with its port; if one does, even with another
// key or a type not known here, plain-name lines count neither as known nor as revoked. Marked
// lines do not stop the fallback. In TypesInTheFilesOrder the single RSA key gives three names,
// because one RSA key can sign with any of the three algorithms, and the repeated kLine adds
// "ssh-ed25519" once.
INSTANTIATE_TEST_SUITE_P(
    Files, KnownHostsDecisionTest,
    ::testing::Values(
        DecisionCase{"PlainLine", kLine, HostKeyStatus::known, kEd25519},
        DecisionCase{"RevokedBeforeThePlainLine", "@revoked " + kLine + kLine, HostKeyStatus::revoked, kNothing},
        DecisionCase{"RevokedAfterThePlainLine", kLine + "@revoked " + kLine, HostKeyStatus::revoked, kNothing},
        DecisionCase{"RevokedForEveryHost", "@revoked * " + kKey + "\n" + kLine, HostKeyStatus::revoked, kNothing},
        DecisionCase{"RevokedAsCertificate", kLine + "@revoked " + kName + " " + kCertificateOfKey + "\n",
                     HostKeyStatus::revoked, kNothing},
        DecisionCase{"RevokedForAnotherHostOnly", "@revoked other.test " + kKey + "\n" + kLine, HostKeyStatus::known,
                     kEd25519},
        DecisionCase{"RevokedKeyBesideAnotherOfItsType", "@revoked " + kLine + kName + " " + kOtherKey + "\n",
                     HostKeyStatus::revoked, kEd25519},
        DecisionCase{"AnotherKeyRevoked", "@revoked * " + kOtherKey + "\n" + kLine, HostKeyStatus::known, kEd25519},
        DecisionCase{"HostAndItsNegation", kName + ",!" + kName + " " + kKey + "\n", HostKeyStatus::unknown, kNothing},
        DecisionCase{"NegationAndTheHost", "!" + kName + "," + kName + " " + kKey + "\n", HostKeyStatus::unknown,
                     kNothing},
        DecisionCase{"EveryHost", "* " + kKey + "\n", HostKeyStatus::known, kEd25519},
        DecisionCase{"QuestionMark", "[backup.example.tes?]:223 " + kKey + "\n", HostKeyStatus::known, kEd25519},
        DecisionCase{"Star", "[backup.*]:223 " + kKey + "\n", HostKeyStatus::known, kEd25519},
        DecisionCase{"NameInCapitals", "[Backup.Example.TEST]:223 " + kKey + "\n", HostKeyStatus::known, kEd25519},
        DecisionCase{"AnotherPort", "[backup.example.test]:224 " + kKey + "\n", HostKeyStatus::unknown, kNothing},
        // OpenSSH's ssh looks a server on another port up under its plain
        // name as well when no unmarked line names it with the port.
        DecisionCase{"DefaultPortForm", "backup.example.test " + kKey + "\n", HostKeyStatus::known, kEd25519},
        DecisionCase{"DefaultPortFormWhenThePortFormHasAnotherKey",
                     kName + " " + kOtherKey + "\nbackup.example.test " + kKey + "\n", HostKeyStatus::unknown,
                     kEd25519},
        DecisionCase{"DefaultPortFormWhenThePortFormHasAKeyRespaldoDoesNotKnow",
                     kName + " sk-ssh-ed25519@openssh.com " + kKeyBase64 + "\nbackup.example.test " + kKey + "\n",
                     HostKeyStatus::unknown, kNothing},
        DecisionCase{"DefaultPortFormWhenThePortFormHasOnlyMarkedLines",
                     "@cert-authority " + kName + " " + kOtherKey + "\n@revoked " + kName + " " + kOtherKey +
                         "\nbackup.example.test " + kKey + "\n",
                     HostKeyStatus::known, kEd25519},
        DecisionCase{"DefaultPortFormRevokedUnderThePortForm",
                     "@revoked " + kName + " " + kKey + "\nbackup.example.test " + kKey + "\n",
                     HostKeyStatus::revoked, kNothing},
        DecisionCase{"DefaultPortFormRevokedUnderThePlainName",
                     "@revoked backup.example.test " + kKey + "\nbackup.example.test " + kKey + "\n",
                     HostKeyStatus::revoked, kNothing},
        DecisionCase{"RevokedUnderThePlainNameOnly", "@revoked backup.example.test " + kKey + "\n" + kLine,
                     HostKeyStatus::known, kEd25519},
        DecisionCase{"HashedName", kHashedName + " " + kKey + "\n", HostKeyStatus::known, kEd25519},
        DecisionCase{"CertAuthorityOnly", "@cert-authority " + kLine, HostKeyStatus::unknown, kNothing},
        DecisionCase{"CertAuthorityAndThePlainLine", "@cert-authority " + kLine + kLine, HostKeyStatus::known,
                     kEd25519},
        DecisionCase{"CertificateOnly", kName + " " + kCertificateOfKey + "\n", HostKeyStatus::unknown, kNothing},
        DecisionCase{"WrongKey", kName + " " + kOtherKey + "\n", HostKeyStatus::unknown, kEd25519},
        DecisionCase{"OnlyAKeyOfAnotherType", kName + " " + kEcdsaKey + "\n", HostKeyStatus::unknown,
                     std::vector<std::string>{"ecdsa-sha2-nistp256"}},
        DecisionCase{"TypesInTheFilesOrder",
                     kName + " " + kEcdsaKey + "\n" + kName + " ssh-rsa " + kRsaKeyBase64 + "\n" + kLine + kLine,
                     HostKeyStatus::known,
                     std::vector<std::string>{"ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa",
                                              "ssh-ed25519"}},
        DecisionCase{"CommentsBlankLinesAndCrLf", "# keys\r\n\r\n   \r\n" + kName + " " + kKey + " comment\r\n",
                     HostKeyStatus::known, kEd25519},
        DecisionCase{"UnreadableLinesAroundIt", "@revoke " + kLine + "garbage\n" + kLine + "@revoked\n",
                     HostKeyStatus::known, kEd25519},
        DecisionCase{"EmptyFile", "", HostKeyStatus::unknown, kNothing}),
    CaseName());

TEST(KnownHostsDecision, APresentedCertificateOrGarbageIsNeverKnown) {
  const KeysForHost keys =
      keys_for_server(parse_known_hosts("* " + kKey + "\n"), "backup.example.test", 223, hashed_name_matches);
  // The certificate holds kKey, and "*" admits kKey for every host, yet the presented certificate
  // is not reduced to the key inside it. That is done for lines of the file, where it serves
  // revocation.
  EXPECT_EQ(host_key_status(keys, blob_of(kCertificateOfKey)), HostKeyStatus::unknown);
  EXPECT_EQ(host_key_status(keys, ""), HostKeyStatus::unknown);
  // One byte after a complete key is enough to make it another blob; a comparison of the beginning
  // alone would accept it.
  EXPECT_EQ(host_key_status(keys, blob_of(kKey) + "x"), HostKeyStatus::unknown);
}

// The line a person is pointed at: counted in the file as an editor counts,
// whatever OpenSSH skips on the way.
TEST(KnownHostsDecision, TheAdmittingLineIsTheFirstUnmarkedLineWithTheKey) {
  const struct {
    const char* what;
    std::string known_hosts;
    std::optional<int> line;
  } cases[] = {
      {"unreadable lines before it", "@revoke " + kLine + "garbage\n" + kLine + kLine, 3},
      {"comments, blank lines and CR LF", "# keys\r\n\r\n   \r\n" + kName + " " + kKey + "\r\n", 4},
      {"after another key and a certificate authority", kName + " " + kOtherKey + "\n@cert-authority " + kLine + kLine,
       3},
      {"revoked", kLine + "@revoked * " + kKey + "\n", std::nullopt},
      {"another key only", kName + " " + kOtherKey + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const KeysForHost keys =
        keys_for_server(parse_known_hosts(c.known_hosts), "backup.example.test", 223, hashed_name_matches);
    EXPECT_EQ(admitting_line(keys, blob_of(kKey)), c.line);
  }
}

// A file without a key for the server most often means a mistyped host or
// port: the message names what the file does hold, as written, and how to
// fetch the server's key.
TEST(KnownHostsDecision, AFileWithoutTheServerNamesTheHostsItHolds) {
  // In the first case the negated name and the two marked lines are left out, names are shown in
  // lower case, and backup.example.test appears once although two lines name it. Hashed names
  // cannot be shown, so their lines are counted, 2 here even though both hold the same hash. In
  // the second case five of seven names are shown and the rest becomes "2 more".
  const struct {
    const char* what;
    std::string known_hosts;
    std::string names;
  } cases[] = {
      {"patterns, markers and hashed names",
       "Backup.Example.test,!evil.test,10.0.0.1 " + kKey + "\n@revoked revoked.test " + kKey +
           "\n@cert-authority *.ca.test " + kKey + "\n[Other.test]:2222 " + kKey + "\nbackup.example.test " +
           kOtherKey + "\n" + kHashedName + " " + kKey + "\n" + kHashedName + " " + kOtherKey + "\n",
       "; it names backup.example.test, 10.0.0.1, [other.test]:2222 and 2 hashed entries: "},
      {"more names than are shown",
       "a.test,b.test,c.test " + kKey + "\nd.test,e.test,f.test,g.test " + kKey + "\n" + kHashedName + " " + kKey +
           "\n",
       "; it names a.test, b.test, c.test, d.test, e.test, 2 more and 1 hashed entry: "},
      {"comments only", "# nothing yet\n", "; it names no host: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::TempDir dir;
    const auto file = dir.path() / "known_hosts";
    testing::write_file(file, c.known_hosts);
    try {
      // Has to throw SettingsError. A normal return reaches ADD_FAILURE, and an exception of
      // another type leaves the test body and fails the test as well.
      held_host_key_algorithms(file.string(), "Nowhere.test", 223);
      ADD_FAILURE() << "a key was found";
    } catch (const SettingsError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("holds no key for [nowhere.test]:223" + c.names), std::string::npos) << message;
      // The suggested command keeps the host as the caller spelled it and passes the port as an
      // option, while the first half of the message uses the lower-case bracketed form that is
      // looked up in the file.
      EXPECT_NE(message.find("\"ssh-keyscan -t ed25519 -p 223 Nowhere.test\""), std::string::npos) << message;
    }
  }
}

// As ssh-keygen -l shows it: base64 of the 32 bytes, without the padding.
TEST(KnownHostsDecision, AFingerprintIsWrittenAsOpenSshWritesIt) {
  std::string digest(32, '\0');
  // With the last byte at 1 the ending shows that no bits are lost. Thirty zero bytes give 40
  // times 'A'; the remaining 00 01, filled up with two zero bits, is 000000 000000 000100, or
  // "AAE". That makes 42 times 'A' and an 'E', 43 characters once the padding sign is dropped.
  digest[31] = '\x01';
  EXPECT_EQ(openssh_sha256_fingerprint(digest), "SHA256:" + std::string(42, 'A') + "E");
  EXPECT_EQ(key_blob_type(blob_of(kKey)), "ssh-ed25519");
  EXPECT_EQ(key_blob_type(""), "");
}

// ------------------------------------- the host-key types a server offers

std::string uint32_bytes(std::size_t value) {
  std::string bytes(4, '\0');
  // Highest byte first, as SSH writes its lengths: 4000 is 0x0fa0 and becomes 00 00 0f a0. The
  // shift binds tighter than the mask. A value beyond 32 bits would lose its upper part.
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * (3 - i)) & 0xff);
  return bytes;
}

// The start of a server's stream: its identification, then one packet with
// `payload`.
std::string server_stream(const std::string& payload, const std::string& before = "") {
  // Four bytes is the least padding SSH allows. The packet length counts the padding-length byte,
  // the payload and the padding, but not its own four bytes, hence the 1 in the sum below.
  const std::string padding(4, '\0');
  return before + "SSH-2.0-OpenSSH_9.2\r\n" + uint32_bytes(1 + payload.size() + padding.size()) +
         static_cast<char>(padding.size()) + payload + padding;
}

// Builds the start of a key-exchange message: its number 20 (0x14), 16 cookie bytes, the
// key-exchange list of 11 characters ("curve25519,"), the host-key list, and an empty list after
// it. The length written for the host-key list is a separate argument, so that a test can claim
// more than is there.
std::string kexinit(const std::string& host_key_list, std::size_t claimed_length) {
  return std::string(1, '\x14') + std::string(16, 'c') + uint32_bytes(11) + "curve25519," +
         uint32_bytes(claimed_length) + host_key_list + uint32_bytes(0);
}

// The server's own list, read from a stream the server controls: whatever
// does not hold it whole gives nothing, and nothing is read beyond the bytes.
TEST(OfferedHostKeys, AreReadFromTheServersFirstKeyExchangeMessageOnly) {
  // A correct stream claims this list's own size; other cases alter one thing at a time, so a
  // result of nothing can be traced to that change.
  const std::string list = "ssh-ed25519,rsa-sha2-512";
  const std::string whole = server_stream(kexinit(list, list.size()));
  using Offered = std::optional<std::vector<std::string>>;
  // The stream cut by 8 bytes loses the padding (4) and the empty list (4), so the host-key list
  // itself is still whole; the answer is nothing all the same, because the packet is incomplete.
  // The claim of 4000 must be checked against the packet's end before reading. In the next case
  // the message number alone differs, 0x15 for 0x14, and in the last the packet is intact but no
  // identification line introduces it.
  const struct {
    const char* what;
    std::string stream;
    Offered offered;
  } cases[] = {
      {"whole", whole, std::vector<std::string>{"ssh-ed25519", "rsa-sha2-512"}},
      {"after a notice line", server_stream(kexinit(list, list.size()), "welcome\r\n"),
       std::vector<std::string>{"ssh-ed25519", "rsa-sha2-512"}},
      {"cut short", whole.substr(0, whole.size() - 8), std::nullopt},
      {"a list longer than the packet", server_stream(kexinit(list, 4000)), std::nullopt},
      {"another message", server_stream("\x15" + kexinit(list, list.size()).substr(1)), std::nullopt},
      {"no identification line", whole.substr(whole.find('\n') + 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(offered_host_key_algorithms(c.stream), c.offered);
  }
}

}  // namespace
}  // namespace respaldo
