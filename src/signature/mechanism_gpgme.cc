// The signing mechanism over GPGME, driving the gpg program of the system.

#include <gpgme.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "internal/gofmt/gofmt.h"
#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "signature/mechanism.h"

namespace imgferry::signature {

namespace {

namespace log = internal::log;
using internal::gofmt::Sprintf;

// A signed payload is a small JSON document. The limit keeps a compressed
// message that expands without end (a hostile signature) from filling
// memory.
constexpr size_t kMaxPayloadSize = internal::manifest::MaxSignatureBodySize;

void initGPGME() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpgme_check_version(nullptr);
    // GPGME writes to pipes of gpg processes that may have exited; without
    // this a write to such a pipe would end the whole process.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

std::string errorText(gpgme_error_t err) {
  char buf[256];
  if (gpgme_strerror_r(err, buf, sizeof buf) != 0) return Sprintf("GPGME error %d", static_cast<int>(err));
  return buf;
}

Error gpgmeError(gpgme_error_t err) {
  ErrorKind kind = ErrorKind::Unknown;
  switch (gpgme_err_code(err)) {
    case GPG_ERR_NO_SECKEY:
    case GPG_ERR_NO_PUBKEY:
    case GPG_ERR_EOF:
      kind = ErrorKind::NotFound;
      break;
    case GPG_ERR_BAD_PASSPHRASE:
      kind = ErrorKind::PermissionDenied;
      break;
    case GPG_ERR_NO_DATA:
    case GPG_ERR_BAD_DATA:
    case GPG_ERR_BAD_SIGNATURE:
      kind = ErrorKind::InvalidSignature;
      break;
    default:
      break;
  }
  return Error(errorText(err), kind);
}

// Owns a gpgme_data_t.
class dataHandle {
 public:
  dataHandle() = default;
  ~dataHandle() {
    if (d_) gpgme_data_release(d_);
  }
  dataHandle(const dataHandle&) = delete;
  dataHandle& operator=(const dataHandle&) = delete;
  gpgme_data_t* out() { return &d_; }
  gpgme_data_t get() const { return d_; }

 private:
  gpgme_data_t d_ = nullptr;
};

// Input data over bytes the caller keeps alive.
Result<std::unique_ptr<dataHandle>> inputData(std::string_view bytes) {
  auto h = std::make_unique<dataHandle>();
  if (gpgme_error_t err = gpgme_data_new_from_mem(h->out(), bytes.data(), bytes.size(), 0))
    return gpgmeError(err);
  return h;
}

// Output data collected into a string of at most limit bytes.
class outputData {
 public:
  explicit outputData(size_t limit) : limit_(limit) {
    cbs_.read = nullptr;
    cbs_.write = &outputData::write;
    cbs_.seek = nullptr;
    cbs_.release = nullptr;
  }
  Result<> open() {
    if (gpgme_error_t err = gpgme_data_new_from_cbs(h_.out(), &cbs_, this)) return gpgmeError(err);
    return Ok();
  }
  gpgme_data_t get() const { return h_.get(); }
  std::string take() { return std::move(buf_); }

 private:
  static ssize_t write(void* handle, const void* buffer, size_t size) {
    auto* self = static_cast<outputData*>(handle);
    if (size > self->limit_ - self->buf_.size()) {
      errno = EFBIG;
      return -1;
    }
    self->buf_.append(static_cast<const char*>(buffer), size);
    return static_cast<ssize_t>(size);
  }

