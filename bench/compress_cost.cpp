// compress_cost: how small and at what CPU cost each answer of a set codes
// with zstd (levels 1, 3, 6) and gzip (levels 1, 6), each answer on its own as
// a server codes one answer, a context kept per thread as a server's worker
// keeps one. Prints one JSON line per codec and level: bytes in and out, the
// CPU seconds of coding and of decoding (every thread's, summed, each answer
// coded and decoded --repeat times), and the wall seconds of the coding with
// --threads threads at once (the answers shared out among them).
//
//   compress_cost [--threads N] [--repeat R] FILE...
//
// Every coded answer is decoded again and compared with the original.
#include <time.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct Codec {
  const char* name;
  int level;
};
constexpr Codec kCodecs[] = {{"zstd", 1}, {"zstd", 3}, {"zstd", 6}, {"gzip", 1}, {"gzip", 6}};

// One thread's coder of one codec and level, its contexts reused answer after
// answer.
class Coder {
 public:
  explicit Coder(Codec codec) : codec_(codec) {
    if (isZstd()) {
      zc_.reset(ZSTD_createCCtx());
      zd_.reset(ZSTD_createDCtx());
      ZSTD_CCtx_setParameter(zc_.get(), ZSTD_c_compressionLevel, codec.level);
    } else {
      if (deflateInit2(&deflate_, codec.level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
              Z_OK ||
          inflateInit2(&inflate_, 15 + 16) != Z_OK)
        throw std::runtime_error("zlib init");
    }
  }
  ~Coder() {
    if (!isZstd()) {
      deflateEnd(&deflate_);
      inflateEnd(&inflate_);
    }
  }
  Coder(const Coder&) = delete;
  Coder& operator=(const Coder&) = delete;

  size_t code(const std::string& in, std::string& out) {
    if (isZstd()) {
      out.resize(ZSTD_compressBound(in.size()));
      size_t n = ZSTD_compress2(zc_.get(), out.data(), out.size(), in.data(), in.size());
      if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress2");
      out.resize(n);
      return n;
    }
    deflateReset(&deflate_);
    out.resize(deflateBound(&deflate_, in.size()) + 32);
    deflate_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    deflate_.avail_in = static_cast<uInt>(in.size());
    deflate_.next_out = reinterpret_cast<Bytef*>(out.data());
    deflate_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&deflate_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(deflate_.total_out);
    return out.size();
  }

  void decode(const std::string& in, std::string& out, size_t size) {
    out.resize(size);
    if (isZstd()) {
      size_t n = ZSTD_decompressDCtx(zd_.get(), out.data(), size, in.data(), in.size());
      if (ZSTD_isError(n) || n != size) throw std::runtime_error("ZSTD_decompressDCtx");
      return;
    }
    inflateReset(&inflate_);
    inflate_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    inflate_.avail_in = static_cast<uInt>(in.size());
    inflate_.next_out = reinterpret_cast<Bytef*>(out.data());
    inflate_.avail_out = static_cast<uInt>(size);
    if (inflate(&inflate_, Z_FINISH) != Z_STREAM_END || inflate_.total_out != size)
      throw std::runtime_error("inflate");
  }

 private:
  bool isZstd() const { return codec_.name[0] == 'z'; }
  struct FreeC {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  struct FreeD {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  Codec codec_;
  std::unique_ptr<ZSTD_CCtx, FreeC> zc_;
  std::unique_ptr<ZSTD_DCtx, FreeD> zd_;
  z_stream deflate_{}, inflate_{};
};

struct Share {
  size_t in = 0, out = 0;
  double codeCpu = 0, decodeCpu = 0;
  bool same = true;
};

// Codes every `threads`-th answer from `first`, `repeat` times, keeping the
// first round's codings in `coded`; then (untimed by the caller's clock)
// decodes them and compares.
void code(const std::vector<std::string>& answers, std::vector<std::string>& coded, Codec codec,
          size_t first, size_t threads, int repeat, Share& s) {
  Coder coder(codec);
  std::string scratch;
  double start = threadCpuSeconds();
  for (int r = 0; r < repeat; ++r) {
    for (size_t i = first; i < answers.size(); i += threads) {
      coder.code(answers[i], r == 0 ? coded[i] : scratch);
    }
  }
  s.codeCpu = threadCpuSeconds() - start;
  for (size_t i = first; i < answers.size(); i += threads) {
    s.in += answers[i].size();
    s.out += coded[i].size();
  }
}

void decode(const std::vector<std::string>& answers, const std::vector<std::string>& coded,
            Codec codec, size_t first, size_t threads, int repeat, Share& s) {
  Coder coder(codec);
  std::string decoded;
  double start = threadCpuSeconds();
  for (int r = 0; r < repeat; ++r) {
    for (size_t i = first; i < answers.size(); i += threads) {
      coder.decode(coded[i], decoded, answers[i].size());
      if (r == 0) s.same = s.same && decoded == answers[i];
    }
  }
  s.decodeCpu = threadCpuSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  size_t threads = 1;
  int repeat = 1;
  std::vector<std::string> answers;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::ifstream file(arg, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "compress_cost: can't read %s\n", arg.c_str());
        return 2;
      }
      answers.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  if (answers.empty()) {
    std::fprintf(stderr, "usage: compress_cost [--threads N] [--repeat R] FILE...\n");
    return 2;
  }
  for (Codec codec : kCodecs) {
    std::vector<Share> shares(threads);
    std::vector<std::string> coded(answers.size());
    auto onEveryThread = [&](auto step) {
      std::vector<std::thread> workers;
      for (size_t t = 0; t < threads; ++t) workers.emplace_back([&, t] { step(t); });
      for (auto& w : workers) w.join();
    };
    auto start = std::chrono::steady_clock::now();
    onEveryThread([&](size_t t) { code(answers, coded, codec, t, threads, repeat, shares[t]); });
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    onEveryThread([&](size_t t) { decode(answers, coded, codec, t, threads, repeat, shares[t]); });
    Share all;
    for (const Share& s : shares) {
      all.in += s.in;
      all.out += s.out;
      all.codeCpu += s.codeCpu;
      all.decodeCpu += s.decodeCpu;
      all.same = all.same && s.same;
    }
    if (!all.same) {
      std::fprintf(stderr, "compress_cost: %s %d decoded to other bytes\n", codec.name,
                   codec.level);
      return 1;
    }
    std::printf(
        "{\"codec\":\"%s\",\"level\":%d,\"answers\":%zu,\"in\":%zu,\"out\":%zu,\"repeat\":%d,"
        "\"threads\":%zu,\"code_cpu\":%.6f,\"decode_cpu\":%.6f,\"wall\":%.6f}\n",
        codec.name, codec.level, answers.size(), all.in, all.out, repeat, threads, all.codeCpu,
        all.decodeCpu, wall);
  }
  return 0;
}
