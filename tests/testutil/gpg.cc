/*
 * Makes a throw-away GnuPG home with test keys and checks that no gpg-agent outlives the tests.
 * Shared builds the home once under a mutex, generating and exporting the keys through Gpg, and
 * later calls return the same home or fail again. GPGAgents finds agents by scanning /proc,
 * ignoring those older than the test process. When the tests end, the environment destroys the
 * home, which kills its daemons, and then reports the agents that remain.
 */
#include "testutil/gpg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "testutil/server.h"

namespace imgferry::testutil {

namespace fs = std::filesystem;

namespace {

// Field 22 of /proc/PID/stat: when the process started, in ticks since boot.
// Also tells whether it is a zombie.
bool processStart(const std::string& pidDir, unsigned long long* start, bool* zombie) {
  std::ifstream f(pidDir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself contain spaces or
  // parentheses. Searching for the last ')' steps over it whatever it holds, and close + 2 also
  // skips the space that follows. Counting then begins at field 3, so field 22 has index 22 - 3 =
  // 19.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] is field 3 (the state).
  if (fields.size() < 20) return false;
  *zombie = fields[0] == "Z" || fields[0] == "X";
  *start = std::stoull(fields[19]);
  return true;
}

// The start time of the test process itself, used as the lower bound for agents that can belong to
// this run. If it cannot be read the result is 0 and no agent is excluded by age.
unsigned long long ownStart() {
  unsigned long long start = 0;
  bool zombie = false;
  processStart("/proc/self", &start, &zombie);
  return start;
}

std::mutex sharedMu;
std::unique_ptr<GPGHome> sharedHome;
bool sharedTried = false;

// The fingerprints of the key with uid: the primary key's first, then its
// subkeys'.
std::vector<std::string> fingerprintsOf(const GPGHome& home, const std::string& uid) {
  // The "=" prefix makes gpg match the whole user ID exactly rather than as a substring.
  RunResult r = home.Gpg({"--with-colons", "--list-keys", "=" + uid});
  std::istringstream lines(r.out);
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fpr:", 0) != 0) continue;
    std::vector<std::string> cols;
    std::istringstream c(line);
    for (std::string col; std::getline(c, col, ':');) cols.push_back(col);
    // The fingerprint is the tenth colon-separated field. In "fpr:::::::::ABCD:" the columns 1 to
    // 8 are empty and cols[9] is "ABCD".
    if (cols.size() > 9) out.push_back(cols[9]);
  }
  return out;
}

// Keyrings made by the program under test that were removed: an agent
// still serving one of them leaked.
bool leakedHome(const std::string& homedir) {
  const fs::path p(homedir);
  return p.filename().string().rfind("stowbox-ephemeral-gpg-", 0) == 0 && !fs::exists(p);
}

class gpgEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    std::string dir;
    {
      std::lock_guard<std::mutex> lock(sharedMu);
      // The path is copied before the reset because the home is gone afterwards, yet its agent
      // must still be recognised by that path. The wait that follows runs without the mutex.
      if (sharedHome) dir = sharedHome->dir();
      sharedHome.reset();
    }
    auto left = WaitForNoGPGAgents([&](const std::string& homedir) {
      return (!dir.empty() && homedir == dir) || leakedHome(homedir);
    });
    for (const auto& a : left) ADD_FAILURE() << "gpg-agent " << a.pid << " for " << a.homedir << " left running";
  }
};

[[maybe_unused]] const auto* registeredEnvironment = ::testing::AddGlobalTestEnvironment(new gpgEnvironment);

}  // namespace

