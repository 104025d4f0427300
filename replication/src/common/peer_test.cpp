// Peer authorization over chains that OpenSSL really verifies, with
// certificates made for each case: which names admit, which chains count,
// and the paths of a cross-signed intermediate.

#include "common/peer.h"

#include <gtest/gtest.h>

#include <memory>

#include "testsupport/certs.h"
#include "testsupport/temp_dir.h"

namespace repl {
namespace {

using testing::CertSpec;
using testing::Issued;
using testing::TempDir;
using testing::TestPki;

// The refusal is compared with this whole text, so rewording the error in CheckPeer fails the
// tests below.
constexpr const char* kRefused = "No valid certificate received from peer!";

// Frees the stack alone. The certificates in it belong to X509Ptr objects elsewhere, so a deleter
// that also freed the elements would release them twice.
struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// The certificates a client sends after its own: borrowed, not owned.
X509Stack presented(const std::vector<const X509Ptr*>& certs) {
  X509Stack stack(sk_X509_new_null());
  // Pushing takes no reference, so the X509Ptr objects must outlive the stack. The order of
  // `certs` is kept as the order in which the client sends them.
  for (const X509Ptr* cert : certs) sk_X509_push(stack.get(), cert->get());
  return stack;
}

X509Stack intermediatesOf(const Issued& leaf) {
  std::vector<const X509Ptr*> certs;
  for (const X509Ptr& cert : leaf.intermediates) certs.push_back(&cert);
  return presented(certs);
}

ServiceConfiguration listing(std::vector<std::string> peers) {
  ServiceConfiguration settings;
  settings.ValidPeers = std::move(peers);
  return settings;
}

std::vector<std::string> namesOf(const CertificateChain& chain) {
  std::vector<std::string> names;
  for (const X509Ptr& cert : chain) names.push_back(lastCommonName(cert.get()));
  return names;
}

// The list holds an empty entry and one with an inner blank, to show that nothing is trimmed,
// folded or treated as a pattern: "" matches the empty entry, while "alpha " and "*" match
// nothing.
TEST(StringInSliceTest, MatchesExactlyOnly) {
  const std::vector<std::string> list{"alpha", "Beta", "", "gam ma"};
  struct Case {
    const char* name;
    bool expected;
  };
  const Case cases[] = {{"alpha", true},  {"Beta", true},   {"", true},        {"gam ma", true},
                        {"Alpha", false}, {"beta", false},  {"alpha ", false}, {" alpha", false},
                        {"alph", false},  {"gamma", false}, {"*", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(stringInSlice(c.name, list), c.expected) << '"' << c.name << '"';
  }
  // The empty name needs an empty entry to match; an empty list refuses it like any other name.
  EXPECT_FALSE(stringInSlice("", {}));
  EXPECT_FALSE(stringInSlice("alpha", {}));
}

class PeerTest : public ::testing::Test {
 protected:
  PeerTest() : pki_(dir_.path().string()) {
    root_ = pki_.issueRoot("root", {.commonName = "Root CA", .usages = {CertSpec::kNoExtension}});
    intermediate_ = pki_.issue(
        {.commonName = "Issuing CA", .usages = {CertSpec::kNoExtension}, .isCa = true}, root_);
  }

  Issued leaf(CertSpec wanted) {
    // A spec with exactly this pair of usages, in this order, is narrowed to client
    // authentication. Any other list passes through unchanged, which the code signing and server
    // authentication cases below depend on.
    if (wanted.usages ==
        std::vector<CertSpec::Usage>{CertSpec::kClientAuth, CertSpec::kServerAuth}) {
      wanted.usages = {CertSpec::kClientAuth};
    }
    return pki_.issue(wanted, intermediate_);
  }

  // The stack of sent certificates lives only for this call, while the returned chains hold
  // X509Ptr elements of their own.
  std::vector<CertificateChain> chainsOf(const Issued& client, const std::vector<X509*>& pool) {
    X509Stack sent = intermediatesOf(client);
    return verifiedChains(client.cert.get(), sent.get(), pool);
  }

  // Runs both steps, chain building and name check, with the root as the only anchor. A refusal
  // can therefore come from either step.
  Status check(const Issued& client, std::vector<std::string> peers) {
    return CheckPeer(chainsOf(client, {root_.cert.get()}), listing(std::move(peers)));
  }

  // The order of declaration matters: `pki_` is constructed from the path of `dir_`, so the
  // directory must come first, and it is then also destroyed last.
  TempDir dir_;
  TestPki pki_;
  Issued root_, intermediate_;
};

TEST_F(PeerTest, ChainRunsFromTheClientToThePoolCertificate) {
  Issued client = leaf({.commonName = "replica-1"});
  auto chains = chainsOf(client, {root_.cert.get()});
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(namesOf(chains[0]), (std::vector<std::string>{"replica-1", "Issuing CA", "Root CA"}));
}

TEST_F(PeerTest, AnyCertificateOfTheChainCarryingAListedNameAdmits) {
  Issued client = leaf({.commonName = "replica-1"});
  struct Case {
    const char* why;
    std::vector<std::string> peers;
    bool admitted;
  };
  // All three certificates of this chain have a common name, so the case with only an empty entry
  // finds nothing equal to "" and is refused.
  const Case cases[] = {
      {"the client's own name", {"other", "replica-1"}, true},
      {"the issuing authority's name", {"Issuing CA"}, true},
      {"the root's name", {"Root CA"}, true},
      {"letter case differs", {"Replica-1", "root ca"}, false},
      {"trailing blank", {"replica-1 "}, false},
      {"nothing listed", {}, false},
      {"only an empty entry", {""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Status outcome = check(client, c.peers);
    EXPECT_EQ(!!outcome.ok(), c.admitted);
    // The text and the code are read only on a refusal, since an admitted client has no error to
    // look at.
    if (!outcome.ok()) {
      EXPECT_EQ(outcome.error().text, kRefused);
      EXPECT_EQ(outcome.error().code, ErrorCode::kRefused);
    }
  }
}

// The subject carries "first", "middle" and "last" in that order. Listing the two earlier names
// still refuses, so they are not consulted as a fallback.
TEST_F(PeerTest, TheLastOfSeveralCommonNamesCounts) {
  Issued client = leaf({.commonName = "first", .extraCommonNames = {"middle", "last"}});
  EXPECT_EQ(lastCommonName(client.cert.get()), "last");
  EXPECT_TRUE(check(client, {"last"}).ok());
  EXPECT_FALSE(check(client, {"first", "middle"}).ok());
}

// The DNS name is no substitute for the missing common name. The client's name is then "", which
// equals an empty entry under the exact comparison, so that entry alone admits it.
TEST_F(PeerTest, ACertificateWithoutCommonNameMatchesOnlyAnEmptyEntry) {
  Issued client = leaf({.dnsNames = {"replica.example"}, .withCommonName = false});
  EXPECT_EQ(lastCommonName(client.cert.get()), "");
  EXPECT_FALSE(check(client, {"replica.example"}).ok());
  EXPECT_TRUE(check(client, {"replica.example", ""}).ok());
}

TEST_F(PeerTest, CertificatesOutsideTheVerifiedChainDoNotCount) {
  // The client sends along a certificate named like a listed peer that plays
  // no part in its chain.
  Issued client = leaf({.commonName = "replica-1"});
  // Signed by the same root, so the bystander fails to count only because it is no link between
  // this client and the anchor.
  Issued bystander = pki_.issue({.commonName = "trusted-peer"}, root_);
  X509Stack sent = presented({&client.intermediates[0], &bystander.cert});
  auto chains = verifiedChains(client.cert.get(), sent.get(), {root_.cert.get()});
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_FALSE(CheckPeer(chains, listing({"trusted-peer"})).ok());
}

TEST_F(PeerTest, ChainsThatDoNotVerifyYieldNothing) {
  Issued strangerRoot =
      pki_.issueRoot("stranger", {.commonName = "Stranger CA", .usages = {CertSpec::kNoExtension}});
  struct Case {
    const char* why;
    Issued client;
    std::vector<X509*> pool;
  };
  // Each case spoils one condition of an otherwise acceptable client. "old", for example, was
  // valid from 30 days ago until yesterday.
  const Case cases[] = {
      {"expired",
       leaf({.commonName = "old", .notBeforeDaysFromNow = -30, .notAfterDaysFromNow = -1}),
       {root_.cert.get()}},
      {"not yet valid",
       leaf({.commonName = "early", .notBeforeDaysFromNow = 2}),
       {root_.cert.get()}},
      {"issued under another authority",
       pki_.issue({.commonName = "replica-1"}, strangerRoot),
       {root_.cert.get()}},
      {"not meant for client authentication",
       leaf({.commonName = "replica-1", .usages = {CertSpec::kCodeSigningOnly}}),
       {root_.cert.get()}},
      {"server authentication only",
       leaf({.commonName = "replica-1", .usages = {CertSpec::kServerAuth}}),
       {root_.cert.get()}},
      {"empty pool", leaf({.commonName = "replica-1"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto chains = chainsOf(c.client, c.pool);
    EXPECT_TRUE(chains.empty());
    // The clients' own names and the root's are all listed, so the refusal can only come from
    // there being no chain to search.
    EXPECT_FALSE(CheckPeer(chains, listing({"replica-1", "old", "early", "Root CA"})).ok());
  }
  // A null leaf gives an empty result even with a usable anchor.
  EXPECT_TRUE(verifiedChains(nullptr, nullptr, {root_.cert.get()}).empty());
}

TEST_F(PeerTest, KeyTypesAndAnIntermediateInThePool) {
  // Only the client's key type changes here; the intermediate and the root stay as the fixture
  // made them.
  for (CertSpec::KeyType key : {CertSpec::kEcdsaP256, CertSpec::kRsa2048, CertSpec::kEd25519}) {
    Issued client = leaf({.commonName = "replica-1", .key = key});
    EXPECT_TRUE(check(client, {"replica-1"}).ok()) << "key type " << key;
  }
  // A pool certificate is an anchor even when it is not self-signed.
  Issued client = leaf({.commonName = "replica-1"});
  auto chains = chainsOf(client, {intermediate_.cert.get()});
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(namesOf(chains[0]), (std::vector<std::string>{"replica-1", "Issuing CA"}));
  // The chain stops at the anchor, so the root that signed the intermediate is not part of it and
  // its name does not admit.
  EXPECT_FALSE(CheckPeer(chains, listing({"Root CA"})).ok());
}

TEST_F(PeerTest, ACrossSignedIntermediateCountsAlongEveryPath) {
  // "Issuing CA" is signed by "Root CA" and, with the same key and subject,
  // by "Partner Root". Only the second root is listed.
  Issued partnerRoot =
      pki_.issueRoot("partner", {.commonName = "Partner Root", .usages = {CertSpec::kNoExtension}});
  Issued crossed = pki_.crossSign(intermediate_, partnerRoot);
  Issued client = leaf({.commonName = "replica-1"});
  // Both forms of the intermediate are sent. They share key and subject, so the client's signature
  // verifies under either, and each leads to a different root.
  X509Stack sent = presented({&client.intermediates[0], &crossed.cert});

  auto chains =
      verifiedChains(client.cert.get(), sent.get(), {root_.cert.get(), partnerRoot.cert.get()});
  // Two anchors give two chains, in the order of the pool. The middle name is the same in both, so
  // only the last one tells the paths apart.
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(namesOf(chains[0]), (std::vector<std::string>{"replica-1", "Issuing CA", "Root CA"}));
  EXPECT_EQ(namesOf(chains[1]),
            (std::vector<std::string>{"replica-1", "Issuing CA", "Partner Root"}));
  // "Partner Root" occurs only in the second chain, so a check that stopped after the first would
  // refuse this client.
  EXPECT_TRUE(CheckPeer(chains, listing({"Partner Root"})).ok());
  EXPECT_FALSE(CheckPeer(chains, listing({"Other Root"})).ok());

  // The partner's path alone, whichever order the client sends its certificates in.
  X509Stack reversed = presented({&crossed.cert, &client.intermediates[0]});
  // With this single anchor only the cross-signed certificate completes a path; the other
  // intermediate leads to a root outside the pool and must not get in the way.
  auto partnerOnly = verifiedChains(client.cert.get(), reversed.get(), {partnerRoot.cert.get()});
  ASSERT_EQ(partnerOnly.size(), 1u);
  EXPECT_EQ(lastCommonName(partnerOnly[0].back().get()), "Partner Root");
}

TEST_F(PeerTest, TheSameAnchorTwiceGivesOneChain) {
  Issued client = leaf({.commonName = "replica-1"});
  // Reading the file again gives a second X509 object for the same certificate, so the duplicate
  // has to be recognised by content and not by address.
  X509Ptr again = testing::readCertificate(root_.certPath);
  auto chains = chainsOf(client, {root_.cert.get(), again.get()});
  EXPECT_EQ(chains.size(), 1u);
}

}  // namespace
}  // namespace repl
