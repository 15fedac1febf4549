// Decoding a registries configuration file with toml++ into the records of
// both formats, keeping note of the keys nothing takes.
#include <toml++/toml.h>

#include <algorithm>

#include "internal/gofmt/gofmt.h"
#include "pkg/sysregistriesv2/system_registries_v2_internal.h"

namespace imgferry::pkg::sysregistriesv2 {

namespace {

// Each phrase carries its own article because wrongType drops it straight into "must be %s, not
// %s". The default branch covers toml++'s node_type::none.
std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

// These ASCII ranges are the characters TOML allows in a bare key. Spelling them out keeps the
// test independent of the locale, unlike isalnum.
bool isBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One component of a dotted key, quoted when it could not stand bare.
std::string keyPart(std::string_view k) {
  // The empty check is needed because all_of is true for an empty range, and an empty key cannot
  // stand bare.
  if (!k.empty() && std::all_of(k.begin(), k.end(), isBareKeyChar)) return std::string(k);
  return internal::gofmt::Quote(k);
}

// path is already in its joined form and is copied as it is, so only the new component k may get
// quoted. Path aliases with key a.b gives aliases."a.b", which keeps the dot inside the key apart
// from the separator.
std::string joinKey(std::string_view path, std::string_view k) {
  std::string out(path);
  if (!out.empty()) out += '.';
  out += keyPart(k);
  return out;
}

// Walks the parsed tree and writes into the tomlConfig it refers to, which must outlive it. A
// known key with a value of the wrong type stops the walk with an error, while an unknown key is
// only recorded and the walk goes on.
class decoder {
 public:
  explicit decoder(tomlConfig& out) : out_(out) {}

  Result<> decodeRoot(const toml::table& root) {
    // Keys come in sorted order, so when several values have a wrong type, the error returned is
    // for the first key by name, not the first in the text.
    for (auto&& [k, v] : root) {
      std::string_view key = k.str();
      std::string path = joinKey("", key);
      if (key == "unqualified-search-registries") {
        // The flag records that the key was written at all, so an empty array can still be told
        // apart from an absent key. The other flags here work the same way.
        out_.hasUnqualifiedSearchRegistries = true;
        RETURN_IF_ERROR(stringArray(path, v, out_.V2.UnqualifiedSearchRegistries));
      } else if (key == "credential-helpers") {
        out_.hasCredentialHelpers = true;
        RETURN_IF_ERROR(stringArray(path, v, out_.V2.CredentialHelpers));
      } else if (key == "short-name-mode") {
        out_.hasShortNameMode = true;
        RETURN_IF_ERROR(string(path, v, out_.V2.ShortNameMode));
      } else if (key == "aliases") {
        out_.hasAliases = true;
        RETURN_IF_ERROR(aliases(path, v));
      } else if (key == "registry") {
        out_.hasRegistries = true;
        RETURN_IF_ERROR(registries(path, v));
      } else if (key == "registries") {
        // No flag is set at this level, because v1 sets one for each of its lists.
        RETURN_IF_ERROR(v1(path, v));
      } else {
        undecoded(path, k, v);
      }
    }
    return Ok();
  }

 private:
  static Error wrongType(std::string_view path, const toml::node& v, std::string_view want) {
    const auto& at = v.source().begin;
    return Error(internal::gofmt::Sprintf("line %d, column %d: key %q must be %s, not %s", at.line, at.column,
                                          path, want, typeName(v.type())),
                 ErrorKind::InvalidArgument);
  }

