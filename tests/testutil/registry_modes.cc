/*
 * Keeps one registry per mode name and one token server for the token modes, created on first
 * request and handed out as pointers that stay owned here. Clear() makes those pointers invalid; a
 * later Get() starts afresh.
 */
#include "testutil/registry_modes.h"

namespace imgferry::testutil {

namespace {

std::map<std::string, std::unique_ptr<RegistryServer>>& registries() {
  static auto* m = new std::map<std::string, std::unique_ptr<RegistryServer>>();
  return *m;
}

std::unique_ptr<TokenServer>& tokens() {
  static auto* t = new std::unique_ptr<TokenServer>();
  return *t;
}

}  // namespace

const std::map<std::string, std::string>& RegistryModes::Users() {
  static const auto* users = new std::map<std::string, std::string>{{"writer", "w-secret"}, {"reader", "r-secret"}};
  return *users;
}

TokenServer* RegistryModes::Tokens() {
  auto& t = tokens();
  if (!t) {
    TokenServerOptions opts;
    opts.Users = Users();
    opts.RefreshTokens = {{"writer-refresh", "writer"}};
    // Asked for pull and push, "writer" gets both and "reader" only pull; a reader asking for push
    // alone gets an empty list.
    opts.Grant = [](const std::string& subject, const std::string&, const std::vector<std::string>& requested) {
      std::vector<std::string> out;
      for (const auto& a : requested)
        if (subject == "writer" || a == "pull") out.push_back(a);
      return out;
    };
    t = std::make_unique<TokenServer>(SharedPKI(), std::move(opts));
  }
  return t.get();
}

RegistryServer* RegistryModes::Get(const std::string& mode, std::string* why) {
  auto& all = registries();
  if (auto it = all.find(mode); it != all.end()) return it->second.get();
  // A mode that matches none of the tests below, as "http" does, keeps the defaults: plain HTTP
  // without authentication.
  RegistryOptions o;
  if (mode == "tls") o.TLS = true;
  if (mode == "mtls") o.ClientCertRequired = true;
  if (mode == "basic") {
    o.TLS = true;
    o.BasicUsers = Users();
  }
  if (mode == "token") o.Token = Tokens();
  if (mode == "tls-token") {
    o.TLS = true;
    o.Token = Tokens();
  }
  auto r = RegistryServer::Start(o, why);
  // A failure is not stored, so the next call for this mode tries again.
  if (!r) return nullptr;
  return (all[mode] = std::move(r)).get();
}

void RegistryModes::Clear() {
  registries().clear();
  tokens().reset();
}

}  // namespace imgferry::testutil
