#include "common/peer.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace repl {
namespace {

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};

struct X509StackShallowFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// Bounds on the search for paths: clients send a handful of certificates.
constexpr size_t kMaxPathLength = 8;
constexpr size_t kMaxPathsPerAnchor = 32;

// The chain OpenSSL builds from `leaf` to `anchor` when it may use exactly
// `intermediates`, or nothing when that doesn't verify.
std::optional<CertificateChain> verifyPath(X509* leaf, const std::vector<X509*>& intermediates,
                                           X509* anchor) {
  std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
  if (store == nullptr || X509_STORE_add_cert(store.get(), anchor) != 1) return std::nullopt;
  std::unique_ptr<STACK_OF(X509), X509StackShallowFree> untrusted(sk_X509_new_null());
  if (untrusted == nullptr) return std::nullopt;
  for (X509* cert : intermediates) sk_X509_push(untrusted.get(), cert);
  std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> context(X509_STORE_CTX_new());
  if (context == nullptr ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1) {
    return std::nullopt;
  }
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
  // Every pool certificate is a trust anchor, an intermediate as well as a root.
  X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(context.get()) != 1) return std::nullopt;
  std::unique_ptr<STACK_OF(X509), X509StackFree> chain(X509_STORE_CTX_get1_chain(context.get()));
  if (chain == nullptr) return std::nullopt;
  CertificateChain result;
  for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
    X509* cert = sk_X509_value(chain.get(), i);
    X509_up_ref(cert);
    result.emplace_back(cert);
  }
  return result;
}

// Collects into `paths` every sequence of presented certificates that leads,
// by name and key identifier, from `path.back()` (or the leaf) to `anchor`.
// OpenSSL picks the first fitting issuer among the untrusted certificates and
// never tries its twin, so a cross-signed intermediate needs each path offered
// on its own.
void collectPaths(X509* current, const std::vector<X509*>& presented, X509* anchor,
                  std::vector<X509*>& path, std::vector<std::vector<X509*>>& paths) {
  if (paths.size() >= kMaxPathsPerAnchor) return;
  if (X509_check_issued(anchor, current) == X509_V_OK) paths.push_back(path);
  if (path.size() >= kMaxPathLength) return;
  for (X509* candidate : presented) {
    if (candidate == current || std::find(path.begin(), path.end(), candidate) != path.end()) {
      continue;
    }
    if (X509_check_issued(candidate, current) != X509_V_OK) continue;
    path.push_back(candidate);
    collectPaths(candidate, presented, anchor, path, paths);
    path.pop_back();
  }
}

bool sameChain(const CertificateChain& a, const CertificateChain& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const X509Ptr& x, const X509Ptr& y) {
    return X509_cmp(x.get(), y.get()) == 0;
  });
}

}  // namespace

bool stringInSlice(std::string_view a, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

std::string lastCommonName(X509* cert) {
  X509_NAME* subject = cert == nullptr ? nullptr : X509_get_subject_name(cert);
  if (subject == nullptr) return "";
  int last = -1;
  for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
    last = at;
  }
  if (last < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return "";
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

std::vector<CertificateChain> verifiedChains(X509* leaf, STACK_OF(X509) * presented,
                                             const std::vector<X509*>& anchors) {
  std::vector<CertificateChain> chains;
  if (leaf == nullptr) return chains;
  std::vector<X509*> sent;
  for (int i = 0; presented != nullptr && i < sk_X509_num(presented); ++i) {
    X509* cert = sk_X509_value(presented, i);
    if (X509_cmp(cert, leaf) != 0) sent.push_back(cert);
  }
  // One store per anchor, holding only that anchor, and one verification per
  // path to it: every way the client's certificate verifies is found.
  for (X509* anchor : anchors) {
    std::vector<X509*> path;
    std::vector<std::vector<X509*>> paths;
    collectPaths(leaf, sent, anchor, path, paths);
    for (const std::vector<X509*>& intermediates : paths) {
      std::optional<CertificateChain> chain = verifyPath(leaf, intermediates, anchor);
      if (!chain) continue;
      const bool known =
          std::any_of(chains.begin(), chains.end(),
                      [&](const CertificateChain& seen) { return sameChain(seen, *chain); });
      if (!known) chains.push_back(std::move(*chain));
    }
  }
  return chains;
}

Status CheckPeer(const std::vector<CertificateChain>& chains,
                 const ServiceConfiguration& settings) {
  for (const CertificateChain& chain : chains) {
    for (const X509Ptr& cert : chain) {
      if (stringInSlice(lastCommonName(cert.get()), settings.ValidPeers)) return okStatus();
    }
  }
  return Error{"No valid certificate received from peer!", ErrorCode::kRefused};
}

}  // namespace repl
