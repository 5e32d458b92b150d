// SHA-256 of a 256 MiB buffer by the libraries Debian offers: OpenSSL's
// libcrypto (what --hash uses), nettle and libgcrypt, each hashing the
// same bytes in 256 KiB pieces, as the walk's blocks feed --hash. Prints
// the median and the best of the rounds for each, in GB/s, and checks that
// all three agree. Not part of the build (nettle and libgcrypt are not
// dependencies of the tool); build and run it by hand:
//
//   g++ -O2 -std=c++20 bench/sha256_engines.cpp -o /tmp/sha256_engines -lcrypto -lnettle -lgcrypt
//   /tmp/sha256_engines
#include <gcrypt.h>
#include <nettle/sha2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t buffer_size = std::size_t{256} << 20;
constexpr std::size_t piece = 256 * 1024;
constexpr int rounds = 7;

using Digest = std::array<unsigned char, 32>;

Digest openssl(const std::vector<unsigned char>& data) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (std::size_t at = 0; at < data.size(); at += piece) EVP_DigestUpdate(context, data.data() + at, piece);
    Digest digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest.data(), &size);
    EVP_MD_CTX_free(context);
    return digest;
}

Digest nettle(const std::vector<unsigned char>& data) {
    sha256_ctx context;
    sha256_init(&context);
    for (std::size_t at = 0; at < data.size(); at += piece) sha256_update(&context, piece, data.data() + at);
    Digest digest{};
    sha256_digest(&context, digest.size(), digest.data());
    return digest;
}

Digest gcrypt(const std::vector<unsigned char>& data) {
    gcry_md_hd_t handle;
    gcry_md_open(&handle, GCRY_MD_SHA256, 0);
    for (std::size_t at = 0; at < data.size(); at += piece) gcry_md_write(handle, data.data() + at, piece);
    Digest digest{};
    std::memcpy(digest.data(), gcry_md_read(handle, GCRY_MD_SHA256), digest.size());
    gcry_md_close(handle);
    return digest;
}

} // namespace

int main() {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    std::vector<unsigned char> data(buffer_size);
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < data.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(data.data() + i, &value, 8);
    }
    struct Engine {
        const char* name;
        std::function<Digest(const std::vector<unsigned char>&)> hash;
    };
    const Engine engines[] = {{"OpenSSL libcrypto", openssl}, {"nettle", nettle}, {"libgcrypt", gcrypt}};
    std::vector<std::vector<double>> seconds(std::size(engines));
    Digest first{};
    for (int round = 0; round < rounds; ++round)
        for (std::size_t e = 0; e < std::size(engines); ++e) {
            const auto start = std::chrono::steady_clock::now();
            const Digest digest = engines[e].hash(data);
            seconds[e].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (round == 0 && e == 0) first = digest;
            if (digest != first) {
                std::fprintf(stderr, "%s disagrees\n", engines[e].name);
                return 1;
            }
        }
    for (std::size_t e = 0; e < std::size(engines); ++e) {
        std::sort(seconds[e].begin(), seconds[e].end());
        const double gb = buffer_size / 1e9;
        std::printf("%-18s median %.3f s (%.2f GB/s), best %.3f s (%.2f GB/s)\n", engines[e].name,
                    seconds[e][rounds / 2], gb / seconds[e][rounds / 2], seconds[e][0], gb / seconds[e][0]);
    }
}