  size_t limit_;
  std::string buf_;
  gpgme_data_cbs cbs_{};
  dataHandle h_;  // released before cbs_ and buf_ go
};

// Owns a gpgme_key_t reference.
struct keyHandle {
  gpgme_key_t k = nullptr;
  ~keyHandle() {
    if (k) gpgme_key_unref(k);
  }
};

struct passphraseHook {
  std::string_view passphrase;
};

gpgme_error_t passphraseCallback(void* hook, const char*, const char*, int prevWasBad, int fd) {
  // A second request means the passphrase was wrong; asking the user is not
  // an option here, so fail rather than repeat it.
  if (prevWasBad) return gpg_error(GPG_ERR_BAD_PASSPHRASE);
  auto* h = static_cast<passphraseHook*>(hook);
  std::string line(h->passphrase);
  line.push_back('\n');
  const int written = gpgme_io_writen(fd, line.data(), line.size());
  ::explicit_bzero(line.data(), line.size());
  if (written != 0) return gpgme_error_from_syserror();
  return 0;
}

// The verification record of one signature in a source-like form, for error
// texts.
std::string signatureDump(const _gpgme_signature& s) {
  return Sprintf(
      "gpgme_signature{Summary:%d, Fingerprint:%q, Status:%q, Timestamp:%d, ExpTimestamp:%d, WrongKeyUsage:%t, "
      "PKATrust:%d, ChainModel:%t, Validity:%d, ValidityReason:%q, PubkeyAlgo:%d, HashAlgo:%d}",
      static_cast<int>(s.summary), s.fpr ? s.fpr : "", errorText(s.status), static_cast<uint64_t>(s.timestamp),
      static_cast<uint64_t>(s.exp_timestamp), s.wrong_key_usage != 0, static_cast<int>(s.pka_trust),
      s.chain_model != 0, static_cast<int>(s.validity), s.validity_reason ? errorText(s.validity_reason) : "",
      static_cast<int>(s.pubkey_algo), static_cast<int>(s.hash_algo));
}

// Stops the daemons (gpg-agent above all) that GnuPG may have started for
// home, so that removing a throw-away keyring leaves no process behind (gpg
// is told not to start any, but another GnuPG tool pointed at the directory
// may not honour that). GPGME runs
// gpgconf itself and waits until its output ends, which is when gpgconf is
// done. Failures only mean a daemon may linger; they are logged.
void stopDaemons(const std::string& home) {
  gpgme_ctx_t ctx = nullptr;
  if (gpgme_error_t err = gpgme_new(&ctx)) {
    log::Debugf("Unable to stop the GnuPG daemons of %s: %s", home, errorText(err));
    return;
  }
  struct releaseCtx {
    gpgme_ctx_t c;
    ~releaseCtx() { gpgme_release(c); }
  } release{ctx};
  const char* gpgconf = gpgme_get_dirinfo("gpgconf-name");
  if (gpgconf == nullptr) {
    log::Debugf("Unable to stop the GnuPG daemons of %s: gpgconf not found", home);
    return;
  }
  if (gpgme_error_t err = gpgme_set_protocol(ctx, GPGME_PROTOCOL_SPAWN)) {
    log::Debugf("Unable to stop the GnuPG daemons of %s: %s", home, errorText(err));
    return;
  }
  outputData out(64 << 10), errOut(64 << 10);
  if (!out.open() || !errOut.open()) return;
  const char* argv[] = {"gpgconf", "--homedir", home.c_str(), "--kill", "all", nullptr};
  if (gpgme_error_t err = gpgme_op_spawn(ctx, gpgconf, argv, nullptr, out.get(), errOut.get(), 0))
    log::Debugf("Unable to stop the GnuPG daemons of %s: %s", home, errorText(err));
}

class gpgmeSigningMechanism final : public SigningMechanismWithPassphrase {
 public:
  // ephemeralDir, when not empty, is removed by Close.
  gpgmeSigningMechanism(gpgme_ctx_t ctx, std::string ephemeralDir)
      : ctx_(ctx), ephemeralDir_(std::move(ephemeralDir)) {}
  ~gpgmeSigningMechanism() override { (void)Close(); }

  Result<> Close() override {
    if (ctx_ != nullptr) {
      gpgme_release(ctx_);
      ctx_ = nullptr;
    }
    if (ephemeralDir_.empty()) return Ok();
    std::string dir = std::move(ephemeralDir_);
    ephemeralDir_.clear();
    return removeEphemeralDir(dir);
  }

