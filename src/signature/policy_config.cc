/*
 * Turns a JSON policy, from bytes or a file, into an immutable Policy: a required default list of
 * requirements plus lists per transport and scope. Parsing descends from the policy to transports,
 * scopes, requirements and reference matches, and the first error on the way abandons the whole
 * policy. Requirements and matches are read twice: a lenient look finds the type, which picks the
 * strict parser that then reads the same text again. The parsers hold no shared state. When no
 * path is given, the file is looked for in the user's home first and then system-wide.
 */
#include "signature/policy_config.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/homedir/homedir.h"
#include "internal/io/io.h"
#include "internal/strictjson/strictjson.h"
#include "signature/policy_internal.h"
#include "transports/transports.h"

namespace imgferry::signature {
namespace {

namespace sj = internal::strictjson;

// Relative on purpose: it is joined to the home directory, or used against the working directory
// when no home is known.
constexpr std::string_view kUserPolicyFile = ".config/stowbox/policy.json";
constexpr std::string_view kSystemPolicyFile = "/etc/stowbox/policy.json";

// Policies are small; the limit only keeps a wrong path (a device, a huge
// file) from exhausting memory.
constexpr size_t kMaxPolicyFileSize = 32 << 20;

// Folds only the bytes A to Z, so "TyPe" equals "type" while bytes outside ASCII must match
// exactly and the locale plays no part. The length check comes first because the loop indexes b by
// the size of a.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first, lenient look at an element: only its "type" member, read the
// way a plain decoder reads a record (keys matched regardless of case, the
// last one winning, other members ignored). The strict parse that follows
// refuses everything this look lets through.
Result<std::string> lenientType(std::string_view raw, std::string_view what) {
  std::string_view kind = sj::KindOf(raw);
  // A null gives an empty type, as does an object without a "type" member. Neither matches a known
  // type, so the callers report both as an unknown type "".
  if (kind == "null") return std::string();
  if (kind != "object")
    return Error("json: cannot unmarshal " + std::string(kind) + " into " + std::string(what),
                 ErrorKind::JSONFormat);
  std::string type;
  for (const auto& [key, value] : sj::ObjectMembers(raw)) {
    if (equalFoldASCII(key, "type")) RETURN_IF_ERROR(sj::DecodeString(value, &type));
  }
  return type;
}

// Needed although the caller has already chosen the parser by type: that choice came from the
// lenient look, and this one compares what the strict parse itself read. A type that was not read
// strictly stays empty and fails here.
Result<> checkType(const std::string& got, std::string_view want) {
  if (got != want) return InvalidPolicyFormatError(Errorf("Unexpected policy requirement type \"%s\"", got).Text());
  return Ok();
}

// Records with "type" as their only member.
Result<> parseTypeOnly(std::string_view data, std::string_view want) {
  // For {"TYPE":"reject"} the lenient look yields "reject" and leads here, but the strict parse
  // knows only the exact key "type" and refuses the object.
  std::string type;
  RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObjectExactFields(data, {{"type", sj::String(&type)}}));
  return checkType(type, want);
}

Result<std::shared_ptr<const PolicyRequirement>> parseSignedBy(std::string_view data) {
  std::string type, keyType, keyPath, signedIdentityRaw;
  std::optional<std::vector<std::string>> keyPaths;
  std::optional<std::string> keyData;
  // Presence is tracked apart from the values, since an empty string can mean either a missing
  // member or one written as "". With "keyPath": "" the flag is set and the member counts as
  // given.
  bool gotKeyPath = false, gotKeyPaths = false, gotKeyData = false, gotSignedIdentity = false;
  RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObject(data, [&](std::string_view key) -> sj::ValueDecoder {
    if (key == "type") return sj::String(&type);
    if (key == "keyType") {
      // The key type is checked while decoding, so a bad value stops the parse before the type and
      // the key sources are looked at.
      return [&](std::string_view raw) -> Result<> {
        RETURN_IF_ERROR(sj::DecodeString(raw, &keyType));
        if (!IsValidSBKeyType(keyType))
          return InvalidPolicyFormatError(Errorf("Unrecognized keyType value \"%s\"", keyType).Text());
        return Ok();
      };
    }
    if (key == "keyPath") {
      gotKeyPath = true;
      return sj::String(&keyPath);
    }
    if (key == "keyPaths") {
      gotKeyPaths = true;
      return sj::Strings(&keyPaths);
    }
    if (key == "keyData") {
      gotKeyData = true;
      return sj::Bytes(&keyData);
    }
    if (key == "signedIdentity") {
      gotSignedIdentity = true;
      // Kept as raw text and parsed only after the type has been checked, so a wrong type is
      // reported ahead of a faulty identity.
      return sj::Raw(&signedIdentityRaw);
    }
    // A null decoder marks the key as unknown, which makes the strict parse fail instead of
    // skipping a misspelt member.
    return nullptr;
  }));
  RETURN_IF_ERROR(checkType(type, prTypeSignedBy));

