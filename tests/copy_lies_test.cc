// The upload against a server that lies, or under which someone swaps names:
// each way a copy can fail to be the file's under its final name fails the
// file with its own line, the file stays off the list the clean-up deletes
// from, and the next run (a new session on the same disk, without the lie)
// sends it whole.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "sftp/sftp_client.h"
#include "support/manual_clock.h"
#include "support/named_cases.h"
#include "support/patterned_bytes.h"
#include "support/scripted_sftp_server.h"
#include "support/temp_dir.h"
#include "transfer/upload_directory.h"

namespace respaldo {
namespace {

using testing::PrintTo;
using testing::ScriptedServerOptions;
using testing::ScriptedSftpServer;
using Kind = testing::SftpRequestKind;
using Lines = std::vector<std::string>;

const std::string kPart = "/srv/a.bin.respaldo-part";
const std::string kFinal = "/srv/a.bin";

struct LieCase {
  std::string name;
  bool server_hashes;  // answers check-file-name
  VerifyMode verify;
  std::function<void(ScriptedSftpServer&)> lie;
  std::string line;  // of the run with the lie
};

class CopyLiesTest : public ::testing::TestWithParam<LieCase> {
 protected:
  CopyLiesTest() {
    disk->folders = {"/srv/", "/srv"};
    disk->files["/elsewhere"] = content;
    testing::write_file(dir.path() / "local" / "a.bin", content);
  }

  // One run's upload over a session of its own.
  VerifiedList run(ScriptedSftpServer& server, MemoryConsole& out) {
    SftpOptions options;
    options.ask_for_digests = true;
    SftpClient session(server.channel(), options, clock);
    UploadOptions upload;
    upload.verify = GetParam().verify;
    VerifiedList verified = upload_directory(session, (dir.path() / "local").string(), "/srv/", out, upload);
    session.close();
    return verified;
  }

  ScriptedServerOptions server_options() const {
    ScriptedServerOptions options;
    options.check_file = GetParam().server_hashes;
    return options;
  }

  const std::string content = testing::patterned_bytes(2 * 1024 * 1024 + 10, 11);
  testing::ManualClock clock;
  std::shared_ptr<testing::ScriptedDisk> disk = std::make_shared<testing::ScriptedDisk>();
  testing::TempDir dir{"respaldo-copy-lies"};
};

TEST_P(CopyLiesTest, TheFileFailsWithItsLineStaysAndTheNextRunSendsItWhole) {
  {
    ScriptedSftpServer lying(clock, server_options(), disk);
    GetParam().lie(lying);
    MemoryConsole out;
    const VerifiedList verified = run(lying, out);
    EXPECT_TRUE(verified.empty());
    EXPECT_EQ(out.lines, Lines{GetParam().line});
  }
  EXPECT_EQ(disk->files.at("/elsewhere"), content) << "nothing written through a link";

  ScriptedSftpServer honest(clock, server_options(), disk);
  MemoryConsole out;
  const VerifiedList verified = run(honest, out);
  EXPECT_EQ(out.lines, Lines{"\u2713 Subido: a.bin"});
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(honest.file(kFinal), content);
  EXPECT_FALSE(honest.has_link(kFinal));
  EXPECT_FALSE(honest.file(kPart).has_value());
}

const std::string kFailed = "\u2717 Error subiendo a.bin: ";
const std::string kRenameDone = "the server answered the rename of " + kPart + " to " + kFinal + " as done, but ";

INSTANTIATE_TEST_SUITE_P(
    Lies, CopyLiesTest,
    ::testing::Values(
        // Every WRITE answered OK and nothing written: zeros of the right size.
        LieCase{"WritesNotDoneFoundReadingBack", false, VerifyMode::kContent,
                [](ScriptedSftpServer& s) { s.lie(Kind::kWrite, kPart); },
                kFailed + "the copy " + kPart +
                    " on the server differs from the bytes sent in MiB 1 of 3 (bytes 0 to 1048575) (read back); it "
                    "is not put in place"},
        LieCase{"WritesNotDoneFoundByTheServersDigests", true, VerifyMode::kAuto,
                [](ScriptedSftpServer& s) { s.lie(Kind::kWrite, kPart); },
                kFailed + "the copy " + kPart +
                    " on the server differs from the bytes sent in MiB 1 of 3 (bytes 0 to 1048575) (the server's "
                    "SHA-256 of it); it is not put in place"},
        LieCase{"OneByteChanged", false, VerifyMode::kContent,
                [](ScriptedSftpServer& s) { s.change_byte_when_written(kPart, 2 * 1024 * 1024 + 1); },
                kFailed + "the copy " + kPart +
                    " on the server differs from the bytes sent in MiB 3 of 3 (bytes 2097152 to 2097161) (read back); "
                    "it is not put in place"},
        // The rename answered OK and not carried out: checked in every mode.
        LieCase{"RenameNotDone", false, VerifyMode::kSize,
                [](ScriptedSftpServer& s) { s.lie(Kind::kPosixRename, kPart); },
                kFailed + kRenameDone + "nothing is at " + kFinal},
        // A link put at the temporary name once the copy was closed.
        LieCase{"ALinkAtTheTemporaryName", false, VerifyMode::kSize,
                [](ScriptedSftpServer& s) {
                  s.after(Kind::kClose, [](ScriptedSftpServer& server, const testing::ServerRequest& request) {
                    if (request.path == kPart) server.swap_for_link(kPart, "/elsewhere");
                  });
                },
                kFailed + "lstat " + kPart + ": the name holds a link, not the copy that was written; it is removed"},
        // A link put at the final name right after the rename.
        LieCase{"ALinkAtTheFinalName", false, VerifyMode::kSize,
                [](ScriptedSftpServer& s) {
                  s.after(Kind::kPosixRename, [](ScriptedSftpServer& server, const testing::ServerRequest&) {
                    server.swap_for_link(kFinal, "/elsewhere");
                  });
                },
                kFailed + kRenameDone + kFinal + " holds a link"}),
    testing::CaseName());

}  // namespace
}  // namespace respaldo
