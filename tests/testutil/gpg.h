// GnuPG for tests: one throw-away GnuPG home per test binary with four keys
// made on first use (an unprotected RSA key, a passphrase-protected ed25519
// key, an unprotected ed25519 key, and an ed25519 key that signs with a
// subkey of its own), running gpg in it, and finding
// gpg-agent processes, so that tests can prove none is left behind.
//
// The home's agent never caches a passphrase (every signature with the
// protected key asks again), accepts loopback passphrases, and has no
// pinentry that could wait for a terminal. At the end of the test program
// the agent is stopped, the home removed, and the run fails if any
// gpg-agent of this run is still alive.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace imgferry::testutil {

struct GPGTestKey {
  std::string fingerprint;   // 40 upper-case hexadecimal digits (the primary key)
  std::string signingSubkey; // the subkey that signs, when not the primary key
  std::string passphrase;    // empty for unprotected keys
  std::string publicKey;     // binary export
  std::string armoredPublicKey;
};

class GPGHome {
 public:
  // The shared home, made on first call. Fails the calling test (and
  // returns null) when gpg is missing or a key cannot be made.
  static const GPGHome* Shared();

  const std::string& dir() const { return dir_; }
  const GPGTestKey& unprotectedKey() const { return keys_[0]; }
  const GPGTestKey& protectedKey() const { return keys_[1]; }
  const GPGTestKey& ed25519Key() const { return keys_[2]; }
  const GPGTestKey& subkeySigningKey() const { return keys_[3]; }

  // Runs gpg --homedir dir --batch args...
  RunResult Gpg(const std::vector<std::string>& args, const std::string& stdinData = "") const;

  // Stops the home's daemons and removes it (also done at exit).
  ~GPGHome();

 private:
  GPGHome() = default;
  std::string dir_;
  std::vector<GPGTestKey> keys_;
};

struct GPGAgentProcess {
  pid_t pid = -1;
  std::string homedir;  // as given on its command line
};

// Running (not zombie) gpg-agent processes of this user whose home
// directory satisfies match.
std::vector<GPGAgentProcess> GPGAgents(const std::function<bool(const std::string& homedir)>& match);

// Waits until no agent matches; returns the ones still there after timeout.
std::vector<GPGAgentProcess> WaitForNoGPGAgents(const std::function<bool(const std::string& homedir)>& match,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace imgferry::testutil
