/*
 * Checks the stored form of signatures from both sides: what Blob writes, what FromBlob accepts,
 * and which error comes back for other input. Values are read back as pointers to the base class,
 * so the tests cast them with dynamic_cast and stop on null before they use an accessor; a wrong
 * kind then fails the test instead of crashing it. Round trips are compared as bytes as well as
 * through the accessors. The last test feeds the output of an installed gpg program through the
 * same path.
 */
#include "internal/signature/signature.h"

#include <set>

#include "testutil/testutil.h"

namespace imgferry::internal::signature {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

// A kind this module does not know, as a future transport might carry.
class otherKind final : public Signature {
 public:
  // The tab shows that the error text quotes an unknown name, and that Blob writes a name exactly
  // as the kind reports it.
  std::string FormatID() const override { return "other\tformat"; }
  Result<std::string> BlobChunk() const override { return std::string("chunk"); }
};

// Assembles the framing by hand, so that expected values do not depend on Blob. The zero byte is
// made by count, because a "\0" literal converted to a string would come out empty.
std::string framed(std::string_view format, std::string_view body) {
  std::string s(1, '\0');
  s += format;
  s += '\n';
  s += body;
  return s;
}

TEST(SignatureBlobTest, SimpleSigningIsStoredBare) {
  // The first byte, 0x89, lies in the signature range 0x88 to 0x8B, which is what lets Blob leave
  // out the framing.
  std::string openpgp = "\x89\x01\x02 some signature bytes\n\x00\xff";
  // A zero at the very end would be lost if the bytes were ever handled as a C string.
  openpgp.push_back('\0');
  SimpleSigning sig(openpgp);
  auto blob = Blob(sig);
  ASSERT_OK(blob);
  EXPECT_EQ(*blob, openpgp);

  auto back = FromBlob(*blob);
  ASSERT_OK(back);
  auto* simple = dynamic_cast<const SimpleSigning*>(back->get());
  ASSERT_NE(simple, nullptr);
  EXPECT_EQ(simple->UntrustedSignature(), openpgp);
  EXPECT_EQ(simple->FormatID(), "simple-signing");
}

TEST(SignatureBlobTest, FramedSimpleSigningReadsTheBytesAfterTheNewline) {
  // Only the first newline after the zero byte ends the format name; the one inside the body is
  // data. The explicit length 8 keeps the final zero byte. The body starts with "a", which is fine
  // here because the first-byte check applies to bare blobs only.
  auto sig = FromBlob(framed("simple-signing", std::string("abc\ndef\0", 8)));
  ASSERT_OK(sig);
  auto* simple = dynamic_cast<const SimpleSigning*>(sig->get());
  ASSERT_NE(simple, nullptr);
  EXPECT_EQ(simple->UntrustedSignature(), std::string("abc\ndef\0", 8));
}

TEST(SignatureBlobTest, SimpleSigningThatIsNotOpenPGPKeepsItsFraming) {
  // Bytes that the bare form would not read back (they came in framed) are
  // stored framed, so a copy of them stays readable.
  const std::string bodies[] = {"", "abc", std::string("\0simple-signing\n", 16), "\x87x"};
  // The third body looks like a framing header itself (1 + 14 + 1 = 16 bytes): stored bare, it
  // would read back as an empty simple-signing signature. The fourth starts with 0x87, one below
  // the lowest accepted first byte, 0x88.
  for (const auto& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body));
    auto sig = FromBlob(framed("simple-signing", body));
    ASSERT_OK(sig);
    auto blob = Blob(**sig);
    ASSERT_OK(blob);
    EXPECT_EQ(*blob, framed("simple-signing", body));
    auto back = FromBlob(*blob);
    ASSERT_OK(back);
    auto* simple = dynamic_cast<const SimpleSigning*>(back->get());
    ASSERT_NE(simple, nullptr);
    EXPECT_EQ(simple->UntrustedSignature(), body);
  }
}

