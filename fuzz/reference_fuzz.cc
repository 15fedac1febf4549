// Feeds arbitrary text to the image-name parsers and checks the properties
// every caller relies on: no crash, bounded names, and text forms that parse
// back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "docker/reference/reference.h"

namespace ref = imgferry::docker::reference;

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "reference_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

// The familiar form drops the default domain, so a path whose first
// component looks like a host, or a bare identifier, reads differently when
// typed back in. Only other familiar forms must round-trip.
bool familiarRoundTrips(std::string_view familiar) {
  std::string_view name = familiar.substr(0, familiar.find_first_of(":@"));
  size_t slash = name.find('/');
  if (slash != std::string_view::npos) {
    std::string_view first = name.substr(0, slash);
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") return false;
  }
  return !re2::RE2::FullMatch(name, ref::IdentifierRegexp());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto r = ref::Parse(input); r.ok()) {
    check(*r != nullptr, "Parse returned null", input);
    std::string s = (*r)->String();
    check(s == input, "String() differs from the parsed text", input);
    auto again = ref::Parse(s);
    check(again.ok() && (*again)->String() == s, "Parse(String()) differs", input);
    if (auto named = std::dynamic_pointer_cast<const ref::Named>(*r)) {
      check(named->Name().size() <= ref::NameTotalLengthMax, "name too long", input);
      auto [domain, path] = ref::SplitHostname(*named);
      check(named->Name() == (domain.empty() ? path : domain + "/" + path), "split differs from Name()", input);
    }
  }

  if (auto r = ref::ParseNormalizedNamed(input); r.ok()) {
    const auto& named = *r;
    std::string s = named->String();
    auto canonical = ref::ParseNamed(s);
    check(canonical.ok() && (*canonical)->String() == s, "ParseNamed(String()) differs", input);
    std::string familiar = ref::FamiliarString(*named);
    if (familiarRoundTrips(familiar)) {
      auto back = ref::ParseNormalizedNamed(familiar);
      check(back.ok() && (*back)->String() == s, "familiar form does not parse back", input);
    }

    auto tagged = ref::WithTag(named, "v1");
    check(tagged.ok() && (*tagged)->Tag() == "v1", "WithTag failed", input);
    auto withDigest = ref::WithDigest(*tagged, "sha256:" + std::string(64, 'a'));
    check(withDigest.ok() && std::dynamic_pointer_cast<const ref::Tagged>(*withDigest) != nullptr,
          "WithDigest lost the tag", input);
    check(ref::IsNameOnly(*ref::TrimNamed(*withDigest)), "TrimNamed kept tag or digest", input);
    check(!ref::IsNameOnly(*ref::TagNameOnly(named)), "TagNameOnly left a bare name", input);
  }

  (void)ref::ParseAnyReference(input);

  // The same text as a tag and as a digest.
  auto base = ref::ParseNormalizedNamed("example.com/fuzz");
  check(base.ok(), "fixed name refused", input);
  if (auto t = ref::WithTag(*base, input); t.ok()) check((*t)->Tag() == input, "tag altered", input);
  if (auto d = ref::WithDigest(*base, input); d.ok()) check((*d)->Digest() == input, "digest altered", input);
  return 0;
}