  // Records k (at path) and everything below it as not decoded.
  void undecoded(const std::string& path, const toml::key& k, const toml::node& v) {
    // A parent is recorded before its children, and each nested key gets its own entry: an unknown
    // table x holding y yields x and then x.y.
    out_.undecoded.push_back({path, k.source().begin.line, k.source().begin.column});
    undecodedBelow(path, v);
  }
  void undecodedBelow(const std::string& path, const toml::node& v) {
    // Array elements have no key, so they are searched under the array's own path, and two tables
    // in an array x that both hold y give x.y twice. Scalars end the recursion.
    if (const auto* t = v.as_table()) {
      for (auto&& [ck, cv] : *t) undecoded(joinKey(path, ck.str()), ck, cv);
    } else if (const auto* a = v.as_array()) {
      for (const auto& e : *a) undecodedBelow(path, e);
    }
  }

  static Result<> string(std::string_view path, const toml::node& v, std::string& dst) {
    const auto* s = v.as_string();
    // Nothing is converted: as_string returns null for every other type, and dst then keeps its
    // former value.
    if (s == nullptr) return wrongType(path, v, "a string");
    dst = s->get();
    return Ok();
  }

  static Result<> boolean(std::string_view path, const toml::node& v, bool& dst) {
    const auto* b = v.as_boolean();
    if (b == nullptr) return wrongType(path, v, "a boolean");
    dst = b->get();
    return Ok();
  }

  static Result<> stringArray(std::string_view path, const toml::node& v, std::vector<std::string>& dst) {
    const auto* a = v.as_array();
    if (a == nullptr) return wrongType(path, v, "an array of strings");
    dst.clear();
    for (const auto& e : *a) {
      const auto* s = e.as_string();
      // Passing the element rather than the array makes the position point at the offending entry,
      // while the path still names the array.
      if (s == nullptr) return wrongType(path, e, "a string (an element of an array of strings)");
      dst.push_back(s->get());
    }
    return Ok();
  }

  Result<> aliases(const std::string& path, const toml::node& v) {
    const auto* t = v.as_table();
    if (t == nullptr) return wrongType(path, v, "a table of strings");
    // Any key is accepted here, so nothing below this table is recorded as undecoded. The map gets
    // the raw key; the quoted form appears only in the path used for errors.
    for (auto&& [k, val] : *t) {
      std::string value;
      RETURN_IF_ERROR(string(joinKey(path, k.str()), val, value));
      out_.V2.Aliases[std::string(k.str())] = std::move(value);
    }
    return Ok();
  }

  // The keys of an endpoint, which stand directly in a registry's table.
  Result<bool> endpointKey(const std::string& path, std::string_view key, const toml::node& v, Endpoint& ep) {
    if (key == "location") {
      RETURN_IF_ERROR(string(path, v, ep.Location));
    } else if (key == "insecure") {
      RETURN_IF_ERROR(boolean(path, v, ep.Insecure));
    } else if (key == "pull-from-mirror") {
      RETURN_IF_ERROR(string(path, v, ep.PullFromMirror));
    } else {
      // False means that the key does not belong to an endpoint and leaves the caller to decide.
      // It is not a failure; an endpoint key with a wrong type returns an error instead.
      return false;
    }
    return true;
  }

  Result<> registries(const std::string& path, const toml::node& v) {
    const auto* a = v.as_array();
    if (a == nullptr) return wrongType(path, v, "an array of tables");
    for (const auto& e : *a) {
      const auto* t = e.as_table();
      if (t == nullptr) return wrongType(path, e, "a table (an element of an array of tables)");
      // A fresh record for each element keeps settings from leaking from one registry into the
      // next.
      Registry reg;
      for (auto&& [k, val] : *t) {
        std::string_view key = k.str();
        std::string kp = joinKey(path, key);
        ASSIGN_OR_RETURN(bool taken, endpointKey(kp, key, val, reg.Endpoint));
        if (taken) continue;
        if (key == "prefix") {
          RETURN_IF_ERROR(string(kp, val, reg.Prefix));
        } else if (key == "blocked") {
          RETURN_IF_ERROR(boolean(kp, val, reg.Blocked));
        } else if (key == "mirror-by-digest-only") {
          RETURN_IF_ERROR(boolean(kp, val, reg.MirrorByDigestOnly));
        } else if (key == "mirror") {
          RETURN_IF_ERROR(mirrors(kp, val, reg.Mirrors));
        } else {
          undecoded(kp, k, val);
        }
      }
      // Array order is file order, so the registries keep the order in which they were written.
      out_.V2.Registries.push_back(std::move(reg));
    }
    return Ok();
  }

