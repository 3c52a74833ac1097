// bench_signature: what checking the publisher's signature costs over
// hashing the file once with the same hash, read the same way.
//   bench_signature FILE KEY SIGNATURE [RUNS]
// KEY and SIGNATURE are minisign's files (minisign -G -W, minisign -S).
// Each run reads FILE twice, interleaved: once hashed with libsodium's
// BLAKE2b-512 alone, once checked (the signature and key read and parsed,
// the file hashed through the check's own hash, the signatures verified).
// Prints each series' median, min and max in ms and the median of the
// run-by-run ratios.  Nothing is asserted: the figures are for reading.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/signature.h"

namespace {

const std::size_t kPiece = 1 << 20;

std::string ReadAll(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The floor: the file read in pieces and hashed once.
bool HashOnce(const char *path, std::vector<unsigned char> &buffer, unsigned char *digest) {
  std::FILE *file = std::fopen(path, "rb");
  if (!file) return false;
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, nullptr, 0, 64);
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;)
    crypto_generichash_blake2b_update(&state, buffer.data(), got);
  std::fclose(file);
  crypto_generichash_blake2b_final(&state, digest, 64);
  return true;
}

// The check: the key and signature read and parsed, the file hashed as it
// is read, the verdict.
SignatureVerdict Check(const char *path, const char *keyPath, const char *signaturePath,
                       std::vector<unsigned char> &buffer) {
  PublicKey key;
  Signature signature;
  if (!ParsePublicKey(ReadAll(keyPath), &key) || !ParseSignature(ReadAll(signaturePath), &signature))
    return SignatureVerdict::FileNotSigned;
  std::FILE *file = std::fopen(path, "rb");
  if (!file) return SignatureVerdict::FileNotSigned;
  FileHash hash;
  StartFileHash(&hash);
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;)
    AddToFileHash(&hash, buffer.data(), got);
  std::fclose(file);
  std::uint8_t digest[kFileDigestBytes];
  FinishFileHash(&hash, digest);
  return VerifyFileDigest(key, signature, digest);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_signature FILE KEY SIGNATURE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  std::vector<unsigned char> buffer(kPiece);
  unsigned char digest[64];
  // Once each beforehand, so that both series read from the same cache.
  if (!HashOnce(argv[1], buffer, digest)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const SignatureVerdict verdict = Check(argv[1], argv[2], argv[3], buffer);
  if (verdict != SignatureVerdict::Good) {
    std::fprintf(stderr, "the check says: %s\n", VerdictText(verdict));
    return 1;
  }
  std::vector<double> hashed, checked, ratios;
  for (int i = 0; i < runs; ++i) {
    double t = Now();
    HashOnce(argv[1], buffer, digest);
    hashed.push_back(Now() - t);
    t = Now();
    Check(argv[1], argv[2], argv[3], buffer);
    checked.push_back(Now() - t);
    ratios.push_back(checked.back() / hashed.back());
  }
  auto row = [](const char *what, const std::vector<double> &v) {
    std::printf("%-26s median %9.1f ms  min %9.1f  max %9.1f\n", what, Median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::printf("%d runs\n", runs);
  row("hashed once (BLAKE2b-512)", hashed);
  row("checked (signature)", checked);
  std::printf("%-26s median %9.3f  (run by run)\n", "checked / hashed", Median(ratios));
  return 0;
}
