#include "internal/signature/signature.h"

#include <array>
#include <cstdint>

#include "internal/gofmt/gofmt.h"
#include "internal/json/json.h"

namespace imgferry::internal::signature {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard Base64 with padding, as JSON byte strings are written. Line breaks
// are skipped, as JSON decoders of byte strings traditionally allow.
Result<std::string> base64Decode(std::string_view in) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kBase64Alphabet.size(); i++) t[uint8_t(kBase64Alphabet[i])] = int8_t(i);
    return t;
  }();
  auto illegal = [](size_t pos) {
    return Errorf("illegal base64 data at input byte %d", pos).WithKind(ErrorKind::Syntax);
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;        // sextets in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  size_t quantumStart = 0;
  for (size_t i = 0; i < in.size(); i++) {
    unsigned char c = uint8_t(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (n == 0 && padding == 0) quantumStart = i;
    if (c == '=') {
      // Padding may only complete a quantum that holds two or three sextets.
      if (n < 2) return illegal(i);
      padding++;
      if (n + padding > 4) return illegal(i);
      if (n + padding == 4) {
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < in.size(); j++)
          if (in[j] != '\r' && in[j] != '\n') return illegal(j);
        acc <<= 6 * padding;
        out += char(acc >> 16 & 0xFF);
        if (n == 3) out += char(acc >> 8 & 0xFF);
        return out;
      }
      continue;
    }
    if (padding > 0 || table[c] < 0) return illegal(i);
    acc = acc << 6 | uint32_t(table[c]);
    if (++n == 4) {
      out += char(acc >> 16 & 0xFF);
      out += char(acc >> 8 & 0xFF);
      out += char(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (n != 0 || padding != 0) return illegal(n == 1 ? quantumStart : in.size());
  return out;
}

// The JSON type word used in decoding errors.
std::string_view jsonTypeName(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeError(const json::Value& v, std::string_view field, std::string_view want) {
  return Errorf("cannot unmarshal %s into sigstore signature field %s of type %s", jsonTypeName(v), field, want)
      .WithKind(ErrorKind::Syntax);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Which field a member name selects: the exact name first, then a name that
// differs only in ASCII case (decoders of this record have always matched
// member names that way). Empty when the member is unknown.
std::string_view sigstoreField(std::string_view member) {
  static constexpr std::array<std::string_view, 3> fields = {"mimeType", "payload", "annotations"};
  for (auto f : fields)
    if (member == f) return f;
  for (auto f : fields)
    if (equalFoldASCII(member, f)) return f;
  return {};
}

Result<std::shared_ptr<const Signature>> sigstoreFromChunk(std::string_view chunk) {
  ASSIGN_OR_RETURN(json::Value doc, json::Parse(chunk));
  std::string mimeType;
  std::optional<std::string> payload;
  std::optional<std::map<std::string, std::string>> annotations;
  if (doc.is_null()) {
    // A null document decodes to the empty record.
    return std::shared_ptr<const Signature>(std::make_shared<Sigstore>(mimeType, payload, annotations));
  }
  if (!doc.is_object())
    return Errorf("cannot unmarshal %s into a sigstore signature", jsonTypeName(doc)).WithKind(ErrorKind::Syntax);
  for (const auto& [key, value] : doc.items()) {
    std::string_view field = sigstoreField(key);
    if (field.empty()) continue;  // unknown members are ignored
    if (field == "mimeType") {
      if (value.is_null()) continue;
      if (!value.is_string()) return typeError(value, field, "string");
      mimeType = value.get<std::string>();
    } else if (field == "payload") {
      if (value.is_null()) {
        payload.reset();
        continue;
      }
      if (!value.is_string()) return typeError(value, field, "bytes");
      ASSIGN_OR_RETURN(payload, base64Decode(value.get<std::string>()));
    } else {
      if (value.is_null()) {
        annotations.reset();
        continue;
      }
      if (!value.is_object()) return typeError(value, field, "map of strings");
      if (!annotations) annotations.emplace();
      for (const auto& [k, v] : value.items()) {
        if (v.is_null()) {
          (*annotations)[k] = "";
          continue;
        }
        if (!v.is_string()) return typeError(v, field, "string");
        (*annotations)[k] = v.get<std::string>();
      }
    }
  }
  return std::shared_ptr<const Signature>(
      std::make_shared<Sigstore>(std::move(mimeType), std::move(payload), std::move(annotations)));
}

// First bytes of the OpenPGP packets a signature can start with, in the old
// and the new packet format: compressed data, one-pass signature, signature.
bool startsOpenPGPSignature(uint8_t b) {
  return (b >= 0xA0 && b <= 0xA3) || b == 0xC8 ||  // compressed data
         (b >= 0x90 && b <= 0x93) || b == 0xC4 ||  // one-pass signature
         (b >= 0x88 && b <= 0x8B) || b == 0xC2;    // signature
}

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::InvalidSignature); }

}  // namespace

Result<std::string> Sigstore::BlobChunk() const {
  json::Value doc = json::Value::object();
  doc["mimeType"] = untrustedMIMEType_;
  doc["payload"] = untrustedPayload_ ? json::Value(base64Encode(*untrustedPayload_)) : json::Value(nullptr);
  if (untrustedAnnotations_) {
    json::Value ann = json::Value::object();
    for (const auto& [k, v] : *untrustedAnnotations_) ann[k] = v;  // std::map: sorted keys
    doc["annotations"] = std::move(ann);
  } else {
    doc["annotations"] = nullptr;
  }
  return json::Marshal(doc);
}

std::shared_ptr<const Signature> SimpleSigningFromBlob(std::string untrustedSignature) {
  return std::make_shared<SimpleSigning>(std::move(untrustedSignature));
}

std::shared_ptr<const Signature> SigstoreFromComponents(std::string untrustedMIMEType, std::string untrustedPayload,
                                                        std::map<std::string, std::string> untrustedAnnotations) {
  return std::make_shared<Sigstore>(std::move(untrustedMIMEType), std::move(untrustedPayload),
                                    std::move(untrustedAnnotations));
}

Result<std::string> Blob(const Signature& sig) {
  if (auto* simple = dynamic_cast<const SimpleSigning*>(&sig)) {
    // The bare form reads back only when it begins like an OpenPGP
    // signature. Other bytes (empty, or whatever arrived framed) keep the
    // framing, else a copy would store a signature that no reader accepts.
    std::string bytes = simple->UntrustedSignature();
    if (!bytes.empty() && startsOpenPGPSignature(uint8_t(bytes[0]))) return bytes;
  }
  ASSIGN_OR_RETURN(std::string chunk, sig.BlobChunk());
  std::string out;
  std::string format = sig.FormatID();
  out.reserve(1 + format.size() + 1 + chunk.size());
  out += '\0';
  out += format;
  out += '\n';
  out += chunk;
  return out;
}

Result<std::shared_ptr<const Signature>> FromBlob(std::string_view blob) {
  if (blob.empty()) return invalid("empty signature blob");
  uint8_t first = uint8_t(blob[0]);
  if (first == 0x00) {
    std::string_view rest = blob.substr(1);
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return invalid("invalid signature format, missing newline");
    std::string_view format = rest.substr(0, nl);
    for (char c : format) {
      uint8_t b = uint8_t(c);
      if (b < 0x20 || b > 0x7E) return invalid(gofmt::Sprintf("invalid signature format, non-ASCII byte %#x", b));
    }
    std::string_view body = rest.substr(nl + 1);
    if (format == SimpleSigningFormat) return SimpleSigningFromBlob(std::string(body));
    if (format == SigstoreFormat) return sigstoreFromChunk(body);
    return invalid(gofmt::Sprintf("unrecognized signature format %q", format));
  }
  if (startsOpenPGPSignature(first)) {
    // Stored before the framing existed: the whole blob is the signature.
    return SimpleSigningFromBlob(std::string(blob));
  }
  return invalid(gofmt::Sprintf("unrecognized signature format, starting with binary %#x", first));
}

Error UnsupportedFormatError(const Signature& sig) {
  if (dynamic_cast<const SimpleSigning*>(&sig) || dynamic_cast<const Sigstore*>(&sig))
    return Error(gofmt::Sprintf("unsupported signature format %s", sig.FormatID()), ErrorKind::Unsupported);
  return Error(gofmt::Sprintf("unsupported, and unrecognized, signature format %q", sig.FormatID()),
               ErrorKind::Unsupported);
}

}  // namespace imgferry::internal::signature