  std::shared_ptr<const PolicyReferenceMatch> signedIdentity;
  if (gotSignedIdentity) {
    ASSIGN_OR_RETURN(signedIdentity, newPolicyReferenceMatchFromJSON(signedIdentityRaw));
  } else {
    // Only a missing member gets this default. One that is present but malformed is an error and
    // does not fall back to it.
    signedIdentity = NewPRMMatchRepoDigestOrExact();
  }

  // Counted from the flags, because newPRSignedBy receives an empty keyPath both when it is absent
  // and when it is "". For example, keyPath together with keyData gives 1 + 0 + 1 = 2 and is
  // refused below.
  int present = (gotKeyPath ? 1 : 0) + (gotKeyPaths ? 1 : 0) + (gotKeyData ? 1 : 0);
  if (present == 0)
    return InvalidPolicyFormatError(
        "Exactly one of keyPath, keyPaths and keyData must be specified, none of them present");
  if (present > 1) return Error("Exactly one of keyPath, keyPaths and keyData must be specified, more than one present");

  ASSIGN_OR_RETURN(auto pr, newPRSignedBy(std::move(keyType), std::move(keyPath), std::move(keyPaths),
                                          std::move(keyData), std::move(signedIdentity)));
  return std::shared_ptr<const PolicyRequirement>(std::move(pr));
}

// Collects only the members that were present and leaves it to NewPRSigstoreSignedFulcio to judge
// whether their combination is acceptable.
Result<std::shared_ptr<const prSigstoreSignedFulcio>> parseFulcio(std::string_view data) {
  std::string caPath, oidcIssuer, subjectEmail;
  std::optional<std::string> caData;
  bool gotCAPath = false, gotCAData = false, gotOIDCIssuer = false, gotSubjectEmail = false;
  RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObject(data, [&](std::string_view key) -> sj::ValueDecoder {
    if (key == "caPath") {
      gotCAPath = true;
      return sj::String(&caPath);
    }
    if (key == "caData") {
      gotCAData = true;
      return sj::Bytes(&caData);
    }
    if (key == "oidcIssuer") {
      gotOIDCIssuer = true;
      return sj::String(&oidcIssuer);
    }
    if (key == "subjectEmail") {
      gotSubjectEmail = true;
      return sj::String(&subjectEmail);
    }
    return nullptr;
  }));
  std::vector<PRSigstoreSignedFulcioOption> options;
  if (gotCAPath) options.push_back(PRSigstoreSignedFulcioWithCAPath(caPath));
  // A null "caData" decodes to nothing, and then stands for an absent member.
  if (gotCAData && caData) options.push_back(PRSigstoreSignedFulcioWithCAData(*caData));
  if (gotOIDCIssuer) options.push_back(PRSigstoreSignedFulcioWithOIDCIssuer(oidcIssuer));
  if (gotSubjectEmail) options.push_back(PRSigstoreSignedFulcioWithSubjectEmail(subjectEmail));
  return NewPRSigstoreSignedFulcio(options);
}

