// The trusted library digest (OpenSSL libcrypto): the fallback kernel, the
// baseline of the benchmarks and the reference of the tests.
//
// For short messages the call overhead dominates, so the cheapest entry point
// matters more than the compression itself (the library uses the SHA
// extensions too). From cheapest to dearest per 32-byte message: the
// low-level SHA256_Init/Update/Final on a stack context; a reused EVP_MD_CTX
// copied from an initialised one; one re-initialised with EVP_DigestInit_ex2;
// EVP_Digest with a pre-fetched EVP_MD; and the one-shot SHA256(), which
// fetches the digest on every call and costs several times the first
// (BM_One/openssl in kernels_bench times the one taken). The low-level calls
// are deprecated in OpenSSL 3 but remain part of its 3.x interface; where a
// library is built without them the copied context, the next cheapest, takes
// over.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level calls, in this file only
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <new>

#include "hash/sha256_impl.h"

namespace merkfix {

#ifndef OPENSSL_NO_DEPRECATED_3_0

void sha256Lib(const uint8_t* data, size_t len, uint8_t* out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, len);
  SHA256_Final(out, &ctx);
}

// The stream's state is the context itself, kept in place.
static_assert(sizeof(SHA256_CTX) <= Sha256Stream::kStateSize);
static_assert(alignof(SHA256_CTX) <= 16);

Sha256Stream::Sha256Stream() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)); }

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const uint8_t* data, size_t len) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data, len);
}

void Sha256Stream::finish(uint8_t* out) {
  SHA256_Final(out, reinterpret_cast<SHA256_CTX*>(state_));
}

#else

namespace {

// A context initialised once for SHA-256, which every call copies from;
// shared read-only after its construction.
EVP_MD_CTX* initialContext() {
  static EVP_MD_CTX* const ctx = [] {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c == nullptr || EVP_DigestInit_ex2(c, EVP_sha256(), nullptr) != 1) std::abort();
    return c;
  }();
  return ctx;
}

// Each thread's working context, freed when the thread ends.
struct ThreadContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

// The library fails only when out of memory; no digest can be had, and the
// failure goes up as an allocation failure does.
void check(bool ok) {
  if (!ok) throw std::bad_alloc();
}

}  // namespace

void sha256Lib(const uint8_t* data, size_t len, uint8_t* out) {
  thread_local ThreadContext tc;
  unsigned int n = 0;
  check(tc.ctx != nullptr && EVP_MD_CTX_copy_ex(tc.ctx, initialContext()) == 1 &&
        EVP_DigestUpdate(tc.ctx, data, len) == 1 && EVP_DigestFinal_ex(tc.ctx, out, &n) == 1);
}

// The stream's state is a pointer to its own library context.
namespace {
EVP_MD_CTX*& contextOf(unsigned char* state) { return *reinterpret_cast<EVP_MD_CTX**>(state); }
}  // namespace

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx, initialContext()) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  contextOf(state_) = ctx;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(contextOf(state_)); }

void Sha256Stream::update(const uint8_t* data, size_t len) {
  check(EVP_DigestUpdate(contextOf(state_), data, len) == 1);
}

void Sha256Stream::finish(uint8_t* out) {
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(contextOf(state_), out, &n) == 1);
}

#endif

}  // namespace merkfix
