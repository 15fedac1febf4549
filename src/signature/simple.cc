/*
 * Builds, parses and checks the JSON payload of simple-signing signatures. When signing,
 * newUntrustedSignature fills in the claims and marshalUntrustedSignature writes them out. When
 * verifying, verifyAndExtractSignature has the mechanism check the signature first and then puts
 * the key, the digest and the reference to the caller's rules.
 * GetUntrustedSignatureInformationWithoutVerifying shares the parser but checks no signature, so
 * its result must not decide whether an image is accepted.
 */
#include "signature/simple.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/gofmt/gofmt.h"
#include "internal/json/json.h"
#include "internal/strictjson/strictjson.h"
#include "version/version.h"

namespace imgferry::signature {

namespace {

namespace sj = internal::strictjson;
using internal::gofmt::Sprintf;

// The strict reader's format errors, as signature errors with the same
// text.
Result<> asInvalidSignature(Result<> r) {
  if (r) return r;
  return InvalidSignatureError(r.error().Text());
}

// A JSON number as a double, as a lenient decoder reads any number.
sj::ValueDecoder float64Decoder(double* out) {
  return [out](std::string_view raw) -> Result<> {
    std::string_view kind = sj::KindOf(raw);
    // A null leaves *out as it was, so in parseOptional a null timestamp counts as present with
    // the value 0.
    if (kind == "null") return Ok();
    if (kind != "number")
      return Error("json: cannot unmarshal " + std::string(kind) + " into Go value of type float64",
                   ErrorKind::JSONFormat);
    // strtod needs a terminated string, which a string_view does not promise.
    std::string s(raw);
    // strtod sets errno only on failure, so a stale ERANGE would reject a good number.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // ERANGE catches values a double cannot hold, such as 1e999; the end check catches text that
    // strtod read only in part.
    if (errno == ERANGE || end != s.c_str() + s.size())
      return Error("json: cannot unmarshal number " + s + " into Go value of type float64", ErrorKind::JSONFormat);
    *out = v;
    return Ok();
  };
}

// Members that are absent stay unset in s, so callers can tell a missing timestamp from a
// timestamp of 0.
Result<> parseOptional(std::string_view raw, untrustedSignature& s) {
  std::string creator;
  double timestamp = 0;
  bool gotCreator = false, gotTimestamp = false;
  std::string ignored;
  RETURN_IF_ERROR(asInvalidSignature(sj::ParanoidUnmarshalJSONObject(raw, [&](std::string_view key) -> sj::ValueDecoder {
    if (key == "creator") {
      gotCreator = true;
      return sj::String(&creator);
    }
    if (key == "timestamp") {
      gotTimestamp = true;
      return float64Decoder(&timestamp);
    }
    // Unknown members are captured and dropped, so extra optional data does not fail the parse,
    // unlike in parseCritical, which names its exact fields.
    return sj::Raw(&ignored);
  })));
  if (gotCreator) s.untrustedCreatorID = creator;
  // For example, 1e3 is stored as 1000 and 1.5 is refused. The lower bound -2^63 is allowed but
  // 2^63 is not, as it is one more than the largest int64.
  if (gotTimestamp) {
    // Whole seconds that fit an int64 (the bounds are exact doubles).
    if (!std::isfinite(timestamp) || std::trunc(timestamp) != timestamp || timestamp < -9223372036854775808.0 ||
        timestamp >= 9223372036854775808.0)
      return InvalidSignatureError("Field optional.timestamp is not is not an integer");
    // The range check has to come first: converting an out-of-range double to an integer is
    // undefined behaviour.
    s.untrustedTimestamp = static_cast<int64_t>(timestamp);
  }
  return Ok();
}

// The nested objects are held as raw text until the type has been recognised. The claims are
// decoded straight into s, so after an error s may be half filled and must be discarded.
Result<> parseCritical(std::string_view raw, untrustedSignature& s) {
  std::string type, image, identity;
  RETURN_IF_ERROR(asInvalidSignature(sj::ParanoidUnmarshalJSONObjectExactFields(
      raw, {{"type", sj::String(&type)}, {"image", sj::Raw(&image)}, {"identity", sj::Raw(&identity)}})));
  if (type != signatureType) return InvalidSignatureError(Sprintf("Unrecognized signature type %s", type));
  RETURN_IF_ERROR(asInvalidSignature(sj::ParanoidUnmarshalJSONObjectExactFields(
      image, {{"docker-manifest-digest", sj::String(&s.untrustedDockerManifestDigest)}})));
  RETURN_IF_ERROR(asInvalidSignature(sj::ParanoidUnmarshalJSONObjectExactFields(
      identity, {{"docker-reference", sj::String(&s.untrustedDockerReference)}})));
  return Ok();
}

// Go's RFC 3339 form of a time in the local zone, whole seconds.
std::string rfc3339Local(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A time whose year does not fit in tm is given as plain decimal seconds.
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return std::string(date) + "Z";
  // The sign is split off so that hours and minutes both come from a positive number: an offset of
  // -12600 gives 12600, then 3 and 30, printed as -03:30.
  const long abs = offset < 0 ? -offset : offset;
  return Sprintf("%s%s%02d:%02d", date, offset < 0 ? "-" : "+", abs / 3600, (abs % 3600) / 60);
}

}  // namespace

untrustedSignature newUntrustedSignature(std::string dockerManifestDigest, std::string dockerReference) {
  return untrustedSignature{
      .untrustedDockerManifestDigest = std::move(dockerManifestDigest),
      .untrustedDockerReference = std::move(dockerReference),
      .untrustedCreatorID = "kestro " + version::Version(),
      .untrustedTimestamp = static_cast<int64_t>(std::time(nullptr)),
  };
}

Result<std::string> marshalUntrustedSignature(const untrustedSignature& s) {
  // Both claims are mandatory, so a signature that names no image or no digest is never written.
  if (s.untrustedDockerManifestDigest.empty() || s.untrustedDockerReference.empty())
    return Error("Unexpected empty signature content", ErrorKind::InvalidArgument);
  // Members are added in key order: the document is written sorted.
  internal::json::Value critical = internal::json::Value::object();
  critical["identity"] = internal::json::Value::object({{"docker-reference", s.untrustedDockerReference}});
  critical["image"] = internal::json::Value::object({{"docker-manifest-digest", s.untrustedDockerManifestDigest}});
  critical["type"] = std::string(signatureType);
  internal::json::Value optional = internal::json::Value::object();
  // Unset members are left out rather than written as null, while the optional object itself is
  // written even when empty, because unmarshalUntrustedSignature lists it among the exact fields.
  if (s.untrustedCreatorID) optional["creator"] = *s.untrustedCreatorID;
  if (s.untrustedTimestamp) optional["timestamp"] = *s.untrustedTimestamp;
  internal::json::Value doc = internal::json::Value::object();
  doc["critical"] = std::move(critical);
  doc["optional"] = std::move(optional);
  return internal::json::Marshal(doc);
}

Result<untrustedSignature> unmarshalUntrustedSignature(std::string_view data) {
  std::string critical, optional;
  RETURN_IF_ERROR(asInvalidSignature(
      sj::ParanoidUnmarshalJSONObjectExactFields(data, {{"critical", sj::Raw(&critical)}, {"optional", sj::Raw(&optional)}})));
  untrustedSignature s;
  // The optional part is parsed first, so its error is the one reported when both parts are bad.
  RETURN_IF_ERROR(parseOptional(optional, s));
  RETURN_IF_ERROR(parseCritical(critical, s));
  return s;
}

Result<Signature> verifyAndExtractSignature(SigningMechanism& mechanism, std::string_view unverifiedSignature,
                                            const SignatureAcceptanceRules& rules) {
  // From here on only verified.contents is used; the unverified input is not read again.
  ASSIGN_OR_RETURN(SigningMechanism::Verified verified, mechanism.Verify(unverifiedSignature));
  // Keys are named by their primary fingerprint, while many keys sign with
  // a subkey: a signature by a subkey of an accepted key is that key's.
  Result<> keyAccepted = rules.validateKeyIdentity(verified.keyIdentity);
  // The primary key is tried only if it is known and differs from the refused key, so the rule is
  // not asked twice about one key. If both are refused, the error returned is the one for the
  // signing key.
  if (!keyAccepted && !verified.primaryKeyIdentity.empty() && verified.primaryKeyIdentity != verified.keyIdentity &&
      rules.validateKeyIdentity(verified.primaryKeyIdentity))
    keyAccepted = Ok();
  RETURN_IF_ERROR(keyAccepted);
  // Parsing waits until the key is accepted, so a payload signed by any other key never reaches
  // the parser.
  auto parsed = unmarshalUntrustedSignature(verified.contents);
  if (!parsed) return InvalidSignatureError(parsed.error().Text());
  RETURN_IF_ERROR(rules.validateSignedDockerManifestDigest(parsed->untrustedDockerManifestDigest));
  RETURN_IF_ERROR(rules.validateSignedDockerReference(parsed->untrustedDockerReference));
  // The digest check accepted the digest, so it is a valid one; parse it
  // anyway rather than trusting a rule supplied from outside.
  auto d = internal::digest::Digest::Parse(parsed->untrustedDockerManifestDigest);
  if (!d) return InvalidSignatureError(d.error().Text());
  return Signature{.DockerManifestDigest = std::move(*d), .DockerReference = parsed->untrustedDockerReference};
}

Result<UntrustedSignatureInformation> GetUntrustedSignatureInformationWithoutVerifying(
    std::string_view untrustedBlob) {
  // Nothing is imported: the signature is only parsed.
  ASSIGN_OR_RETURN(ephemeralGPGSigningMechanism ephemeral, newEphemeralGPGSigningMechanism({std::string()}));
  auto contents = ephemeral.mechanism->UntrustedSignatureContents(untrustedBlob);
  // Closing before looking at contents releases the mechanism on the error path too. A failure to
  // read or parse the signature takes precedence over a failure to close.
  Result<> closed = ephemeral.mechanism->Close();
  if (!contents) return contents.error();
  ASSIGN_OR_RETURN(untrustedSignature s, unmarshalUntrustedSignature(contents->contents));
  RETURN_IF_ERROR(closed);
  return UntrustedSignatureInformation{
      .UntrustedDockerManifestDigest = std::move(s.untrustedDockerManifestDigest),
      .UntrustedDockerReference = std::move(s.untrustedDockerReference),
      .UntrustedCreatorID = std::move(s.untrustedCreatorID),
      .UntrustedTimestamp = s.untrustedTimestamp,
      .UntrustedShortKeyIdentifier = std::move(contents->shortKeyIdentifier),
  };
}

std::string UntrustedSignatureInformationJSON(const UntrustedSignatureInformation& info) {
  internal::json::Value doc = internal::json::Value::object();
  doc["UntrustedDockerManifestDigest"] = info.UntrustedDockerManifestDigest;
  doc["UntrustedDockerReference"] = info.UntrustedDockerReference;
  // A missing creator or timestamp is written as null, so the report has the same keys for every
  // signature.
  doc["UntrustedCreatorID"] = info.UntrustedCreatorID ? internal::json::Value(*info.UntrustedCreatorID) : nullptr;
  // The text depends on the time zone of the process, so one signature can print differently on
  // two machines while naming the same instant.
  doc["UntrustedTimestamp"] =
      info.UntrustedTimestamp ? internal::json::Value(rfc3339Local(*info.UntrustedTimestamp)) : nullptr;
  doc["UntrustedShortKeyIdentifier"] = info.UntrustedShortKeyIdentifier;
  return internal::json::MarshalIndent(doc, "", "    ");
}

}  // namespace imgferry::signature
