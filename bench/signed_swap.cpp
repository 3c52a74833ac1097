// bench_signed_swap: what the publisher's check adds to a real file swap,
// against hashing the new file once with the same hash, in one run.
//
//   bench_signed_swap FOLDER [MIB] [RUNS] [STAGE_FOLDER]
//
// Makes a key pair (libsodium), a new file of MIB MiB (default 1024) in
// FOLDER (or in STAGE_FOLDER, another file system, so that the swap copies
// it into staging and hashes it as it copies), its ".minisig" in
// minisign's layout, and a small target.  Each run, interleaved:
//   hashed once  the file read in 1 MiB pieces and hashed (BLAKE2b-512)
//   swap         InstallNewFile without a key
//   signed swap  InstallNewFile with the key: the check in the swap
// after each swap the new file is renamed back and the target made again.
// Prints each series' median, min and max in ms, and the check's cost
// (signed swap - swap, run by run) over hashing once.  The swap's log
// lines go to "updatelog.txt" beside this program; the versions installed
// to FOLDER/state.  Nothing is asserted: the figures are for reading.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/publisher.h"
#include "files/swap.h"
#include "log/date_time.h"

namespace {

double Now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Base64(const std::string &bytes) {
  std::vector<char> text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  return text.data();
}

bool WriteAll(const std::string &path, const std::string &bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

// The floor: the file read in pieces and hashed once.
bool HashOnce(const std::string &path, std::vector<unsigned char> &buffer, unsigned char *digest) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, nullptr, 0, 64);
  for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;)
    crypto_generichash_blake2b_update(&state, buffer.data(), static_cast<std::size_t>(got));
  close(fd);
  crypto_generichash_blake2b_final(&state, digest, 64);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_signed_swap FOLDER [MIB] [RUNS] [STAGE_FOLDER]\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const std::string folder = std::string(argv[1]) + "/";
  const long mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string newFolder = argc > 4 ? std::string(argv[4]) + "/" : folder;
  const std::string fresh = newFolder + "new", target = folder + "app";
  setenv("XDG_STATE_HOME", (folder + "state").c_str(), 1);

  // The new version, pseudo-random bytes, and its signature.
  std::vector<unsigned char> buffer(1 << 20);
  {
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    for (long i = 0; i < mib; ++i) {
      randombytes_buf(buffer.data(), buffer.size());
      if (write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) return 1;
    }
    fsync(fd);
    close(fd);
  }
  unsigned char pk[crypto_sign_ed25519_PUBLICKEYBYTES], sk[crypto_sign_ed25519_SECRETKEYBYTES];
  crypto_sign_ed25519_keypair(pk, sk);
  const std::string id = "benchkey";
  unsigned char digest[64];
  HashOnce(fresh, buffer, digest);
  unsigned char signature[64], global[64];
  crypto_sign_ed25519_detached(signature, nullptr, digest, sizeof digest, sk);
  const std::string comment = "version=2.0.0";
  const std::string signed_ = std::string(reinterpret_cast<char *>(signature), 64) + comment;
  crypto_sign_ed25519_detached(global, nullptr, reinterpret_cast<const unsigned char *>(signed_.data()),
                               signed_.size(), sk);
  if (!WriteAll(fresh + ".minisig",
                "untrusted comment: bench\n" +
                    Base64("ED" + id + std::string(reinterpret_cast<char *>(signature), 64)) +
                    "\ntrusted comment: " + comment + "\n" +
                    Base64(std::string(reinterpret_cast<char *>(global), 64)) + "\n"))
    return 1;
  const PublisherKey key =
      ReadPublisherKey(Base64("Ed" + id + std::string(reinterpret_cast<char *>(pk), sizeof pk)));
  if (!key.valid) return 1;

  LoadLogFormats();
  // After a swap: the new version back at its name, a target again.  A
  // staged swap deletes the original once its copy is in: the new file is
  // then a second name of a pristine one, made again each time.
  const bool staged = newFolder != folder;
  const std::string pristine = newFolder + "pristine";
  if (staged && link(fresh.c_str(), pristine.c_str()) != 0) return 1;
  const auto restore = [&] {
    if (staged)
      return unlink(target.c_str()) == 0 && WriteAll(target, "old version") &&
             (unlink(fresh.c_str()), link(pristine.c_str(), fresh.c_str()) == 0);
    return rename(target.c_str(), fresh.c_str()) == 0 && WriteAll(target, "old version");
  };
  if (!WriteAll(target, "old version")) return 1;
  const auto swap = [&](bool withKey) {
    Version version;
    const double t = Now();
    const bool ok = withKey ? InstallNewFile(fresh, target, nullptr, &key, &version)
                            : InstallNewFile(fresh, target);
    const double took = Now() - t;
    return ok && restore() ? took : -1.0;
  };
  // Once each beforehand, so that every series reads from the same cache.
  if (swap(true) < 0 || swap(false) < 0) {
    std::fprintf(stderr, "a swap failed: see updatelog.txt beside this program\n");
    return 1;
  }
  std::vector<double> hashed, plain, checked, ratios;
  for (int i = 0; i < runs; ++i) {
    double t = Now();
    HashOnce(fresh, buffer, digest);
    hashed.push_back(Now() - t);
    plain.push_back(swap(false));
    checked.push_back(swap(true));
    if (plain.back() < 0 || checked.back() < 0) {
      std::fprintf(stderr, "a swap failed: see updatelog.txt beside this program\n");
      return 1;
    }
    ratios.push_back((checked.back() - plain.back()) / hashed.back());
  }
  const auto row = [](const char *what, const std::vector<double> &v) {
    std::printf("%-28s median %9.1f ms  min %9.1f  max %9.1f\n", what, Median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::printf("%ld MiB, %d runs, %s\n", mib, runs,
              !staged ? "the new file beside the target (flushed in place)"
                                  : "the new file on another file system (copied into staging)");
  row("hashed once (BLAKE2b-512)", hashed);
  row("swap, no key", plain);
  row("swap, signed", checked);
  std::printf("%-28s median %9.3f  (run by run: (signed - no key) / hashed once)\n",
              "the check / hashed once", Median(ratios));
  return 0;
}