Result<std::shared_ptr<const PolicyRequirement>> parseSigstoreSigned(std::string_view data) {
  std::string type, keyPath, rekorPublicKeyPath, signedIdentityRaw;
  std::optional<std::string> keyData, rekorPublicKeyData;
  std::shared_ptr<const prSigstoreSignedFulcio> fulcio;
  bool gotKeyPath = false, gotKeyData = false, gotFulcio = false, gotRekorPath = false, gotRekorData = false,
       gotSignedIdentity = false;
  RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObject(data, [&](std::string_view key) -> sj::ValueDecoder {
    if (key == "type") return sj::String(&type);
    if (key == "keyPath") {
      gotKeyPath = true;
      return sj::String(&keyPath);
    }
    if (key == "keyData") {
      gotKeyData = true;
      return sj::Bytes(&keyData);
    }
    if (key == "fulcio") {
      gotFulcio = true;
      // The nested object is parsed on the spot, so an error inside "fulcio" ends the outer parse
      // as well.
      return [&](std::string_view raw) -> Result<> {
        ASSIGN_OR_RETURN(fulcio, parseFulcio(raw));
        return Ok();
      };
    }
    if (key == "rekorPublicKeyPath") {
      gotRekorPath = true;
      return sj::String(&rekorPublicKeyPath);
    }
    if (key == "rekorPublicKeyData") {
      gotRekorData = true;
      return sj::Bytes(&rekorPublicKeyData);
    }
    if (key == "signedIdentity") {
      gotSignedIdentity = true;
      return sj::Raw(&signedIdentityRaw);
    }
    return nullptr;
  }));
  RETURN_IF_ERROR(checkType(type, prTypeSigstoreSigned));

  std::vector<PRSigstoreSignedOption> options;
  if (gotKeyPath) options.push_back(PRSigstoreSignedWithKeyPath(keyPath));
  // The optional is handed over as it is, so a present keyData adds an option even if it decoded
  // to nothing. This differs from caData in parseFulcio, where such a value is dropped.
  if (gotKeyData) options.push_back(PRSigstoreSignedWithKeyData(keyData));
  if (gotFulcio) options.push_back(PRSigstoreSignedWithFulcio(fulcio));
  if (gotRekorPath) options.push_back(PRSigstoreSignedWithRekorPublicKeyPath(rekorPublicKeyPath));
  if (gotRekorData) options.push_back(PRSigstoreSignedWithRekorPublicKeyData(rekorPublicKeyData));
  // Either branch adds one identity option, so NewPRSigstoreSigned is told explicitly which match
  // to use even when the policy names none.
  if (gotSignedIdentity) {
    ASSIGN_OR_RETURN(auto signedIdentity, newPolicyReferenceMatchFromJSON(signedIdentityRaw));
    options.push_back(PRSigstoreSignedWithSignedIdentity(std::move(signedIdentity)));
  } else {
    options.push_back(PRSigstoreSignedWithSignedIdentity(NewPRMMatchRepoDigestOrExact()));
  }
  ASSIGN_OR_RETURN(auto pr, NewPRSigstoreSigned(options));
  return std::shared_ptr<const PolicyRequirement>(std::move(pr));
}

// Unlike in the signedBy and sigstoreSigned parsers, no default identity is filled in here: the
// match has to come from the policy text.
Result<std::shared_ptr<const PolicyRequirement>> parseSignedBaseLayer(std::string_view data) {
  std::string type, identityRaw;
  RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObjectExactFields(
      data, {{"type", sj::String(&type)}, {"baseLayerIdentity", sj::Raw(&identityRaw)}}));
  RETURN_IF_ERROR(checkType(type, prTypeSignedBaseLayer));
  ASSIGN_OR_RETURN(auto identity, newPolicyReferenceMatchFromJSON(identityRaw));
  ASSIGN_OR_RETURN(auto pr, NewPRSignedBaseLayer(std::move(identity)));
  return std::shared_ptr<const PolicyRequirement>(std::move(pr));
}

Result<PolicyRequirements> parseRequirements(std::string_view raw) {
  std::optional<std::vector<std::string>> elements;
  RETURN_IF_ERROR(sj::DecodeRawArray(raw, &elements));
  // A null leaves the optional unset and [] leaves it empty; both are refused, so a scope or
  // default cannot end up with no requirements at all.
  if (!elements || elements->empty())
    return InvalidPolicyFormatError("List of verification policy requirements must not be empty");
  PolicyRequirements out;
  for (const auto& e : *elements) {
    ASSIGN_OR_RETURN(auto req, newPolicyRequirementFromJSON(e));
    out.push_back(std::move(req));
  }
  return out;
}

