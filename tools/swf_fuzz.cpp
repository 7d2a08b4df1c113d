// swf_fuzz: feeds mutated SWF files to the reader (decompress + parse) for a while.
//
//   swf_fuzz [--seconds N] [--seed S] [FILE|FOLDER]...
//
// With no arguments at all it prints its usage; with options but no files it reads every .swf
// below the corpus folder. Each round takes one input and
// mutates either the file as stored or, more often, its uncompressed form (so that the
// mutations reach the tag parsers rather than stopping at the zlib or LZMA check). Run it
// from a sanitizer build (build-asan/tools/swf_fuzz) so that an over-read or overflow stops
// it with a report. (A libFuzzer target is left out: the clang of this platform cannot
// compile the reader's C++23.)

#include "swf/swf.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using kestrel::swf::Bytes;

// Runs the reader on one input; the result does not matter, only that it returns.
std::size_t run_reader(const std::uint8_t* data, std::size_t size) {
  auto movie = kestrel::swf::read_movie({data, size});
  return movie ? movie->tags.size() : 0;
}

}  // namespace

namespace {

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file as FWS: its header and uncompressed data, FileLength kept as declared.
Bytes as_fws(const Bytes& file) {
  auto d = kestrel::swf::decompress(file);
  if (!d || file.size() < 8) return file;
  // Re-encode the stage RECT with 15-bit fields (wide enough for every corpus movie).
  Bytes out = {'F', 'W', 'S', file[3], file[4], file[5], file[6], file[7]};
  std::uint64_t bits = 15u;
  unsigned used = 5;
  auto put = [&](std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      bits = bits << 1 | ((v >> i) & 1u);
      if (++used == 8) {
        out.push_back(static_cast<std::uint8_t>(bits));
        bits = 0;
        used = 0;
      }
    }
  };
  const auto& r = d->header.frame_size;
  for (auto v : {r.x_min, r.x_max, r.y_min, r.y_max}) put(static_cast<std::uint32_t>(v) & 0x7FFF, 15);
  if (used) out.push_back(static_cast<std::uint8_t>(bits << (8 - used)));
  for (auto v : {d->header.frame_rate, d->header.frame_count}) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  out.insert(out.end(), d->body.begin(), d->body.end());
  return out;
}

void mutate(Bytes& b, std::mt19937_64& rng, const std::vector<Bytes>& pool) {
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; };
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < rounds; ++i) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!b.empty()) {
          static const std::uint8_t values[] = {0x00, 0x01, 0x3F, 0x7F, 0x80, 0xFE, 0xFF};
          b[pick(b.size())] = values[rng() % std::size(values)];
        }
        break;
      case 2:  // truncate
        if (!b.empty()) b.resize(pick(b.size()));
        break;
      case 3: {  // delete a run
        if (b.empty()) break;
        std::size_t at = pick(b.size()), n = std::min<std::size_t>(1 + rng() % 64, b.size() - at);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // duplicate a run
        if (b.empty()) break;
        std::size_t at = pick(b.size()), n = std::min<std::size_t>(1 + rng() % 64, b.size() - at);
        Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())), run.begin(), run.end());
        break;
      }
      case 5: {  // splice in bytes of another input
        const Bytes& other = pool[pick(pool.size())];
        if (other.empty() || b.empty()) break;
        std::size_t from = pick(other.size()), n = std::min<std::size_t>(1 + rng() % 256, other.size() - from);
        std::size_t at = pick(b.size());
        n = std::min(n, b.size() - at);
        std::memcpy(b.data() + at, other.data() + from, n);
        break;
      }
      default:  // write a random 16- or 32-bit value (tag headers, lengths, counts)
        if (b.size() >= 4) {
          std::size_t at = pick(b.size() - 3);
          std::uint32_t v = static_cast<std::uint32_t>(rng());
          std::memcpy(b.data() + at, &v, rng() % 2 ? 2 : 4);
        }
        break;
    }
  }
}

void print_usage(std::FILE* to) {
  fmt::print(to,
             "usage: swf_fuzz [--seconds N] [--seed S] [FILE|FOLDER]...\n"
             "Feeds mutated copies of the movies (the .swf files below each FOLDER) to the SWF reader for N\n"
             "seconds (default 60). With options but no FILE or FOLDER it reads the corpus: {}\n",
             (std::filesystem::path(KESTREL_CORPUS_DIR) / "swf").string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stderr);
    return 2;
  }
  double seconds = 60;
  std::uint64_t seed = std::random_device{}();
  std::vector<std::filesystem::path> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::stoull(argv[++i]);
    } else if (a == "--help" || a == "-h") {
      print_usage(stdout);
      return 0;
    } else {
      roots.emplace_back(a);
    }
  }
  if (roots.empty()) roots.emplace_back(std::filesystem::path(KESTREL_CORPUS_DIR) / "swf");
  std::vector<Bytes> stored, plain;
  for (const auto& root : roots) {
    std::error_code ec;
    if (std::filesystem::is_directory(root, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        if (e.is_regular_file() && e.path().extension() == ".swf") stored.push_back(read_file(e.path()));
    } else {
      stored.push_back(read_file(root));
    }
  }
  if (stored.empty()) {
    fmt::print(stderr, "swf_fuzz: no input files\n");
    return 2;
  }
  for (const auto& f : stored) plain.push_back(as_fws(f));
  fmt::print("swf_fuzz: {} inputs, seed {}, {} s\n", stored.size(), seed, seconds);

  std::mt19937_64 rng(seed);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t runs = 0, tags = 0;
  for (;;) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= seconds) break;
    bool from_plain = rng() % 4 != 0;
    const auto& pool = from_plain ? plain : stored;
    Bytes input = pool[rng() % pool.size()];
    mutate(input, rng, pool);
    // An exact-size copy, so that a sanitizer sees any read past the end.
    Bytes exact(input.begin(), input.end());
    tags += run_reader(exact.data(), exact.size());
    ++runs;
  }
  fmt::print("swf_fuzz: {} runs, {} tags read, no crash\n", runs, tags);
  return 0;
}