  static Result<> removeEphemeralDir(const std::string& dir) {
    stopDaemons(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return internal::errors::PosixError("removing " + dir, ec.value());
    return Ok();
  }

  Result<> SupportsSigning() override { return Ok(); }

  Result<std::string> Sign(std::string_view input, std::string_view keyIdentity) override {
    return SignWithPassphrase(input, keyIdentity, "");
  }

  Result<std::string> SignWithPassphrase(std::string_view input, std::string_view keyIdentity,
                                         std::string_view passphrase) override {
    RETURN_IF_ERROR(usable());
    keyHandle key;
    const std::string identity(keyIdentity);
    if (gpgme_error_t err = gpgme_get_key(ctx_, identity.c_str(), &key.k, 1)) {
      // GPGME reports a key it did not find as the end of its key listing.
      if (gpgme_err_code(err) == GPG_ERR_EOF) err = gpg_error(GPG_ERR_NO_SECKEY);
      return gpgmeError(err);
    }
    ASSIGN_OR_RETURN(std::unique_ptr<dataHandle> in, inputData(input));
    // A signature is the payload plus a few hundred bytes of packets.
    outputData out(input.size() + (1 << 20));
    RETURN_IF_ERROR(out.open());

    passphraseHook hook{passphrase};
    // The context outlives this call: leave it without the hook, which
    // points into this frame, and in its normal pinentry mode.
    struct restore {
      gpgme_ctx_t c;
      bool active = false;
      ~restore() {
        if (!active) return;
        gpgme_set_passphrase_cb(c, nullptr, nullptr);
        (void)gpgme_set_pinentry_mode(c, GPGME_PINENTRY_MODE_DEFAULT);
      }
    } restoreCtx{ctx_};
    if (!passphrase.empty()) {
      restoreCtx.active = true;
      gpgme_set_passphrase_cb(ctx_, passphraseCallback, &hook);
      if (gpgme_error_t err = gpgme_set_pinentry_mode(ctx_, GPGME_PINENTRY_MODE_LOOPBACK))
        return Errorf("setting gpgme pinentry mode: %w", gpgmeError(err));
    }
    gpgme_signers_clear(ctx_);
    struct clearSigners {
      gpgme_ctx_t c;
      ~clearSigners() { gpgme_signers_clear(c); }
    } clear{ctx_};
    if (gpgme_error_t err = gpgme_signers_add(ctx_, key.k)) return gpgmeError(err);
    if (gpgme_error_t err = gpgme_op_sign(ctx_, in->get(), out.get(), GPGME_SIG_MODE_NORMAL)) return gpgmeError(err);
    return out.take();
  }

  Result<Verified> Verify(std::string_view unverifiedSignature) override {
    RETURN_IF_ERROR(usable());
    ASSIGN_OR_RETURN(std::unique_ptr<dataHandle> sig, inputData(unverifiedSignature));
    outputData plain(kMaxPayloadSize);
    RETURN_IF_ERROR(plain.open());
    if (gpgme_error_t err = gpgme_op_verify(ctx_, sig->get(), nullptr, plain.get())) return gpgmeError(err);
    gpgme_verify_result_t res = gpgme_op_verify_result(ctx_);
    int count = 0;
    for (gpgme_signature_t s = res ? res->signatures : nullptr; s != nullptr; s = s->next) count++;
    if (count != 1) return InvalidSignatureError(Sprintf("Unexpected GPG signature count %d", count));
    const _gpgme_signature& s = *res->signatures;
    // Trust in the key is not asked for: the caller decides which keys it
    // accepts. Everything that makes the signature itself unusable refuses.
    if (gpgme_err_code(s.status) != GPG_ERR_NO_ERROR || s.validity == GPGME_VALIDITY_NEVER ||
        s.validity_reason != 0 || s.wrong_key_usage)
      return InvalidSignatureError(Sprintf("Invalid GPG signature: %s", signatureDump(s)));
    const std::string fpr = s.fpr ? s.fpr : "";
    return Verified{plain.take(), fpr, primaryFingerprint(fpr)};
  }

  Result<Untrusted> UntrustedSignatureContents(std::string_view untrustedSignature) override {
    RETURN_IF_ERROR(usable());
    ASSIGN_OR_RETURN(std::unique_ptr<dataHandle> sig, inputData(untrustedSignature));
    outputData plain(kMaxPayloadSize);
    RETURN_IF_ERROR(plain.open());
    // gpg hands out the signed body and the signer's key ID even when it
    // does not have the key, which is the point here.
    if (gpgme_error_t err = gpgme_op_verify(ctx_, sig->get(), nullptr, plain.get())) {
      if (gpgme_err_code(err) == GPG_ERR_NO_DATA) return InvalidSignatureError("The input is not a signature");
      return gpgmeError(err);
    }
    gpgme_verify_result_t res = gpgme_op_verify_result(ctx_);
    if (res == nullptr || res->signatures == nullptr) return InvalidSignatureError("The input is not a signature");
    // The key ID is the low 64 bits of a fingerprint; gpg reports either.
    std::string_view fpr = res->signatures->fpr ? res->signatures->fpr : "";
    if (fpr.size() > 16) fpr = fpr.substr(fpr.size() - 16);
    uint64_t keyID = 0;
    bool valid = !fpr.empty();
    for (char ch : fpr) {
      int v = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
      if (v < 0) valid = false;
      keyID = (keyID << 4) | static_cast<uint64_t>(v < 0 ? 0 : v);
    }
    if (!valid) return InvalidSignatureError("The input is not a signature");
    char idText[17];
    std::snprintf(idText, sizeof idText, "%016llX", static_cast<unsigned long long>(keyID));
    return Untrusted{plain.take(), idText};
  }

 private:
  // The primary key's fingerprint for the key (or subkey) fpr names, or ""
  // when it cannot be looked up. gpg keeps only subkeys whose binding to
  // their primary key verifies, so the relation can be trusted.
  std::string primaryFingerprint(const std::string& fpr) {
    if (fpr.empty()) return "";
    keyHandle key;
    if (gpgme_get_key(ctx_, fpr.c_str(), &key.k, 0) != 0 || key.k == nullptr) return "";
    if (key.k->fpr != nullptr) return key.k->fpr;
    if (key.k->subkeys != nullptr && key.k->subkeys->fpr != nullptr) return key.k->subkeys->fpr;
    return "";
  }

  Result<> usable() const {
    if (ctx_ == nullptr) return Error("signing mechanism used after Close", ErrorKind::Internal);
    return Ok();
  }

  gpgme_ctx_t ctx_;
  std::string ephemeralDir_;
};

// A context as the mechanism needs it: OpenPGP, binary, in optionalDir
// when one is given.
Result<gpgme_ctx_t> newGPGMEContext(const std::string& optionalDir) {
  initGPGME();
  gpgme_ctx_t ctx = nullptr;
  if (gpgme_error_t err = gpgme_new(&ctx)) return gpgmeError(err);
  auto fail = [&](gpgme_error_t err) -> Result<gpgme_ctx_t> {
    gpgme_release(ctx);
    return gpgmeError(err);
  };
  if (gpgme_error_t err = gpgme_set_protocol(ctx, GPGME_PROTOCOL_OpenPGP)) return fail(err);
  if (!optionalDir.empty()) {
    if (gpgme_error_t err = gpgme_ctx_set_engine_info(ctx, GPGME_PROTOCOL_OpenPGP, nullptr, optionalDir.c_str()))
      return fail(err);
  }
  gpgme_set_armor(ctx, 0);
  gpgme_set_textmode(ctx, 0);
  return ctx;
}

// A new directory for a throw-away keyring; mode 0700 as GnuPG wants it.
// Importing public keys and verifying need no gpg-agent, so gpg is told not
// to start one: that saves a daemon per check, and nothing can outlive the
// keyring even if this process dies before Close.
Result<std::string> makeEphemeralDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "stowbox-ephemeral-gpg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return internal::errors::PosixError("creating a temporary directory", errno);
  const std::string conf = pattern + "/gpg.conf";
  std::FILE* f = std::fopen(conf.c_str(), "wx");
  const bool written = f != nullptr && std::fputs("no-autostart\n", f) >= 0;
  const bool closed = f != nullptr && std::fclose(f) == 0;
  if (!written || !closed) {
    const int err = errno;
    std::filesystem::remove_all(pattern, ec);
    return internal::errors::PosixError("writing " + conf, err);
  }
  return pattern;
}

}  // namespace

Error InvalidSignatureError(std::string text) { return Error(std::move(text), ErrorKind::InvalidSignature); }

Result<std::unique_ptr<SigningMechanismWithPassphrase>> newGPGSigningMechanismInDirectory(
    const std::string& optionalDir) {
  ASSIGN_OR_RETURN(gpgme_ctx_t ctx, newGPGMEContext(optionalDir));
  return std::unique_ptr<SigningMechanismWithPassphrase>(std::make_unique<gpgmeSigningMechanism>(ctx, ""));
}

Result<std::unique_ptr<SigningMechanismWithPassphrase>> NewGPGSigningMechanism() {
  return newGPGSigningMechanismInDirectory("");
}

Result<ephemeralGPGSigningMechanism> newEphemeralGPGSigningMechanism(const std::vector<std::string>& keyBlobs) {
  ASSIGN_OR_RETURN(std::string dir, makeEphemeralDir());
  auto ctx = newGPGMEContext(dir);
  if (!ctx) {
    (void)gpgmeSigningMechanism::removeEphemeralDir(dir);
    return ctx.error();
  }
  // From here the mechanism owns the context and the directory, and
  // removes both on any way out.
  auto mech = std::make_unique<gpgmeSigningMechanism>(*ctx, dir);
  std::vector<std::string> fingerprints;
  for (const std::string& blob : keyBlobs) {
    if (blob.empty()) continue;
    ASSIGN_OR_RETURN(std::unique_ptr<dataHandle> data, inputData(blob));
    if (gpgme_error_t err = gpgme_op_import(*ctx, data->get())) return gpgmeError(err);
    gpgme_import_result_t res = gpgme_op_import_result(*ctx);
    if (res == nullptr) continue;
    for (gpgme_import_status_t s = res->imports; s != nullptr; s = s->next)
      if (gpgme_err_code(s->result) == GPG_ERR_NO_ERROR && s->fpr != nullptr) fingerprints.emplace_back(s->fpr);
  }
  return ephemeralGPGSigningMechanism{std::move(mech), std::move(fingerprints)};
}

}  // namespace imgferry::signature