// A null transport means the name is not known, and then scopes are accepted without validation.
// The empty scope is accepted for each transport and skips validation too.
Result<PolicyTransportScopes> parseScopes(std::string_view raw, const types::ImageTransport* transport) {
  PolicyTransportScopes scopes;
  RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObject(raw, [&](std::string_view key) -> sj::ValueDecoder {
    // A scope the transport could never produce would silently never apply;
    // refuse it like any other unknown key.
    if (!key.empty() && transport && !transport->ValidatePolicyConfigurationScope(key)) return nullptr;
    // The key is copied into the decoder because it is a parameter of the enclosing lambda, which
    // has returned by the time the decoder runs. The scopes map outlives the parse and can be
    // captured by reference.
    return [&scopes, scope = std::string(key)](std::string_view value) -> Result<> {
      ASSIGN_OR_RETURN(scopes[scope], parseRequirements(value));
      return Ok();
    };
  }));
  return scopes;
}

Result<Policy> parsePolicy(std::string_view data) {
  Policy policy;
  bool gotDefault = false;
  RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObject(data, [&](std::string_view key) -> sj::ValueDecoder {
    if (key == "default") {
      return [&](std::string_view raw) -> Result<> {
        ASSIGN_OR_RETURN(policy.Default, parseRequirements(raw));
        // Set only once the list has parsed, so the check at the end means that a usable default
        // exists. "transports" has no such check: {"default":[{"type":"reject"}]} is a complete
        // policy with no transport entries.
        gotDefault = true;
        return Ok();
      };
    }
    if (key == "transports") {
      return [&](std::string_view raw) -> Result<> {
        return sj::ParanoidUnmarshalJSONObject(raw, [&](std::string_view name) -> sj::ValueDecoder {
          return [&policy, name = std::string(name)](std::string_view value) -> Result<> {
            // An unknown transport name is kept, unvalidated: the policy may
            // be shared with builds that have more transports.
            ASSIGN_OR_RETURN(policy.Transports[name], parseScopes(value, transports::Get(name)));
            return Ok();
          };
        });
      };
    }
    return nullptr;
  }));
  if (!gotDefault) return InvalidPolicyFormatError("Default policy is missing");
  return policy;
}

std::string joinPath(std::string_view base, std::string_view rel) {
  // relative_path drops the leading slash of rel; without that, joining an absolute path would
  // discard base. So "/mnt/root" and "/etc/stowbox/policy.json" give
  // "/mnt/root/etc/stowbox/policy.json". Normalising works on the text alone and resolves no
  // symbolic links.
  return (std::filesystem::path(base) / std::filesystem::path(rel).relative_path()).lexically_normal().string();
}

}  // namespace

// Each type that the lenient look can select must have a strict parser behind it, since the look
// itself ignores unknown members and the case of keys. A new requirement type needs its branch
// here and a checkType call in its parser.
Result<std::shared_ptr<const PolicyRequirement>> newPolicyRequirementFromJSON(std::string_view data) {
  ASSIGN_OR_RETURN(std::string type, lenientType(data, "a policy requirement"));
  if (type == prTypeInsecureAcceptAnything) {
    RETURN_IF_ERROR(parseTypeOnly(data, type));
    return NewPRInsecureAcceptAnything();
  }
  if (type == prTypeReject) {
    RETURN_IF_ERROR(parseTypeOnly(data, type));
    return NewPRReject();
  }
  if (type == prTypeSignedBy) return parseSignedBy(data);
  if (type == prTypeSignedBaseLayer) return parseSignedBaseLayer(data);
  if (type == prTypeSigstoreSigned) return parseSigstoreSigned(data);
  return InvalidPolicyFormatError(Errorf("Unknown policy requirement type \"%s\"", type).Text());
}

