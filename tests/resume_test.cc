// A large copy that a cut run left goes on where it stopped, and only when the
// part on the server is shown to be that very file's beginning: against the
// real OpenSSH server, whose log tells how many bytes each handle wrote and
// read, and real files in temporary folders.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "base/console.h"
#include "base/failure.h"
#include "fs/local_walk.h"
#include "run/backup_run.h"
#include "run/run_log.h"
#include "run/setup_check.h"
#include "support/file_access.h"
#include "support/named_cases.h"
#include "support/subprocess.h"
#include "support/real_server.h"
#include "support/ssh_test_server.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "transfer/remote_names.h"
#include "transfer/resume_records.h"
#include "transfer/upload_directory.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::PrintTo;
using testing::SshTestServer;
using testing::TcpProxy;
using testing::TcpProxyOptions;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Bytes that differ from block to block, so that data out of place shows.
void write_pattern(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(kMiB, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    for (char& byte : block) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<char>(state >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }
  ASSERT_TRUE(out.flush());
}

std::string digest_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::string block(kMiB, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// What sftp-server says it did with the handles of `path`, over all of them:
// its close line reads "bytes read R written W".
struct HandleBytes {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};
HandleBytes bytes_through(const SshTestServer& server, const std::string& path) {
  HandleBytes total;
  for (const auto& request : server.sftp_request_records()) {
    if (request.op != "close" || request.path != path) continue;
    unsigned long long read = 0, written = 0;
    if (std::sscanf(request.details.c_str(), "bytes read %llu written %llu", &read, &written) == 2) {
      total.read += read;
      total.written += written;
    }
  }
  return total;
}

class ResumeTest : public ::testing::Test {
 public:
  void SetUp() override {
    RESPALDO_REQUIRE_ROOT();
    server = std::make_unique<SshTestServer>();
  }

  fs::path local() const { return work.path() / "local"; }
  fs::path state() const { return work.path() / "state"; }
  std::string remote_dir() const { return (server->remote_root() / "bk").string(); }
  std::string part_of(const std::string& name) const { return remote_dir() + "/" + temporary_remote_name(name); }
  std::string server_key(int port = 0) const {
    return server->account().user + "@127.0.0.1:" + std::to_string(port != 0 ? port : server->port());
  }

  SftpConfig config(int port = 0) const {
    SftpConfig config = port == 0 ? testing::server_settings(*server, local(), remote_dir())
                                  : testing::server_settings_through(*server, port, local(), remote_dir(),
                                                                     work.path() / "known_hosts_proxy");
    config.STATE_FOLDER = state().string();
    // A run here ends at its cut, as one without tries does: the next run
    // goes on with the copy.
    config.RETRIES = 0;
    return config;
  }

  std::size_t records_left() const {
    std::size_t count = 0;
    if (!fs::exists(state())) return 0;
    for (const auto& entry : fs::directory_iterator(state())) count += entry.path().extension() == ".resume";
    return count;
  }

  TempDir work;
  std::unique_ptr<SshTestServer> server;
};

// The nightly dump over a link that breaks: the connection is cut a little
// past the middle of a 200 MiB file, and the next run sends well under the
// rest of it, reads back what it checks, and ends with an exact copy.
TEST_F(ResumeTest, ACopyCutPastItsMiddleGoesOnWhereItsLastFlushLeftIt) {
  constexpr std::uint64_t kSize = 200 * kMiB;
  write_pattern(local() / "dump.sql", kSize, 7);
  const std::string expected = digest_of(local() / "dump.sql");

  // Every connection through the proxy is cut after 150 MiB: the second run
  // goes through it as well (the same server address, so the same record),
  // and gets through only by sending less than that. The file goes in ranges
  // through every session, and a flush on the way confirms only what every
  // range below it has had answered, while the other sessions write on: the
  // data in flight and what goes while the server flushes lie between what
  // was sent and what the record names. The link carries 64 MiB/s, as a fast
  // one would; on bare loopback a flush of this disk lets 60 MiB go by.
  TcpProxyOptions cut;
  cut.cut_after_client_bytes = 150 * kMiB;
  cut.client_bytes_per_second = 64 * kMiB;
  TcpProxy proxy(server->port(), cut);
  {
    MemoryConsole out;
    EXPECT_THROW(main(config(proxy.port()), out), Failure);
  }
  ASSERT_EQ(records_left(), 1u);
  ASSERT_TRUE(fs::exists(server->remote_root() / "bk" / temporary_remote_name("dump.sql")));
  server->clear_sftp_log();

  MemoryConsole out;
  main(config(proxy.port()), out);

  EXPECT_EQ(out.lines.front(), "\u2713 Subido: dump.sql");
  EXPECT_EQ(digest_of(server->remote_root() / "bk" / "dump.sql"), expected);
  const HandleBytes second = bytes_through(*server, part_of("dump.sql"));
  EXPECT_LT(second.written, kSize * 6 / 10);
  EXPECT_GT(second.written, 0u);
  // Read back: the last MiB before the resume point and 16 blocks of 64 KiB.
  EXPECT_EQ(second.read, kCheckedTail + kSampledBlocks * kSampledBlockSize);
  EXPECT_EQ(records_left(), 0u);
  EXPECT_FALSE(fs::exists(local() / "dump.sql"));
  std::printf("second run wrote %llu of %llu bytes, read back %llu\n",
              static_cast<unsigned long long>(second.written), static_cast<unsigned long long>(kSize),
              static_cast<unsigned long long>(second.read));
}

// The program itself, with no state_folder set: the record goes to the
// per-user state folder ($XDG_STATE_HOME/respaldo), nothing is added to the
// local folder, and the second run, through the same cutting link, gets
// through only because it sends the rest alone.
TEST_F(ResumeTest, TheProgramKeepsItsRecordInTheUsersStateFolderAndNotInTheLocalFolder) {
  constexpr std::uint64_t kSize = 100 * kMiB;
  write_pattern(local() / "nightly.dump", kSize, 11);
  const std::string expected = digest_of(local() / "nightly.dump");
  const auto local_names = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(local())) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = local_names();

  // Every connection is cut after 80 MiB: by then the flush at 64 MiB was
  // answered (the answers come in order, and writes beyond it were).
  TcpProxyOptions cut;
  cut.cut_after_client_bytes = 80 * kMiB;
  TcpProxy proxy(server->port(), cut);
  const SftpConfig c = config(proxy.port());
  const fs::path settings = work.path() / "respaldo.toml";
  testing::write_file(settings, "host = \"127.0.0.1\"\nport = " + std::to_string(c.SFTP_PORT) + "\nuser = \"" +
                                    c.SFTP_USER + "\"\npassword = \"" + c.SFTP_PASS + "\"\nremote_folder = \"" +
                                    c.REMOTE_FOLDER + "\"\nlocal_folder = \"" + c.LOCAL_FOLDER +
                                    "\"\nknown_hosts = \"" + c.KNOWN_HOSTS + "\"\nretries = 0\n");
  testing::make_owner_only(settings);
  const fs::path xdg = work.path() / "xdg";
  const std::vector<std::string> env = {"RESPALDO_CONFIG=" + settings.string(), "XDG_STATE_HOME=" + xdg.string()};

  const auto first = testing::run_program({RESPALDO_BINARY}, env, std::chrono::seconds(120));
  EXPECT_NE(first.status, 0) << first.out << first.err;
  EXPECT_EQ(local_names(), before);
  std::size_t records = 0;
  for (const auto& entry : fs::directory_iterator(xdg / "respaldo")) records += entry.path().extension() == ".resume";
  EXPECT_EQ(records, 1u);
  EXPECT_EQ(fs::status(xdg / "respaldo").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  const auto second = testing::run_program({RESPALDO_BINARY}, env, std::chrono::seconds(120));
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(digest_of(server->remote_root() / "bk" / "nightly.dump"), expected);
  EXPECT_TRUE(fs::is_empty(xdg / "respaldo"));
}

// The user's Ctrl+C in the middle of a large file, as a run by hand ends:
// the next run goes on from the last flush the server confirmed. The first
// connection goes silent after 90 MiB, so the copy is still on its way when
// the Ctrl+C comes however slowly this machine flushes; by then the flush at
// 32 MiB has had the time of some 50 MiB on a slowed link to be answered.
TEST_F(ResumeTest, AnInterruptedCopyGoesOnFromTheLastConfirmedFlush) {
  constexpr std::uint64_t kSize = 100 * kMiB;
  write_pattern(local() / "dump.sql", kSize, 13);
  const std::string expected = digest_of(local() / "dump.sql");
  TcpProxyOptions slow;
  slow.client_bytes_per_second = 16 * kMiB;
  slow.stall_after_client_bytes = 90 * kMiB;
  slow.faulty_connections = 1;
  TcpProxy proxy(server->port(), slow);
  const SftpConfig c = config(proxy.port());
  const fs::path settings = work.path() / "respaldo.toml";
  testing::write_file(settings, "host = \"127.0.0.1\"\nport = " + std::to_string(c.SFTP_PORT) + "\nuser = \"" +
                                    c.SFTP_USER + "\"\npassword = \"" + c.SFTP_PASS + "\"\nremote_folder = \"" +
                                    c.REMOTE_FOLDER + "\"\nlocal_folder = \"" + c.LOCAL_FOLDER +
                                    "\"\nknown_hosts = \"" + c.KNOWN_HOSTS + "\"\nstate_folder = \"" +
                                    state().string() + "\"\nlog_file = \"respaldo.log\"\n");
  testing::make_owner_only(settings);
  const std::vector<std::string> env = {"RESPALDO_CONFIG=" + settings.string()};

  const auto flushed = [&]() -> std::uint64_t {
    if (!fs::exists(state())) return 0;
    for (const auto& entry : fs::directory_iterator(state())) {
      if (entry.path().extension() != ".resume") continue;
      const std::string text = testing::read_file(entry.path());
      const auto at = text.find("flushed=");
      if (at != std::string::npos) return std::stoull(text.substr(at + 8));
    }
    return 0;
  };
  {
    testing::Subprocess program({RESPALDO_BINARY}, env);
    for (int i = 0; i < 3000 && flushed() < 32 * kMiB && !program.exited(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(flushed(), 32 * kMiB) << program.err();
    program.send_signal(SIGINT);
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 130) << program.err();
  }
  EXPECT_TRUE(fs::exists(local() / "dump.sql"));
  const std::uint64_t resumed_at = flushed();
  server->clear_sftp_log();

  const auto second = testing::run_program({RESPALDO_BINARY}, env, std::chrono::seconds(120));
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(digest_of(server->remote_root() / "bk" / "dump.sql"), expected);
  // The log says where the copy went on from.
  const std::string log = testing::read_file(work.path() / "respaldo.log");
  EXPECT_NE(log.find("] sent dump.sql (104857600 bytes, continued from " + std::to_string(resumed_at) + " bytes), its size checked\n"),
            std::string::npos)
      << log;
  // Exactly the rest went, nothing below the resume point again.
  const HandleBytes bytes = bytes_through(*server, part_of("dump.sql"));
  EXPECT_EQ(bytes.written, kSize - resumed_at);
  EXPECT_EQ(records_left(), 0u);
  std::printf("after Ctrl+C at %llu bytes flushed the second run wrote %llu of %llu bytes\n",
              static_cast<unsigned long long>(resumed_at), static_cast<unsigned long long>(bytes.written), static_cast<unsigned long long>(kSize));
}

// A copy going in ranges through several sessions when the cut comes: the
// length its record names was answered in every range below it before the
// flush that confirmed it went out, so the part holds exactly the file's bytes
// up to there, whatever ranges beyond were still on their way.
TEST_F(ResumeTest, ACopyInRangesRecordsOnlyALengthWhoseEveryByteIsOnTheServer) {
  constexpr std::uint64_t kSize = 120 * kMiB;
  write_pattern(local() / "dump.sql", kSize, 11);
  // The link is cut once a flush on the way was answered and well beyond
  // it was sent: the flush of 32 MiB to a busy disk may take seconds, so the
  // link is slowed and the cut waits for it (at 110 MiB at the latest).
  TcpProxyOptions slow;
  slow.client_bytes_per_second = 16 * kMiB;
  slow.cut_after_client_bytes = 110 * kMiB;
  TcpProxy proxy(server->port(), slow);
  const auto recorded = [&]() -> std::uint64_t {
    if (!fs::exists(state())) return 0;
    for (const auto& entry : fs::directory_iterator(state())) {
      const std::string text = testing::read_file(entry.path());
      const auto at = text.find("\nflushed=");
      if (at != std::string::npos) return std::stoull(text.substr(at + 9));
    }
    return 0;
  };
  std::atomic<bool> run_over = false;
  std::uint64_t cut_at = 0;
  std::thread cutter([&] {
    for (int i = 0; i < 2000 && !run_over; ++i) {
      if (recorded() >= 32 * kMiB && proxy.client_bytes() >= 48 * kMiB) {
        cut_at = proxy.client_bytes();
        proxy.cut_all();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  SftpConfig c = config(proxy.port());
  c.SESSIONS = 4;
  MemoryConsole out;
  EXPECT_THROW(main(c, out), Failure);
  run_over = true;
  cutter.join();
  ASSERT_EQ(records_left(), 1u);

  std::uint64_t flushed = 0;
  for (const auto& entry : fs::directory_iterator(state())) {
    const std::string text = testing::read_file(entry.path());
    const auto at = text.find("\nflushed=");
    ASSERT_NE(at, std::string::npos) << text;
    flushed = std::stoull(text.substr(at + 9));
  }
  ASSERT_GE(flushed, 32 * kMiB);
  const std::string part = testing::read_file(part_of("dump.sql"));
  const std::string file = testing::read_file(local() / "dump.sql");
  ASSERT_GE(part.size(), flushed);
  EXPECT_TRUE(part.compare(0, flushed, file, 0, flushed) == 0) << "the part differs below " << flushed;
  std::printf("cut after %llu MiB: record at %llu MiB, part %llu MiB long\n",
              static_cast<unsigned long long>((cut_at > 0 ? cut_at : *slow.cut_after_client_bytes) / kMiB),
              static_cast<unsigned long long>(flushed / kMiB), static_cast<unsigned long long>(part.size() / kMiB));
}

// A state folder inside the local folder would have its records sent and
// deleted as backup files: resuming is off there.
TEST_F(ResumeTest, AStateFolderInsideTheLocalFolderTurnsResumingOff) {
  write_pattern(local() / "dump.sql", 80 * kMiB, 17);
  TcpProxyOptions cut;
  cut.cut_after_client_bytes = 72 * kMiB;  // the flushes at 32 and 64 MiB were answered by then
  TcpProxy proxy(server->port(), cut);
  SftpConfig c = config(proxy.port());
  c.LOCAL_FOLDER = local().string() + "/";
  c.STATE_FOLDER = (local() / "estado").string();
  MemoryConsole out;
  EXPECT_THROW(main(c, out), Failure);
  EXPECT_FALSE(fs::exists(local() / "estado"));
  EXPECT_EQ(records_left(), 0u);
}

// A state folder that another account made beforehand, with a link at the
// name a record was once written under first: resuming is off for the run,
// nothing is written there or through the link, and the log, the error
// stream and the check say why, naming the owner and the fix.
TEST_F(ResumeTest, AStateFolderAnotherAccountOwnsTurnsResumingOffAndTheLogAndTheCheckSayWhy) {
  write_pattern(local() / "dump.sql", 80 * kMiB, 19);
  TcpProxyOptions cut;
  cut.cut_after_client_bytes = 72 * kMiB;  // the flushes at 32 and 64 MiB were answered by then
  TcpProxy proxy(server->port(), cut);
  const SftpConfig c = config(proxy.port());
  const testing::TestAccount& other = server->account();
  fs::create_directory(state());
  ASSERT_EQ(::chown(state().c_str(), other.uid, other.gid), 0);
  const fs::path precious = work.path() / "precious";
  testing::write_file(precious, "root's own\n");
  const std::string record = ResumeRecords(work.path() / "nowhere", server_key(proxy.port()))
                                 .file_for(part_of("dump.sql")).filename().string();
  fs::create_symlink(precious, state() / (record + ".new"));

  const fs::path log_file = work.path() / "respaldo.log";
  {
    RunLog log(log_file, 1 << 20);
    MemoryConsole out;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(main(c, out, get_sftp_connection, {}, &log), Failure);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    const std::string why = "resume is off for this run: the state folder " + state().string() +
                            " belongs to the account " + other.user + " (uid " + std::to_string(other.uid) +
                            "), neither to the account that runs respaldo (root) nor to root: a record in it could "
                            "have been put there by another account, so none is read and none written there; chown "
                            "root " + state().string();
    EXPECT_EQ(warning, "respaldo: warning: " + why + "\n");
  }
  const std::string logged = testing::read_file(log_file);
  EXPECT_NE(logged.find(" resume off for this run: the state folder " + state().string() + " belongs to the account " +
                        other.user),
            std::string::npos)
      << logged;
  EXPECT_EQ(testing::read_file(precious), "root's own\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{record + ".new"});

  MemoryConsole out;
  check_setup(config(), out);
  const auto said = std::find_if(out.lines.begin(), out.lines.end(),
                                 [](const std::string& line) { return line.rfind("Cut copies: ", 0) == 0; });
  ASSERT_NE(said, out.lines.end());
  EXPECT_EQ(said->rfind("Cut copies: started over in the next run (the state folder " + state().string() +
                            " belongs to the account " + other.user,
                        0),
            0u)
      << *said;
}

// Several files on their way in the one session when the cut comes: each
// part gets its own record and its own flushes, and the next run goes on with
// each one that has a record from its own length, and writes the rest whole.
TEST_F(ResumeTest, FilesCutTogetherEachGoOnFromTheirOwnRecord) {
  constexpr int kFiles = 6;
  constexpr std::uint64_t kSize = 6 * kMiB;
  std::map<std::string, std::string> digests;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    write_pattern(local() / name, kSize, static_cast<std::uint32_t>(100 + i));
    digests[name] = digest_of(local() / name);
  }
  const auto upload = [&](int port) {
    SftpConnection connection = get_sftp_connection(config(port));
    // One record key for both runs, whichever way the connection went.
    ResumeRecords records(state(), server_key());
    UploadOptions options;
    options.resume = &records;
    options.flush_every = kMiB;
    options.files_in_flight = kFiles;
    MemoryConsole out;
    upload_directory(*connection.sftp, local().string(), remote_dir(), out, options);
    connection.sftp->close();
    connection.ssh->close();
  };
  {
    TcpProxyOptions cut;
    cut.cut_after_client_bytes = 20 * kMiB;
    TcpProxy proxy(server->port(), cut);
    EXPECT_THROW(upload(proxy.port()), Failure);
  }
  ASSERT_GE(records_left(), 1u);
  server->clear_sftp_log();

  upload(0);

  std::uint64_t written = 0;
  int continued = 0;
  for (const auto& [name, digest] : digests) {
    EXPECT_EQ(digest_of(server->remote_root() / "bk" / name), digest) << name;
    const HandleBytes bytes = bytes_through(*server, part_of(name));
    written += bytes.written;
    if (bytes.written < kSize) ++continued;
  }
  EXPECT_GE(continued, 1);
  EXPECT_LT(written, kFiles * kSize);
  std::printf("second run wrote %llu of %llu bytes; %d copies continued\n", static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(kFiles * kSize), continued);
  EXPECT_EQ(records_left(), 0u);
}

// A part left on the server and a record, as a cut run leaves them, and then
// something that makes going on unsafe: each case must write the whole file
// again, and end with its exact copy.
struct StartOverCase {
  std::string name;
  // Changes the scene after the part (the first 6 MiB of the 8 MiB file) and
  // the record (5 MiB flushed) were made. `sampled` are the blocks the run
  // will read back.
  std::function<void(ResumeTest&, const std::vector<ByteRange>& sampled)> change;
  bool goes_on = false;
};

constexpr std::uint64_t kFileSize = 8 * kMiB;
constexpr std::uint64_t kLeftSize = 6 * kMiB;
constexpr std::uint64_t kFlushed = 5 * kMiB;
constexpr std::uint64_t kSeed = 12345;

void flip_byte(const fs::path& file, std::uint64_t offset) {
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  io.seekg(static_cast<std::streamoff>(offset));
  const char byte = static_cast<char>(io.get());
  io.seekp(static_cast<std::streamoff>(offset));
  io.put(static_cast<char>(byte ^ 0x5a));
}

class ResumeStartOverTest : public ResumeTest, public ::testing::WithParamInterface<StartOverCase> {
 public:
  fs::path part_on_disk() const { return server->remote_root() / "bk" / temporary_remote_name("data.bin"); }
  LocalStamp stamp_of(const fs::path& path) const { return local_stamp(path); }
  void write_record(const std::string& server_name, const std::string& remote, const LocalStamp& stamp,
                    std::uint64_t flushed) {
    ResumeRecords(state(), server_name).record(remote, stamp, flushed);
  }
};

TEST_P(ResumeStartOverTest, OnlyACopyProvenToBeTheFilesBeginningIsContinued) {
  write_pattern(local() / "data.bin", kFileSize, 3);
  fs::create_directories(part_on_disk().parent_path());
  {
    std::ifstream in(local() / "data.bin", std::ios::binary);
    std::string head(kLeftSize, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    testing::write_file(part_on_disk(), head);
  }
  testing::give_to_test_account(server->remote_root() / "bk");
  write_record(server_key(), part_of("data.bin"), local_stamp(local() / "data.bin"), kFlushed);
  const std::vector<ByteRange> sampled = ranges_to_check(kFlushed, check_seed_for(kSeed, part_of("data.bin")));
  GetParam().change(*this, sampled);
  const std::string expected = digest_of(local() / "data.bin");
  server->clear_sftp_log();

  SftpConnection connection = get_sftp_connection(config());
  ResumeRecords records(state(), server_key());
  UploadOptions options;
  options.resume = &records;
  options.check_seed = kSeed;
  MemoryConsole out;
  const VerifiedList verified = upload_directory(*connection.sftp, local().string(), remote_dir(), out, options);
  connection.sftp->close();
  connection.ssh->close();

  ASSERT_EQ(verified.size(), 1u) << out.lines.front();
  EXPECT_EQ(digest_of(server->remote_root() / "bk" / "data.bin"), expected);
  const HandleBytes bytes = bytes_through(*server, part_of("data.bin"));
  EXPECT_EQ(bytes.written, GetParam().goes_on ? kFileSize - kFlushed : kFileSize);
  if (GetParam().goes_on) {
    EXPECT_EQ(bytes.read, kCheckedTail + kSampledBlocks * kSampledBlockSize);
  }
  // The copy's own record is gone with its part; another's stays.
  EXPECT_FALSE(fs::exists(records.file_for(part_of("data.bin"))));
  // Nothing behind a link was written to.
  const fs::path elsewhere = server->remote_root() / "elsewhere.bin";
  if (fs::exists(elsewhere)) {
    EXPECT_EQ(fs::file_size(elsewhere), kLeftSize);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LeftCopies, ResumeStartOverTest,
    ::testing::Values(
        // The baseline: the part is longer than the record, and the copy goes
        // on from the recorded length, not from the part's end.
        StartOverCase{"AsLeftItGoesOnFromTheRecordedLength", [](ResumeTest&, const auto&) {}, true},
        StartOverCase{"TheLocalFileRewrittenWithTheSameSizeAndANewTime",
                      [](ResumeTest& test, const auto&) {
                        const fs::path file = test.work.path() / "local" / "data.bin";
                        flip_byte(file, kMiB);
                        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
                      }},
        StartOverCase{"ChangedOnTheServerInOneSampledBlock",
                      [](ResumeTest& test, const auto& sampled) {
                        auto& self = static_cast<ResumeStartOverTest&>(test);
                        flip_byte(self.part_on_disk(), sampled[6].offset + sampled[6].length / 2);
                      }},
        StartOverCase{"ChangedOnTheServerInTheLastMiBBeforeTheResumePoint",
                      [](ResumeTest& test, const auto&) {
                        auto& self = static_cast<ResumeStartOverTest&>(test);
                        flip_byte(self.part_on_disk(), kFlushed - 1);
                      }},
        StartOverCase{"ShorterThanTheRecord",
                      [](ResumeTest& test, const auto&) {
                        auto& self = static_cast<ResumeStartOverTest&>(test);
                        fs::resize_file(self.part_on_disk(), kFlushed - 1);
                      }},
        StartOverCase{"TheRecordOfAnotherFile",
                      [](ResumeTest& test, const auto&) {
                        auto& self = static_cast<ResumeStartOverTest&>(test);
                        fs::remove_all(self.state());
                        self.write_record(self.server_key(), self.part_of("other.bin"),
                                          local_stamp(self.local() / "data.bin"), kFlushed);
                      }},
        StartOverCase{"TheRecordOfAnotherServer",
                      [](ResumeTest& test, const auto&) {
                        auto& self = static_cast<ResumeStartOverTest&>(test);
                        fs::remove_all(self.state());
                        self.write_record(self.server_key(self.server->port() + 1), self.part_of("data.bin"),
                                          local_stamp(self.local() / "data.bin"), kFlushed);
                      }},
        StartOverCase{"ALinkAtItsNameToTheSameBytes",
                      [](ResumeTest& test, const auto&) {
                        auto& self = static_cast<ResumeStartOverTest&>(test);
                        const fs::path elsewhere = self.server->remote_root() / "elsewhere.bin";
                        fs::rename(self.part_on_disk(), elsewhere);
                        fs::create_symlink(elsewhere, self.part_on_disk());
                      }}),
    testing::CaseName());

}  // namespace
}  // namespace respaldo