TEST(SignatureBlobTest, SigstoreRoundTrip) {
  // The explicit length 17 keeps the bytes 00 and FE after the 15 characters of JSON, so the
  // payload is not plain text. In Base64 that is five groups of three and two bytes over, giving
  // 24 characters that end in "AP4=". The annotations are listed out of order on purpose of the
  // comparison below, since the map sorts them.
  Sigstore sig("application/vnd.dev.cosign.simplesigning.v1+json", std::string("{\"critical\":{}}\x00\xfe", 17),
               std::map<std::string, std::string>{{"z", "last"}, {"dev.cosignproject.cosign/signature", "MEUC<&>"}});
  auto blob = Blob(sig);
  ASSERT_OK(blob);
  // Members in declared order, map keys sorted, HTML characters escaped.
  EXPECT_EQ(*blob, framed("sigstore-json",
                          "{\"mimeType\":\"application/vnd.dev.cosign.simplesigning.v1+json\","
                          "\"payload\":\"eyJjcml0aWNhbCI6e319AP4=\","
                          "\"annotations\":{\"dev.cosignproject.cosign/signature\":\"MEUC\\u003c\\u0026\\u003e\","
                          "\"z\":\"last\"}}"));

  auto back = FromBlob(*blob);
  ASSERT_OK(back);
  auto* s = dynamic_cast<const Sigstore*>(back->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->FormatID(), "sigstore-json");
  EXPECT_EQ(s->UntrustedMIMEType(), sig.UntrustedMIMEType());
  EXPECT_EQ(s->UntrustedPayload(), sig.UntrustedPayload());
  EXPECT_EQ(s->UntrustedAnnotations(), sig.UntrustedAnnotations());
  // Encoding the value that was read must give the same bytes again, so repeated copies do not
  // drift.
  auto again = Blob(*s);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *blob);
}

TEST(SignatureBlobTest, SigstoreAbsentPartsAreNullAndStayAbsent) {
  Sigstore sig("text/plain", std::nullopt, std::nullopt);
  auto blob = Blob(sig);
  ASSERT_OK(blob);
  EXPECT_EQ(*blob, framed("sigstore-json", "{\"mimeType\":\"text/plain\",\"payload\":null,\"annotations\":null}"));
  auto back = FromBlob(*blob);
  ASSERT_OK(back);
  auto* s = dynamic_cast<const Sigstore*>(back->get());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->HasPayload());
  EXPECT_FALSE(s->HasAnnotations());
  EXPECT_EQ(*Blob(*s), *blob);

  // Present but empty parts stay present.
  Sigstore empty("", std::string(), std::map<std::string, std::string>());
  EXPECT_EQ(*Blob(empty), framed("sigstore-json", "{\"mimeType\":\"\",\"payload\":\"\",\"annotations\":{}}"));
  auto emptyBack = FromBlob(*Blob(empty));
  ASSERT_OK(emptyBack);
  // The bytes tell an empty part from an absent one ("" or {} against null); UntrustedPayload()
  // and UntrustedAnnotations() return an empty value for both.
  EXPECT_EQ(*Blob(**emptyBack), *Blob(empty));
}

