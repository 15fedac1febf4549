// Streams standard input through one of the compression codecs to standard
// output, the way the copy engine drives them (1 MiB pieces), so that
// bench/compression.sh can time it against the stand-alone tools.
//
//   imgferry_bench_compression compress <algorithm> [level] < in > out
//   imgferry_bench_compression decompress <algorithm> < in > out
//   imgferry_bench_compression generate <MiB> <seed> > data.tar
//
// <algorithm> is a name of the table: gzip, bzip2, Xz, zstd, zstd:chunked.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/io/io.h"
#include "pkg/compression/compression.h"

namespace io = imgferry::internal::io;
namespace compression = imgferry::pkg::compression;
using imgferry::Result;

namespace {

constexpr size_t kPiece = 1 << 20;

Result<> copyAll(io::Writer& dst, io::Reader& src) {
  std::vector<std::byte> buf(kPiece);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, src.Read(buf));
    if (n == 0) return imgferry::Ok();
    RETURN_IF_ERROR(dst.Write(std::span<const std::byte>(buf.data(), n)));
  }
}

Result<> run(const std::string& mode, const std::string& name, std::optional<int> level) {
  ASSIGN_OR_RETURN(const compression::Algorithm* a, compression::AlgorithmByName(name));
  io::FdWriter out(STDOUT_FILENO, false);
  if (mode == "compress") {
    io::FdReader in(dup(STDIN_FILENO));
    ASSIGN_OR_RETURN(auto w, compression::CompressStreamWithMetadata(out, nullptr, level, *a));
    RETURN_IF_ERROR(copyAll(*w, in));
    RETURN_IF_ERROR(w->Close());
  } else {
    ASSIGN_OR_RETURN(auto r, a->Decompressor()(std::make_unique<io::FdReader>(dup(STDIN_FILENO))));
    RETURN_IF_ERROR(copyAll(out, *r));
  }
  return out.Close();
}


// --- test data -------------------------------------------------------------
// A tar of generated files, the same bytes for the same seed everywhere:
// text-like files (words of a Zipf-weighted vocabulary, as in source code and
// logs), binary-like files (random runs mixed with repeated pieces, as in
// executables) and some random files (already compressed content).

class rng64 {  // splitmix64: tiny and fully specified
 public:
  explicit rng64(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t s_;
};

class dataGenerator {
 public:
  explicit dataGenerator(uint64_t seed) : rng_(seed) {
    const char* letters = "abcdefghijklmnopqrstuvwxyz_";
    for (int i = 0; i < 3000; i++) {
      std::string w;
      for (uint64_t n = 2 + rng_.Below(9); n > 0; n--) w += letters[rng_.Below(27)];
      words_.push_back(w);
    }
    for (const char* w : {"{", "}", "(", ")", ";", "=", "==", "return", "if", "for", "int", "const", "\n", "\n\t"})
      words_.insert(words_.begin() + static_cast<long>(rng_.Below(20)), w);
    // A lookup table in which word i appears in proportion to 1/(i+1).
    double total = 0;
    for (size_t i = 0; i < words_.size(); i++) total += 1.0 / static_cast<double>(i + 1);
    for (size_t i = 0; i < words_.size(); i++) {
      size_t copies = static_cast<size_t>(65536.0 / static_cast<double>(i + 1) / total) + 1;
      zipf_.insert(zipf_.end(), copies, static_cast<uint16_t>(i));
    }
    for (int i = 0; i < 200; i++) pieces_.push_back(randomBytes(16 + rng_.Below(497)));
  }

  std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = rng_.Next();
      std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return s;
  }

  std::string text(size_t n) {
    std::string s;
    s.reserve(n + 32);
    while (s.size() < n) {
      s += words_[zipf_[rng_.Below(zipf_.size())]];
      s += ' ';
    }
    s.resize(n);
    return s;
  }

  std::string binary(size_t n) {
    std::string s;
    s.reserve(n + 512);
    while (s.size() < n) s += rng_.Below(4) ? pieces_[rng_.Below(pieces_.size())] : randomBytes(8 + rng_.Below(121));
    s.resize(n);
    return s;
  }

  // File sizes spread over 512 bytes .. 4 MiB, most of them small.
  size_t fileSize() {
    uint64_t shift = 9 + rng_.Below(13);
    return static_cast<size_t>((uint64_t{1} << shift) + rng_.Below(uint64_t{1} << shift));
  }
  uint64_t Below(uint64_t n) { return rng_.Below(n); }

 private:
  rng64 rng_;
  std::vector<std::string> words_;
  std::vector<uint16_t> zipf_;
  std::vector<std::string> pieces_;
};

std::string tarHeader(const std::string& name, size_t size) {
  std::string h(512, '\0');
  auto put = [&](size_t off, size_t len, const std::string& v) { std::memcpy(&h[off], v.data(), std::min(len, v.size())); };
  auto octal = [](uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, 100, name);
  put(100, 8, octal(0644, 7));
  put(108, 8, octal(0, 7));
  put(116, 8, octal(0, 7));
  put(124, 12, octal(size, 11));
  put(136, 12, octal(0, 11));
  put(148, 8, std::string(8, ' '));
  h[156] = '0';
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  put(265, 32, "root");
  put(297, 32, "root");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, 8, octal(sum, 6) + std::string("\0 ", 2));
  return h;
}

Result<> generate(uint64_t mib, uint64_t seed) {
  io::FdWriter out(STDOUT_FILENO, false);
  dataGenerator g(seed);
  const uint64_t target = mib << 20;
  uint64_t total = 0;
  for (int i = 0; total < target; i++) {
    size_t n = std::min<uint64_t>(g.fileSize(), std::max<uint64_t>(target - total, 1));
    uint64_t kind = g.Below(100);
    char name[64];
    std::string body;
    if (kind < 60) {
      std::snprintf(name, sizeof name, "usr/share/doc/f%05d.txt", i);
      body = g.text(n);
    } else if (kind < 95) {
      std::snprintf(name, sizeof name, "usr/lib/f%05d.so", i);
      body = g.binary(n);
    } else {
      std::snprintf(name, sizeof name, "usr/share/media/f%05d.bin", i);
      body = g.randomBytes(n);
    }
    body.resize((body.size() + 511) / 512 * 512, '\0');
    RETURN_IF_ERROR(out.Write(io::AsBytes(tarHeader(name, n))));
    RETURN_IF_ERROR(out.Write(io::AsBytes(body)));
    total += 512 + body.size();
  }
  RETURN_IF_ERROR(out.Write(io::AsBytes(std::string(1024, '\0'))));
  return out.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 3 ? argv[1] : "";
  if (mode != "compress" && mode != "decompress" && !(mode == "generate" && argc == 4)) {
    std::fprintf(stderr, "usage: %s compress|decompress <algorithm> [level]\n       %s generate <MiB> <seed>\n",
                 argv[0], argv[0]);
    return 2;
  }
  Result<> r = imgferry::Ok();
  if (mode == "generate") {
    r = generate(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  } else {
    std::optional<int> level;
    if (argc > 3) level = std::atoi(argv[3]);
    r = run(mode, argv[2], level);
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