  // A mirror takes endpoint keys and nothing else, so a prefix or blocked inside one is recorded
  // as undecoded, although a registry accepts both.
  Result<> mirrors(const std::string& path, const toml::node& v, std::vector<Endpoint>& dst) {
    const auto* a = v.as_array();
    if (a == nullptr) return wrongType(path, v, "an array of tables");
    for (const auto& e : *a) {
      const auto* t = e.as_table();
      if (t == nullptr) return wrongType(path, e, "a table (an element of an array of tables)");
      Endpoint ep;
      for (auto&& [k, val] : *t) {
        std::string kp = joinKey(path, k.str());
        ASSIGN_OR_RETURN(bool taken, endpointKey(kp, k.str(), val, ep));
        if (!taken) undecoded(kp, k, val);
      }
      dst.push_back(std::move(ep));
    }
    return Ok();
  }

  Result<> v1(const std::string& path, const toml::node& v) {
    const auto* t = v.as_table();
    if (t == nullptr) return wrongType(path, v, "a table");
    for (auto&& [k, val] : *t) {
      std::string_view key = k.str();
      std::string kp = joinKey(path, key);
      // The two pointers pick the destination so that the three lists share the code below. They
      // are set together, and an unknown key continues the loop first, so neither is null when
      // used.
      V1TOMLregistries* list = nullptr;
      bool* present = nullptr;
      if (key == "search") {
        list = &out_.V1.V1TOMLConfig.Search;
        present = &out_.hasV1Search;
      } else if (key == "insecure") {
        list = &out_.V1.V1TOMLConfig.Insecure;
        present = &out_.hasV1Insecure;
      } else if (key == "block") {
        list = &out_.V1.V1TOMLConfig.Block;
        present = &out_.hasV1Block;
      } else {
        undecoded(kp, k, val);
        continue;
      }
      const auto* sub = val.as_table();
      if (sub == nullptr) return wrongType(kp, val, "a table");
      for (auto&& [sk, sv] : *sub) {
        std::string skp = joinKey(kp, sk.str());
        // The list counts as present only when this inner key is written. An empty search table
        // leaves hasV1Search unchanged.
        if (sk.str() == "registries") {
          *present = true;
          RETURN_IF_ERROR(stringArray(skp, sv, list->Registries));
        } else {
          undecoded(skp, sk, sv);
        }
      }
    }
    return Ok();
  }

  tomlConfig& out_;
};

}  // namespace

// The whole text is parsed before any decoding, so a syntax error is reported ahead of any wrong
// type. On either failure the partly filled configuration is dropped.
Result<tomlConfig> decodeTOML(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // parse_error derives from std::exception, so its handler has to come first or the position
    // would be lost.
    const auto& at = e.source().begin;
    return Error(internal::gofmt::Sprintf("line %d, column %d: %s", at.line, at.column, e.description()),
                 ErrorKind::Syntax);
  } catch (const std::exception& e) {
    return Error(std::string("invalid TOML: ") + e.what(), ErrorKind::Syntax);
  }
  tomlConfig out;
  decoder d(out);
  RETURN_IF_ERROR(d.decodeRoot(root));
  // toml++ keeps a table's keys sorted; users read their file top to bottom.
  std::stable_sort(out.undecoded.begin(), out.undecoded.end(),
                   [](const undecodedKey& a, const undecodedKey& b) {
                     return std::tie(a.Line, a.Column) < std::tie(b.Line, b.Column);
                   });
  return out;
}

}  // namespace imgferry::pkg::sysregistriesv2