TEST(SignatureBlobTest, SigstoreReadingIgnoresUnknownMembersAndMatchesCase) {
  // "MIMETYPE" and "Payload" match no exact name and are found by the comparison that ignores
  // ASCII case. The "\\n" is a JSON escape, so the Base64 decoder sees a real line break between
  // "aGVs" ("hel") and "bG8=" ("lo") and skips it.
  auto sig = FromBlob(framed("sigstore-json",
                             "{\"extra\":[1,2],\"MIMETYPE\":\"a/b\",\"Payload\":\"aGVs\\nbG8=\","
                             "\"annotations\":{\"k\":\"v\",\"n\":null}}"));
  ASSERT_OK(sig);
  auto* s = dynamic_cast<const Sigstore*>(sig->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->UntrustedMIMEType(), "a/b");
  EXPECT_EQ(s->UntrustedPayload(), "hello");
  // A null annotation value is kept as an empty text; the key is not dropped.
  EXPECT_EQ(s->UntrustedAnnotations(), (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
}

TEST(SignatureBlobTest, SigstoreReadingEdgeForms) {
  // A repeated member: the last one wins.
  auto dup = FromBlob(framed("sigstore-json", "{\"mimeType\":\"a\",\"mimeType\":\"b\"}"));
  ASSERT_OK(dup);
  auto* d = dynamic_cast<const Sigstore*>(dup->get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->UntrustedMIMEType(), "b");
  // A member that never appears is absent, just like one written as null.
  EXPECT_FALSE(d->HasPayload());

  // A null document is the empty record.
  auto null = FromBlob(framed("sigstore-json", "null"));
  ASSERT_OK(null);
  auto* n = dynamic_cast<const Sigstore*>(null->get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->UntrustedMIMEType(), "");
  EXPECT_FALSE(n->HasPayload());
  EXPECT_FALSE(n->HasAnnotations());
}

TEST(SignatureBlobTest, AccessorsReturnCopies) {
  auto sig = SigstoreFromComponents("m", "p", {{"a", "b"}});
  auto* s = dynamic_cast<const Sigstore*>(sig.get());
  ASSERT_NE(s, nullptr);
  auto ann = s->UntrustedAnnotations();
  ann["a"] = "changed";
  auto payload = s->UntrustedPayload();
  payload += "x";
  EXPECT_EQ(s->UntrustedAnnotations().at("a"), "b");
  EXPECT_EQ(s->UntrustedPayload(), "p");
}

TEST(SignatureBlobTest, MalformedBlobs) {
  struct Case {
    std::string name;
    std::string blob;
    std::string message;  // empty: only the kind is checked
    ErrorKind kind;
  };
  // Faults in the framing or the first byte give InvalidSignature, while faults inside a sigstore
  // chunk give Syntax. The format name may hold bytes 0x20 to 0x7E, so a tab (0x09) and DEL (0x7F)
  // fall just outside. Base64 positions count from zero: "a*==" stops at the star, 1; "aGk" ends
  // with three sextets pending and reports its length, 3; "aGk=aGk=" is complete at index 3, so
  // the next character, 4, is refused.
  const std::vector<Case> cases = {
      {"empty", "", "empty signature blob", ErrorKind::InvalidSignature},
      {"zero byte only", std::string(1, '\0'), "invalid signature format, missing newline",
       ErrorKind::InvalidSignature},
      {"no newline", std::string("\0simple-signing", 15), "invalid signature format, missing newline",
       ErrorKind::InvalidSignature},
      {"tab in format", framed("simple\tsigning", "x"), "invalid signature format, non-ASCII byte 0x9",
       ErrorKind::InvalidSignature},
      {"DEL in format", framed("a\x7f", "x"), "invalid signature format, non-ASCII byte 0x7f",
       ErrorKind::InvalidSignature},
      {"high byte in format", framed("sig\xc3\xa9", "x"), "invalid signature format, non-ASCII byte 0xc3",
       ErrorKind::InvalidSignature},
      {"unknown format", framed("cms", "x"), "unrecognized signature format \"cms\"", ErrorKind::InvalidSignature},
      {"empty format", framed("", "x"), "unrecognized signature format \"\"", ErrorKind::InvalidSignature},
      {"format is case-sensitive", framed("Simple-Signing", "x"), "unrecognized signature format \"Simple-Signing\"",
       ErrorKind::InvalidSignature},
      {"binary start", "\x01\x02", "unrecognized signature format, starting with binary 0x1",
       ErrorKind::InvalidSignature},
      {"just below the signature packets", "\x87...", "unrecognized signature format, starting with binary 0x87",
       ErrorKind::InvalidSignature},
      {"text start", "{\"mimeType\":\"x\"}", "unrecognized signature format, starting with binary 0x7b",
       ErrorKind::InvalidSignature},
      {"sigstore bad JSON", framed("sigstore-json", "{\"mimeType\":"), "", ErrorKind::Syntax},
      {"sigstore trailing data", framed("sigstore-json", "{} {}"), "", ErrorKind::Syntax},
      {"sigstore not an object", framed("sigstore-json", "[]"), "", ErrorKind::Syntax},
      {"sigstore mimeType number", framed("sigstore-json", "{\"mimeType\":1}"), "", ErrorKind::Syntax},
      {"sigstore payload not Base64", framed("sigstore-json", "{\"payload\":\"a*==\"}"),
       "illegal base64 data at input byte 1", ErrorKind::Syntax},
      {"sigstore payload unpadded", framed("sigstore-json", "{\"payload\":\"aGk\"}"),
       "illegal base64 data at input byte 3", ErrorKind::Syntax},
      {"sigstore payload data after padding", framed("sigstore-json", "{\"payload\":\"aGk=aGk=\"}"),
       "illegal base64 data at input byte 4", ErrorKind::Syntax},
      {"sigstore annotation value number", framed("sigstore-json", "{\"annotations\":{\"a\":1}}"), "",
       ErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FromBlob(c.blob);
    EXPECT_THAT(r, ErrorIs(c.kind));
    if (!c.message.empty()) {
      EXPECT_THAT(r, ErrorText(c.message));
    }
  }
}

TEST(SignatureBlobTest, OnlyOpenPGPSignatureStartsAreReadAsBareSignatures) {
  const std::set<int> accepted = {0xA0, 0xA1, 0xA2, 0xA3, 0xC8, 0x90, 0x91, 0x92,
                                  0x93, 0xC4, 0x88, 0x89, 0x8A, 0x8B, 0xC2};
  // Starts at 1 because a leading zero byte announces the framed form, which takes another path.
  for (int b = 1; b < 256; b++) {
    SCOPED_TRACE(b);
    // The two bytes that follow let the comparison below show that the whole blob is kept, its
    // first byte included.
    std::string blob = {char(b), 'x', 'y'};
    auto r = FromBlob(blob);
    if (accepted.count(b)) {
      ASSERT_OK(r);
      auto* simple = dynamic_cast<const SimpleSigning*>(r->get());
      ASSERT_NE(simple, nullptr);
      EXPECT_EQ(simple->UntrustedSignature(), blob);
    } else {
      EXPECT_THAT(r, ErrorText(gofmt::Sprintf("unrecognized signature format, starting with binary %#x", b)));
    }
  }
}

TEST(SignatureBlobTest, UnsupportedFormatError) {
  SimpleSigning simple("x");
  Sigstore sigstore("m", std::nullopt, std::nullopt);
  otherKind other;
  // The error is turned into a Result<>, the form in which the matchers are used throughout these
  // tests.
  Result<> r = UnsupportedFormatError(simple);
  EXPECT_THAT(r, ErrorText("unsupported signature format simple-signing"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::Unsupported));
  EXPECT_THAT(Result<>(UnsupportedFormatError(sigstore)), ErrorText("unsupported signature format sigstore-json"));
  // The name is quoted with %q, so the tab appears in the text as a backslash and a "t".
  EXPECT_THAT(Result<>(UnsupportedFormatError(other)),
              ErrorText("unsupported, and unrecognized, signature format \"other\\tformat\""));
}

TEST(SignatureBlobTest, OtherKindsAreFramed) {
  otherKind other;
  auto blob = Blob(other);
  ASSERT_OK(blob);
  // Blob needs nothing but FormatID() and BlobChunk() to frame a kind it does not know: 1 + 12 + 1
  // + 5 = 19 bytes here.
  EXPECT_EQ(*blob, framed("other\tformat", "chunk"));
}

// Signatures made by GnuPG, in the forms it writes by default (compressed
// data), without compression (one-pass signature first) and detached
// (signature packet first), all read as bare simple-signing blobs.
TEST(SignatureBlobTest, RealGnuPGSignaturesReadAsSimpleSigning) {
  if (!testutil::HaveProgram("gpg")) GTEST_SKIP() << "gpg not installed";
  // A fresh GnuPG home keeps the generated key out of the keyring of whoever runs the test. Each
  // gpg call must get env, or it would look for the key elsewhere.
  testutil::TempDir home;
  std::vector<std::string> env = {"GNUPGHOME=" + home.str()};
  // Batch mode and loopback pinentry keep gpg from opening a passphrase dialog, which would block
  // an unattended run.
  auto gen = testutil::Run({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                            "signer@example.com", "ed25519", "sign", "never"},
                           "", env);
  ASSERT_EQ(gen.status, 0) << gen.err;
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"default", {"--sign"}},
      {"uncompressed", {"--compress-algo", "none", "--sign"}},
      {"detached", {"--detach-sign"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names the key generated above as the signer; the arguments of the case follow it.
    std::vector<std::string> argv = {"gpg", "--batch", "-u", "signer@example.com"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto signedOut = testutil::Run(argv, "{\"critical\":{}}", env);
    ASSERT_EQ(signedOut.status, 0) << signedOut.err;
    // An empty output would also fail in FromBlob, but this check points at gpg as the cause.
    ASSERT_FALSE(signedOut.out.empty());
    auto sig = FromBlob(signedOut.out);
    ASSERT_OK(sig);
    auto* simple = dynamic_cast<const SimpleSigning*>(sig->get());
    ASSERT_NE(simple, nullptr);
    // Nothing is stripped or unpacked: with --sign the output also contains the signed message,
    // and all of it counts as the signature.
    EXPECT_EQ(simple->UntrustedSignature(), signedOut.out);
    // Blob has to recognise the same first byte and choose the bare form, giving back exactly what
    // gpg wrote.
    EXPECT_EQ(*Blob(*simple), signedOut.out);
  }
  // gpg starts an agent for this home that outlives the command, so it is stopped before the
  // temporary directory goes away.
  testutil::Run({"gpgconf", "--kill", "gpg-agent"}, "", env);
}

}  // namespace
}  // namespace imgferry::internal::signature