// Follows the same two-step scheme as newPolicyRequirementFromJSON, and serves signedIdentity as
// well as baseLayerIdentity. Matches with arguments go through constructors that can fail, so a
// bad reference or prefix is reported while the policy loads rather than when an image is checked.
Result<std::shared_ptr<const PolicyReferenceMatch>> newPolicyReferenceMatchFromJSON(std::string_view data) {
  ASSIGN_OR_RETURN(std::string type, lenientType(data, "a policy reference match"));
  if (type == prmTypeMatchExact) {
    RETURN_IF_ERROR(parseTypeOnly(data, type));
    return NewPRMMatchExact();
  }
  if (type == prmTypeMatchRepoDigestOrExact) {
    RETURN_IF_ERROR(parseTypeOnly(data, type));
    return NewPRMMatchRepoDigestOrExact();
  }
  if (type == prmTypeMatchRepository) {
    RETURN_IF_ERROR(parseTypeOnly(data, type));
    return NewPRMMatchRepository();
  }
  if (type == prmTypeExactReference) {
    std::string t, ref;
    RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObjectExactFields(
        data, {{"type", sj::String(&t)}, {"dockerReference", sj::String(&ref)}}));
    RETURN_IF_ERROR(checkType(t, type));
    ASSIGN_OR_RETURN(auto m, NewPRMExactReference(std::move(ref)));
    return std::shared_ptr<const PolicyReferenceMatch>(std::move(m));
  }
  if (type == prmTypeExactRepository) {
    std::string t, repo;
    RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObjectExactFields(
        data, {{"type", sj::String(&t)}, {"dockerRepository", sj::String(&repo)}}));
    RETURN_IF_ERROR(checkType(t, type));
    ASSIGN_OR_RETURN(auto m, NewPRMExactRepository(std::move(repo)));
    return std::shared_ptr<const PolicyReferenceMatch>(std::move(m));
  }
  if (type == prmTypeRemapIdentity) {
    std::string t, prefix, signedPrefix;
    RETURN_IF_ERROR(sj::ParanoidUnmarshalJSONObjectExactFields(
        data,
        {{"type", sj::String(&t)}, {"prefix", sj::String(&prefix)}, {"signedPrefix", sj::String(&signedPrefix)}}));
    RETURN_IF_ERROR(checkType(t, type));
    ASSIGN_OR_RETURN(auto m, NewPRMRemapIdentity(std::move(prefix), std::move(signedPrefix)));
    return std::shared_ptr<const PolicyReferenceMatch>(std::move(m));
  }
  return InvalidPolicyFormatError(Errorf("Unknown policy reference match type \"%s\"", type).Text());
}

Result<std::shared_ptr<const Policy>> NewPolicyFromBytes(std::string_view data) {
  auto p = parsePolicy(data);
  // Gives each parse failure the same error type, whatever was raised deeper down, such as a plain
  // Error or a JSON format error. Only the text of the original survives.
  if (!p) return InvalidPolicyFormatError(p.error().Text());
  return std::make_shared<const Policy>(std::move(*p));
}

Result<std::shared_ptr<const Policy>> NewPolicyFromFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto file, internal::io::OpenFile(path));
  ASSIGN_OR_RETURN(std::string data, internal::io::ReadAll(*file, kMaxPolicyFileSize));
  auto p = NewPolicyFromBytes(data);
  // Only parse errors get the path prefix here; failures to open or read the file are returned as
  // they came. %w wraps the cause instead of flattening it to text.
  if (!p) return Errorf("invalid policy in %q: %w", path, p.error());
  return p;
}

// An explicit path wins and is returned without checking that it exists, so a mistyped one fails
// on opening instead of silently selecting another policy.
std::string defaultPolicyPath(const types::SystemContext* sys) {
  if (sys && !sys->SignaturePolicyPath.empty()) return sys->SignaturePolicyPath;
  const std::string& home = internal::homedir::Get();
  std::string userPath = home.empty() ? std::string(kUserPolicyFile) : joinPath(home, kUserPolicyFile);
  struct stat st;
  // Any stat failure, not only a missing file, moves on to the system path. The alternative root
  // is applied to that system path alone, not to the user's file.
  if (::stat(userPath.c_str(), &st) == 0) return userPath;
  if (sys && !sys->RootForImplicitAbsolutePaths.empty())
    return joinPath(sys->RootForImplicitAbsolutePaths, kSystemPolicyFile);
  return std::string(kSystemPolicyFile);
}

// Has no built-in fallback: if the chosen file cannot be opened, the caller gets the error and not
// a permissive policy.
Result<std::shared_ptr<const Policy>> DefaultPolicy(const types::SystemContext* sys) {
  return NewPolicyFromFile(defaultPolicyPath(sys));
}

std::shared_ptr<const Policy> NewInsecureAcceptAnythingPolicy() {
  // Built as a mutable Policy so that Default can be filled in, then handed out as const.
  // Transports stays empty, leaving the accepting default as its only rule.
  auto p = std::make_shared<Policy>();
  p->Default = {NewPRInsecureAcceptAnything()};
  return p;
}

}  // namespace imgferry::signature
