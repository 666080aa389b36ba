/*
 * Learns by experiment which differing names a server folder treats as one. It makes a randomly
 * named folder holding one more folder, then stats that inner one under altered spellings: an
 * answer means the server folds that difference, "no such file" means it does not. Each step
 * starts from the callback of the one before, with one shared state kept alive by those callbacks,
 * and the result is handed over after the clean-up requests have been answered.
 */
#include "transfer/name_probe.h"

#include <array>
#include <memory>
#include <random>

#include "base/failure.h"
#include "transfer/remote_path.h"

namespace respaldo {

std::string probe_folder_name() {
  std::random_device device;
  // The first draw fills the upper 32 bits and the second the lower, so the XOR loses nothing.
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  std::string tag;
  // Runs from the top four bits down and keeps leading zeros, so the tag has 16 digits whatever
  // the value: 0x1f gives fourteen zeros, then "1f".
  for (int shift = 60; shift >= 0; shift -= 4) tag += "0123456789abcdef"[(value >> shift) & 0xf];
  return std::string(kProbePrefix) + tag;
}

std::string probe_file_name() { return probe_folder_name(); }

namespace {


struct Spelling {
  const char* name;
  bool ServerNameRules::*rule;
};
// Each spelling names kProbedName only on a disk that follows the rule.
const std::array<Spelling, 5> kSpellings = {{
    {"a\u00e9", &ServerNameRules::ignores_case},
    {"A\u00c9", &ServerNameRules::ignores_case},
    {"Ae\u0301", &ServerNameRules::ignores_composition},
    {"A\u00e9.", &ServerNameRules::drops_trailing_dots},
    {"A\u00e9 ", &ServerNameRules::drops_trailing_spaces},
}};

// Holds a reference to the session, which must therefore outlive the probe's last callback.
struct Probe {
  SftpSession& sftp;
  std::string folder;  // the probe's own
  std::string probed;  // kProbedName in it
  std::function<void(const NameProbeResult&)> done;
  NameProbeResult result;
  std::size_t answers_due = 0;
};

void finish(const std::shared_ptr<Probe>& probe, bool made_probed) {
  // What was made is removed again; a removal that fails leaves an empty
  // folder behind and changes nothing of what was found.
  const auto remove_folder = [probe] {
    probe->sftp.start_rmdir(probe->folder, [probe](const SftpOutcome&) { probe->done(probe->result); });
  };
  if (!made_probed) return remove_folder();
  // Inner folder first, since rmdir takes only empty folders; the outer one is tried even if this
  // fails.
  probe->sftp.start_rmdir(probe->probed, [remove_folder](const SftpOutcome&) { remove_folder(); });
}

}  // namespace

void probe_name_rules(SftpSession& sftp, const std::string& remote_dir,
                      std::function<void(const NameProbeResult&)> done) {
  auto probe = std::make_shared<Probe>(Probe{sftp, remote_join_names(remote_dir, {probe_folder_name()}),
                                             {}, std::move(done), {}, 0});
  // The folder the spellings are asked about.
  probe->probed = remote_join_names(probe->folder, {std::string(kProbedName)});
  sftp.start_mkdir(probe->folder, [probe](const SftpOutcome& made) {
    if (made.failure) {
      probe->result.failure = made.failure;
      return probe->done(probe->result);
    }
    probe->sftp.start_mkdir(probe->probed, [probe](const SftpOutcome& made_probed) {
      if (made_probed.failure) {
        probe->result.failure = made_probed.failure;
        return finish(probe, false);
      }
      probe->answers_due = kSpellings.size();
      for (const Spelling& spelling : kSpellings) {
        probe->sftp.start_stat(remote_join_names(probe->folder, {spelling.name}),
                               [probe, spelling](const SftpOutcome& asked) {
                                 if (!asked.failure) {
                                   // Either of the two case spellings being found is enough to set
                                   // ignores_case.
                                   probe->result.rules.*spelling.rule = true;
                                 } else if (!is_no_such_file(asked.failure) && !probe->result.failure) {
                                   // Only the first real failure is kept; the remaining answers
                                   // are still counted, so the clean-up starts once.
                                   probe->result.failure = asked.failure;
                                 }
                                 if (--probe->answers_due == 0) finish(probe, true);
                               });
      }
    });
  });
}

}  // namespace respaldo
