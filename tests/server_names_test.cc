// Names on a real OpenSSH server on loopback: names that look like another
// file's temporary name, disks that take different names as one, deep trees
// of new folders, and names and passwords chosen by someone who wants to steer
// the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fs/file_reader.h"
#include "fs/path_text.h"
#include "run/backup_run.h"
#include "support/folding_mounts.h"
#include "support/lines.h"
#include "support/named_cases.h"
#include "support/real_server_test.h"
#include "support/subprocess.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "transfer/remote_names.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrintTo;
using testing::read_file;
using testing::run_program;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::write_file;
using testing::Lines;
using testing::sorted;
using testing::RealServerTest;

// A name spelled like the shortened temporary name of a longer one in the same
// folder: both are on their way at once, and each copy holds its own file.
TEST_F(RealServerTest, ANameSpelledLikeAnotherFilesTemporaryNameKeepsBothCopiesApart) {
  const std::string longer = std::string(250, 'y');
  std::string spelled_alike = temporary_remote_name(longer);
  spelled_alike.resize(spelled_alike.size() - std::string(".respaldo-part").size());
  ASSERT_EQ(spelled_alike.size(), 241u);
  write_file(local() / longer, std::string(300'000, 'L'));
  write_file(local() / spelled_alike, std::string(200'000, 'S'));

  MemoryConsole out;
  main(config(), out);

  EXPECT_EQ(read_file(remote() / longer), std::string(300'000, 'L'));
  EXPECT_EQ(read_file(remote() / spelled_alike), std::string(200'000, 'S'));
  EXPECT_EQ(Lines(out.lines.end() - 3, out.lines.end()), (Lines{"Archivos subidos: 2", "", "\u2713 Archivos eliminados: 2"}));
}

// The remote folder on a disk that takes different names as one, as the disks
// of Windows, macOS, exFAT and many NAS boxes do, mounted for the test.
struct FoldingDiskCase {
  const char* name;
  bool exfat;  // otherwise the disk that compares names after NFC
  // Local files, by their UTF-8 path below the local folder.
  std::vector<std::string> files;
  // Pairs of them that the disk takes as one: of each, one goes and one stays.
  std::vector<std::pair<std::string, std::string>> clashing;
};

class FoldingDiskTest : public RealServerTest, public ::testing::WithParamInterface<FoldingDiskCase> {
 protected:
  void SetUp() override {
    RealServerTest::SetUp();
    if (IsSkipped()) return;
    if (GetParam().exfat) {
      RESPALDO_REQUIRE_MOUNT(testing::ExfatMount);
      exfat_ = std::make_unique<testing::ExfatMount>(server->remote_root() / "bk", server->account());
    } else {
      RESPALDO_REQUIRE_MOUNT(testing::NormalisingMount);
      normalising_ = std::make_unique<testing::NormalisingMount>(server->remote_root() / "bk", server->account());
    }
  }
  void TearDown() override {
    exfat_.reset();
    normalising_.reset();
  }

  std::unique_ptr<testing::ExfatMount> exfat_;
  std::unique_ptr<testing::NormalisingMount> normalising_;
};

TEST_P(FoldingDiskTest, OfTwoNamesTheDiskTakesAsOneOneGoesAndTheOtherStaysWithItsReason) {
  const FoldingDiskCase& c = GetParam();
  // Each file holds its own path, so that a copy tells whose bytes it holds.
  for (const auto& file : c.files) write_file(local() / path_from_utf8(file), file + std::string(100'000, '.'));

  MemoryConsole out;
  main(config(), out);

  const auto still_local = [this](const std::string& file) { return fs::exists(local() / path_from_utf8(file)); };
  std::size_t held_back = 0;
  for (const auto& [first, second] : c.clashing) {
    SCOPED_TRACE(first + " / " + second);
    EXPECT_NE(still_local(first), still_local(second));
    const std::string& stays = still_local(first) ? first : second;
    const std::string& went = still_local(first) ? second : first;
    const std::string stays_name = utf8(path_from_utf8(stays).filename());
    const auto line = std::find_if(out.lines.begin(), out.lines.end(), [&](const std::string& text) {
      return text.rfind("\u2717 Error subiendo " + stays_name + ": the server takes ", 0) == 0;
    });
    ASSERT_NE(line, out.lines.end()) << ::testing::PrintToString(out.lines);
    // It names what it clashes with: the file, or the folder on its way.
    const fs::path went_path = path_from_utf8(went);
    const fs::path stays_path = path_from_utf8(stays);
    auto went_part = went_path.begin();
    auto stays_part = stays_path.begin();
    while (*went_part == *stays_part) ++went_part, ++stays_part;
    EXPECT_NE(line->find(" and " + utf8(*went_part) + " in the same folder"), std::string::npos) << *line;
    ++held_back;
  }
  // Every copy on the server holds the bytes of the file verified under its
  // name; the files that stay are whole.
  for (const auto& file : c.files) {
    SCOPED_TRACE(file);
    if (still_local(file)) {
      EXPECT_EQ(read_file(local() / path_from_utf8(file)), file + std::string(100'000, '.'));
    } else {
      EXPECT_EQ(read_file(remote() / path_from_utf8(file)), file + std::string(100'000, '.'));
    }
  }
  EXPECT_NE(std::find(out.lines.begin(), out.lines.end(),
                      "Archivos subidos: " + std::to_string(c.files.size() - held_back)),
            out.lines.end())
      << ::testing::PrintToString(out.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, FoldingDiskTest,
    ::testing::Values(
        FoldingDiskCase{"ExfatLetterCase",
                        true,
                        {"A.txt", "a.txt", "Dir/x", "dir/x", "\u00c9t\u00e9.txt", "\u00e9t\u00e9.txt"},
                        {{"A.txt", "a.txt"}, {"Dir/x", "dir/x"}, {"\u00c9t\u00e9.txt", "\u00e9t\u00e9.txt"}}},
        FoldingDiskCase{"ExfatKeepsComposedAndDecomposedApart", true, {"caf\u00e9", "cafe\u0301"}, {}},
        FoldingDiskCase{"NormalisingComposition",
                        false,
                        {"caf\u00e9", "cafe\u0301", "A.txt", "a.txt", "Ma\u00f1ana/x", "Man\u0303ana/x"},
                        {{"caf\u00e9", "cafe\u0301"}, {"Ma\u00f1ana/x", "Man\u0303ana/x"}}}),
    testing::CaseName());

// A first run on a tree whose remote folders are all new: the folders are made
// level by level, with no more memory than a flat tree of as many files takes.
TEST_F(RealServerTest, ADeepTreeOfNewFoldersIsSentWholeInTheMemoryOfAFlatOne) {
  constexpr int kLevels = 600;  // one file at each level
  const auto peak_memory_kib = [this](const std::function<fs::path(int)>& folder_of_file) {
    fs::remove_all(local());
    fs::remove_all(remote());
    for (int level = 0; level < kLevels; ++level) {
      write_file(folder_of_file(level) / ("f" + std::to_string(level) + ".txt"), std::to_string(level));
    }
    // With the descriptors an account gets by default on Linux: the walk must
    // not hold two for every level on its way down.
    const auto result = run_program({"prlimit", "--nofile=1024", RESPALDO_BINARY},
                                    {"RESPALDO_CONFIG=" + write_settings(config()).string()}, 120s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Archivos subidos: " + std::to_string(kLevels) + "\n"), std::string::npos) << result.out;
    EXPECT_TRUE(fs::is_empty(local()));
    return result.peak_memory_kib;
  };
  [[maybe_unused]] const long flat = peak_memory_kib([this](int) { return local(); });
  fs::path deepest = remote();
  [[maybe_unused]] const long deep = peak_memory_kib([this](int level) {
    fs::path folder = local();
    for (int i = 0; i < level; ++i) folder /= "d";
    return folder;
  });
  for (int i = 0; i < kLevels - 1; ++i) deepest /= "d";
  EXPECT_EQ(read_file(deepest / ("f" + std::to_string(kLevels - 1) + ".txt")), std::to_string(kLevels - 1));
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer keeps freed memory aside for a while, so its peaks say
  // more about how much was allocated than about how much was held.)
  EXPECT_LT(deep, flat + 8 * 1024) << "peak KiB: flat " << flat << ", deep " << deep;
#endif
}


// Names and passwords chosen by someone who wants to steer the run.
class HostileInputTest : public RealServerTest {};

TEST_F(HostileInputTest, NamesNeverLeaveTheRemoteFolderNeverShareACopyAndPrintAsOneLineEach) {
  const std::map<std::string, std::string> carried = {
      {"col/x.txt", "slash"},
      {"same", "plain"},
      {"a\n\u2713 Subido: FORGED.txt", "newline"},
      {"b\nArchivos subidos: 999", "newline 2"},
      {"cr\rover", "carriage return"},
      {"\x1b[31mred", "escape"},
      {"bad\xff\xfe.bin", "invalid UTF-8"},
      {"ñandú", "letters"},
  };
  const std::map<std::string, std::string> refused = {
      {"..\\..\\..\\..\\.ssh\\authorized_keys", "ssh-ed25519 AAAA planted"},
      {"col\\x.txt", "backslash"},
      {"same\\", "trailing backslash"},
  };
  for (const auto& [name, content] : carried) write_file(local() / name, content);
  for (const auto& [name, content] : refused) write_file(local() / name, content);

  const auto result = run_respaldo(write_settings(config()));
  EXPECT_EQ(result.status, 0) << result.err;

  // Every request names a place inside the remote folder or one of the
  // folders above it that the run makes sure of, never a ".." component.
  const std::string inside = remote().string() + "/";
  for (const auto& request : server->sftp_request_records()) {
    for (const std::string& path : {request.path, request.new_path}) {
      if (path.empty()) continue;
      EXPECT_EQ(path.find("/.."), std::string::npos) << request.op << " " << path;
      EXPECT_TRUE(path.rfind(inside, 0) == 0 || inside.rfind(path, 0) == 0) << request.op << " " << path;
    }
  }
  EXPECT_FALSE(fs::exists(server->account().home / ".ssh" / "authorized_keys") &&
               read_file(server->account().home / ".ssh" / "authorized_keys").find("planted") != std::string::npos);

  // The server holds exactly the carried files, each with its own content;
  // the refused ones stay here, and only they.
  EXPECT_EQ(tree(remote()), carried);
  EXPECT_EQ(tree(local()), refused);

  // One line per file, none broken, none forged, all valid UTF-8.
  Lines lines;
  std::string rest = result.out;
  for (auto end = rest.find('\n'); end != std::string::npos; end = rest.find('\n')) {
    lines.push_back(rest.substr(0, end));
    rest.erase(0, end + 1);
  }
  const std::string backslash = ": the name holds a backslash, which remote paths take as a folder separator; the "
                                "file is never sent until it is renamed";
  EXPECT_EQ(sorted(Lines(lines.begin(), lines.begin() + 11)),
            sorted({"\u2713 Subido: x.txt", "\u2713 Subido: same", "\u2713 Subido: a\\n\u2713 Subido: FORGED.txt",
                    "\u2713 Subido: b\\nArchivos subidos: 999", "\u2713 Subido: cr\\rover", "\u2713 Subido: \\x1b[31mred",
                    "\u2713 Subido: bad\\xff\\xfe.bin", "\u2713 Subido: ñandú",
                    "\u2717 Error subiendo ..\\..\\..\\..\\.ssh\\authorized_keys" + backslash,
                    "\u2717 Error subiendo col\\x.txt" + backslash, "\u2717 Error subiendo same\\" + backslash}));
  EXPECT_EQ(Lines(lines.begin() + 11, lines.begin() + 13), (Lines{"", "Archivos subidos: 8"}));
}

TEST_F(HostileInputTest, APreviousCopySurvivesAConnectionCutWhileItIsBeingReplaced) {
  write_file(remote() / "base.sql", "the previous run's copy");
  testing::give_to_test_account(server->remote_root() / "bk");
  write_file(local() / "base.sql", std::string(4 * 1024 * 1024, 'n'));
  TcpProxyOptions options;
  options.cut_after_client_bytes = 1024 * 1024;
  TcpProxy proxy(server->port(), options);
  // The run ends at the cut, as one without tries does.
  SftpConfig cut_run = config(proxy.port());
  cut_run.RETRIES = 0;

  const auto result = run_respaldo(write_settings(cut_run));

  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(read_file(remote() / "base.sql"), "the previous run's copy");
  EXPECT_EQ(read_file(local() / "base.sql").size(), 4u * 1024 * 1024);

  // The next run replaces the copy, and the temporary one left behind with it.
  const auto next = run_respaldo(write_settings(config()));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(read_file(remote() / "base.sql").size(), 4u * 1024 * 1024);
  EXPECT_FALSE(fs::exists(remote() / "base.sql.respaldo-part"));
  EXPECT_FALSE(fs::exists(local() / "base.sql"));
}

TEST_F(HostileInputTest, ARefusedPasswordIsReportedWholeWhateverThePasswordLooksLike) {
  write_file(local() / "a.txt", "a");
  for (const std::string& password : {std::string("a"), std::string("s"), server->account().user}) {
    SCOPED_TRACE(password);
    SftpConfig c = config();
    c.SFTP_PASS = password;
    const auto result = run_respaldo(write_settings(c));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("respaldo: the server refused the password login", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("***"), std::string::npos) << result.err;
    if (password.size() > 1) {
      EXPECT_EQ(result.err.find(password), std::string::npos) << result.err;
    }
  }
  EXPECT_TRUE(fs::exists(local() / "a.txt"));
}

}  // namespace
}  // namespace respaldo