RunResult GPGHome::Gpg(const std::vector<std::string>& args, const std::string& stdinData) const {
  std::vector<std::string> argv = {"gpg", "--homedir", dir_, "--batch", "--no-tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, stdinData);
}

GPGHome::~GPGHome() {
  // An empty path means that no directory was created, so there is neither a daemon to stop nor
  // anything to remove.
  if (dir_.empty()) return;
  // The daemons are asked to stop while the home still exists, since gpgconf finds them through
  // it.
  Run({"gpgconf", "--homedir", dir_, "--kill", "all"});
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

const GPGHome* GPGHome::Shared() {
  std::lock_guard<std::mutex> lock(sharedMu);
  if (sharedTried) {
    if (!sharedHome) ADD_FAILURE() << "the shared GnuPG home could not be made";
    return sharedHome.get();
  }
  // Set before any step that can fail, so a failed attempt is not repeated for each test; later
  // callers get the failure from the branch above.
  sharedTried = true;
  if (!HaveProgram("gpg") || !HaveProgram("gpgconf")) {
    ADD_FAILURE() << "gpg and gpgconf are needed (package gnupg)";
    return nullptr;
  }
  // Owned locally until all the keys exist. A return on failure destroys it, which also stops an
  // agent that key generation may have started.
  std::unique_ptr<GPGHome> home(new GPGHome);
  std::string tmpl = (fs::temp_directory_path() / "imgferry-gnupg-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  home->dir_ = tmpl;
  WriteFile(fs::path(tmpl) / "gpg-agent.conf",
            "default-cache-ttl 0\nmax-cache-ttl 0\nallow-loopback-pinentry\npinentry-program /bin/false\n");

  struct spec {
    std::string uid, algo, passphrase;
    bool signingSubkey = false;
  };
  // The order is part of the interface: unprotectedKey, protectedKey, ed25519Key and
  // subkeySigningKey read keys_ at 0, 1, 2 and 3.
  const std::vector<spec> specs = {
      {"Unprotected Test Key <unprotected@example.test>", "rsa2048", ""},
      {"Protected Test Key <protected@example.test>", "ed25519", "correct horse battery staple"},
      {"Ed25519 Test Key <ed25519@example.test>", "ed25519", ""},
      {"Subkey Test Key <subkey@example.test>", "ed25519", "", true},
  };
  for (const auto& s : specs) {
    // For the subkey case the primary key may only certify, so a data signature has to come from
    // the subkey added below. Loopback mode takes the passphrase from the command line, without a
    // pinentry.
    RunResult gen = home->Gpg({"--pinentry-mode", "loopback", "--passphrase", s.passphrase, "--quick-gen-key", s.uid,
                               s.algo, s.signingSubkey ? "cert" : "sign", "never"});
    if (gen.status != 0) {
      ADD_FAILURE() << "gpg --quick-gen-key " << s.algo << ": " << gen.err;
      return nullptr;
    }
    GPGTestKey key;
    std::vector<std::string> fprs = fingerprintsOf(*home, s.uid);
    key.fingerprint = fprs.empty() ? "" : fprs[0];
    if (s.signingSubkey) {
      RunResult sub = home->Gpg({"--pinentry-mode", "loopback", "--passphrase", s.passphrase, "--quick-add-key",
                                 key.fingerprint, s.algo, "sign", "never"});
      fprs = fingerprintsOf(*home, s.uid);
      // Exactly two fingerprints are expected, the primary key's and that of the one subkey just
      // added; fprs[1] is then the signing subkey.
      if (sub.status != 0 || fprs.size() != 2) {
        ADD_FAILURE() << "gpg --quick-add-key: " << sub.err;
        return nullptr;
      }
      key.signingSubkey = fprs[1];
    }
    key.passphrase = s.passphrase;
    key.publicKey = home->Gpg({"--export", key.fingerprint}).out;
    key.armoredPublicKey = home->Gpg({"--armor", "--export", key.fingerprint}).out;
    if (key.fingerprint.size() != 40 || key.publicKey.empty()) {
      ADD_FAILURE() << "no usable key for " << s.uid;
      return nullptr;
    }
    home->keys_.push_back(std::move(key));
  }
  sharedHome = std::move(home);
  return sharedHome.get();
}

std::vector<GPGAgentProcess> GPGAgents(const std::function<bool(const std::string& homedir)>& match) {
  std::vector<GPGAgentProcess> found;
  const unsigned long long since = ownStart();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    // A process can exit between the directory listing and this call; a failed stat simply skips
    // it.
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    std::ifstream f(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    // The kernel separates arguments with NUL bytes. The bytes "gpg-agent\0--daemon\0" give two
    // entries, and a last argument without a terminator is still taken.
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (argv.empty() || fs::path(argv[0]).filename() != "gpg-agent") continue;
    std::string homedir;
    for (size_t i = 0; i + 1 < argv.size(); i++)
      if (argv[i] == "--homedir") homedir = argv[i + 1];
    unsigned long long start = 0;
    bool zombie = false;
    // An agent started in the same clock tick as the test process counts as one of this run.
    if (!processStart(entry.path().string(), &start, &zombie) || zombie || start < since) continue;
    if (match(homedir)) found.push_back({static_cast<pid_t>(std::stoi(name)), homedir});
  }
  return found;
}

std::vector<GPGAgentProcess> WaitForNoGPGAgents(const std::function<bool(const std::string& homedir)>& match,
                                                std::chrono::milliseconds timeout) {
  WaitUntil([&] { return GPGAgents(match).empty(); }, timeout);
  // Scans once more instead of using the result of the wait, so the caller gets the agents alive
  // now. The list can be empty even after a timeout.
  return GPGAgents(match);
}

}  // namespace imgferry::testutil
