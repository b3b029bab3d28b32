// The Ed25519 signature check: the accepted signature texts, key lists, and
// forgeries that hold under the bare verification equation.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/sign/verify.hpp"
#include "support/signing_key.hpp"

namespace {

using quarn_plugins::sign::verify;
using Bytes = std::vector<std::uint8_t>;
using Keys = std::vector<std::string>;

// Signs bodies with a fresh test key and checks that verify accepts a signature only for the right
// prefix, body, text form and key. Curve redoes the group arithmetic on BIGNUM values, so the
// forged signatures are built without the code being tested. The last test makes keys and R values
// from points of small order, searches for bodies whose challenge fits them, and expects verify to
// turn each one down. Byte strings for points and scalars are little-endian throughout, and a
// signature is R followed by s, 32 bytes each.
const std::string kIndexPrefix = "HLVN-PLUGIN-INDEX-V1\n";
const std::string kReleasePrefix = "HLVN-RELEASE-V1\n";

std::string to_hex(const Bytes& bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    // The high half goes first, so 0xef becomes "ef".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string to_base64(const Bytes& bytes) { return halvane_test::TestSigningKey::base64(bytes); }

// A 64-byte signature has 88 base64 characters ending in "==", so 86 are left here.
std::string to_url_safe(std::string text) {
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  while (text.ends_with('=')) text.pop_back();
  return text;
}

// A fresh signer, with its public key, its seed and the key in hex.
struct KeyPair {
  halvane_test::TestSigningKey key;
  // Members are initialised in the order they are declared, so key has to stay above the two
  // fields read from it.
  Bytes public_key = key.public_key();
  Bytes seed = key.seed();

  static KeyPair generate() { return {}; }
  [[nodiscard]] std::string hex() const { return to_hex(public_key); }
  [[nodiscard]] Bytes sign(const std::string& message) const { return key.sign(message); }
};

// What OpenSSL alone answers, for the record of which forgeries it takes.
bool bare_openssl_verify(const Bytes& key, const Bytes& sig, const std::string& message) {
  // OpenSSL may refuse to load the key at all, which counts here as not accepted.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Success is exactly 1; failures can be 0 or negative, so a plain truth test would be wrong. No
  // digest is named because Ed25519 does its own hashing.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// --- Edwards arithmetic on the curve, with BIGNUM, independent of the check ---

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }
Bn bn_word(BN_ULONG w) {
  Bn b = bn();
  BN_set_word(b.get(), w);
  return b;
}
Bn bn_le(const std::uint8_t* bytes, std::size_t n) {
  return Bn(BN_lebin2bn(bytes, static_cast<int>(n), nullptr));
}
// Pads with zeros to 32 bytes. A number of 2^256 or more does not fit, and the expectation then
// fails.
Bytes le32(const BIGNUM* b) {
  Bytes out(32);
  EXPECT_EQ(BN_bn2lebinpad(b, out.data(), 32), 32);
  return out;
}

// Affine coordinates, both reduced mod p. The unique_ptr members make a Point movable but not
// copyable, so copies go through Curve::dup.
struct Point {
  Bn x;
  Bn y;
};

// The curve is -x^2 + y^2 = 1 + d x^2 y^2 over the integers mod p = 2^255 - 19. The constructor
// must set p before it calls sub, mul or inv, since they all reduce by it.
class Curve {
 public:
  Curve() : ctx_(BN_CTX_new()) {
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // L = 2^252 + 27742317777372353535851937790883648493
    BIGNUM* raw = nullptr;
    // With a null pointer passed in, BN_dec2bn allocates the number, and order takes ownership of
    // it on the next line.
    BN_dec2bn(&raw, "27742317777372353535851937790883648493");
    order.reset(raw);
    Bn top = bn();
    BN_set_bit(top.get(), 252);
    BN_add(order.get(), order.get(), top.get());
    // d = -121665 / 121666
    Bn num = sub(bn_word(0).get(), bn_word(121665).get());
    // Division mod p is multiplication by the inverse.
    d = mul(num.get(), inv(bn_word(121666).get()).get());
    Bn e = bn();
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 1);
    // e is now (p - 1) / 4. Since p is 5 mod 8, 2 is not a square and 2^((p-1)/2) is -1, so 2^e is
    // a square root of -1.
    BN_rshift(e.get(), e.get(), 2);
    sqrt_m1 = bn();
    BN_mod_exp(sqrt_m1.get(), bn_word(2).get(), e.get(), p.get(), ctx_.get());
  }
  ~Curve() = default;

  Bn p = bn();
  Bn order;
  Bn d;
  Bn sqrt_m1;

  Bn add(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    BN_mod_add(r.get(), a, b, p.get(), ctx_.get());
    return r;
  }
  Bn sub(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    BN_mod_sub(r.get(), a, b, p.get(), ctx_.get());
    return r;
  }
  Bn mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    BN_mod_mul(r.get(), a, b, p.get(), ctx_.get());
    return r;
  }
  // The argument must not be 0 mod p, which has no inverse.
  Bn inv(const BIGNUM* a) {
    Bn r = bn();
    BN_mod_inverse(r.get(), a, p.get(), ctx_.get());
    return r;
  }

  // A square root mod p, or null when there is none.
  Bn sqrt(const BIGNUM* a) {
    Bn r(BN_mod_sqrt(nullptr, a, p.get(), ctx_.get()));
    // The root is squared again and compared with a itself, so a must already be reduced to 0..p-1
    // or a good root would be dropped.
    if (r && BN_cmp(mul(r.get(), r.get()).get(), a) != 0) r.reset();
    return r;
  }

  bool on_curve(const Point& P) {
    Bn x2 = mul(P.x.get(), P.x.get());
    Bn y2 = mul(P.y.get(), P.y.get());
    Bn left = sub(y2.get(), x2.get());
    Bn right = add(bn_word(1).get(), mul(d.get(), mul(x2.get(), y2.get()).get()).get());
    return BN_cmp(left.get(), right.get()) == 0;
  }

  // With t = d x1 x2 y1 y2 the sum is x = (x1 y2 + y1 x2) / (1 + t) and y = (y1 y2 + x1 x2) / (1 -
  // t). On this curve d is not a square and -1 is, so neither denominator is ever 0, and the same
  // formula serves for doubling and for adding the identity (0, 1).
  Point plus(const Point& P, const Point& Q) {
    Bn t =
        mul(d.get(), mul(mul(P.x.get(), Q.x.get()).get(), mul(P.y.get(), Q.y.get()).get()).get());
    Bn xn = add(mul(P.x.get(), Q.y.get()).get(), mul(P.y.get(), Q.x.get()).get());
    Bn yn = add(mul(P.y.get(), Q.y.get()).get(), mul(P.x.get(), Q.x.get()).get());
    Bn xd = add(bn_word(1).get(), t.get());
    Bn yd = sub(bn_word(1).get(), t.get());
    return {mul(xn.get(), inv(xd.get()).get()), mul(yn.get(), inv(yd.get()).get())};
  }

  Point negate(const Point& P) { return {sub(bn_word(0).get(), P.x.get()), dup(P.y.get())}; }

  static Bn dup(const BIGNUM* a) { return Bn(BN_dup(a)); }

  Bytes encode(const Point& P) {
    Bytes out = le32(P.y.get());
    // y is below 2^255, so the top bit of the last byte is free to hold the parity of x.
    if (BN_is_odd(P.x.get())) out[31] |= 0x80;
    return out;
  }

  // Solves the curve equation for x: x^2 = (y^2 - 1) / (d y^2 + 1). The input must be the encoding
  // of a real point.
  Point decode(const Bytes& enc) {
    Bytes y_bytes = enc;
    const bool odd = (y_bytes[31] & 0x80) != 0;
    // The sign bit has to be cleared before the bytes are read as y, or it would add 2^255.
    y_bytes[31] &= 0x7f;
    Bn y = bn_le(y_bytes.data(), 32);
    Bn y2 = mul(y.get(), y.get());
    Bn x2 = mul(sub(y2.get(), bn_word(1).get()).get(),
                inv(add(mul(d.get(), y2.get()).get(), bn_word(1).get()).get()).get());
    Bn x = sqrt(x2.get());
    EXPECT_TRUE(x) << "not a point";
    // p is odd, so x and p - x differ in parity and the sign bit picks one of them.
    if (BN_is_odd(x.get()) != odd) x = sub(bn_word(0).get(), x.get());
    return {std::move(x), std::move(y)};
  }

  // A point of order 8: 2P has y = 0, so x^2 = -y^2 and d y^4 + 2 y^2 - 1 = 0.
  Point order_eight() {
    // The quadratic in y^2 gives y^2 = (-1 ± sqrt(1 + d)) / d, hence the two candidates below. A
    // candidate that is not a square yields a null root and is passed over.
    Bn root = sqrt(add(bn_word(1).get(), d.get()).get());
    EXPECT_TRUE(root);
    Bn d_inv = inv(d.get());
    const Bn minus_one = sub(bn_word(0).get(), bn_word(1).get());
    const Bn candidates[] = {mul(sub(root.get(), bn_word(1).get()).get(), d_inv.get()),
                             mul(sub(minus_one.get(), root.get()).get(), d_inv.get())};
    for (const Bn& candidate : candidates) {
      if (Bn y = sqrt(candidate.get())) {
        // x = y * sqrt(-1) gives x^2 = -y^2. Braced initialisers run from left to right, so y is
        // read for x before it is moved away.
        Point T{mul(y.get(), sqrt_m1.get()), std::move(y)};
        if (on_curve(T)) return T;
      }
    }
    ADD_FAILURE() << "no point of order 8";
    return {bn_word(0), bn_word(1)};
  }

  // k = SHA-512(R || A || M) mod L, as a BIGNUM.
  Bn challenge(const Bytes& R, const Bytes& A, const std::string& message) {
    // R and A are hashed as the bytes given, so two encodings of the same point lead to different
    // challenges.
    std::string input(R.begin(), R.end());
    input.append(A.begin(), A.end());
    input += message;
    std::array<std::uint8_t, 64> h{};
    SHA512(reinterpret_cast<const unsigned char*>(input.data()), input.size(), h.data());
    Bn k = bn_le(h.data(), h.size());
    BN_nnmod(k.get(), k.get(), order.get(), ctx_.get());
    return k;
  }

  // s = k * a mod L with a the clamped secret scalar of the seed.
  Bytes scalar_times_secret(const BIGNUM* k, const Bytes& seed) {
    std::array<std::uint8_t, 64> h{};
    SHA512(seed.data(), seed.size(), h.data());
    // Clamping clears the low three bits, so a is a multiple of 8, then clears bit 255 and sets
    // bit 254.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    Bn a = bn_le(h.data(), 32);
    Bn s = bn();
    // The base point B has order L, so reducing s mod L leaves [s]B as it was.
    BN_mod_mul(s.get(), k, a.get(), order.get(), ctx_.get());
    return le32(s.get());
  }

  BN_CTX* ctx() { return ctx_.get(); }

 private:
  struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  // Scratch space shared by all the arithmetic above, so one Curve must not be used from two
  // threads at once.
  std::unique_ptr<BN_CTX, CtxFree> ctx_;
};

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The name is not ASCII, so the signed message contains multi-byte characters. Tests append a
// counter to get new messages; the result need not be valid JSON.
const std::string kBody = R"({"schema":1,"name":"官方源","plugins":[]})";

TEST(SignVerify, SignatureTexts) {
  const KeyPair signer = KeyPair::generate();
  const Keys keys = {signer.hex()};
  // A body whose signature's base64 has "+" or "/" in it, for the alphabet rows.
  std::string body;
  Bytes sig;
  // Roughly one signature in fifteen has neither character, so the loop ends after a try or two.
  // Without one, the unpadded standard text would equal the url-safe text and its row would
  // wrongly expect a refusal.
  for (int i = 0;; ++i) {
    body = kBody + std::to_string(i);
    sig = signer.sign(kIndexPrefix + body);
    const std::string b64 = to_base64(sig);
    // Only the first 86 characters carry data; the other two are padding.
    if (b64.substr(0, 86).find_first_of("+/") != std::string::npos) break;
  }
  const std::string hex = to_hex(sig);
  std::string mixed = hex;
  // Only every second character is raised, so letters of both cases can occur in one text.
  for (std::size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  const std::string b64 = to_base64(sig);
  const std::string url = to_url_safe(b64);
  ASSERT_EQ(b64.size(), 88u);
  ASSERT_EQ(url.size(), 86u);
  std::string dirty_bits = b64;  // index 85 keeps 2 bits of data and 4 unused ones
  // The last data character is A, Q, g or w when its four unused bits are zero. Flipping the low
  // bit of 'A' (0x41) gives '@', which is outside the alphabet, so 'B' is used; the others become
  // P, f and v, which all have unused bits set.
  dirty_bits[85] = b64[85] == 'A' ? 'B' : static_cast<char>(b64[85] ^ 1);
  std::string dirty_url = url;
  dirty_url[85] = url[85] == 'A' ? 'B' : static_cast<char>(url[85] ^ 1);

  struct Row {
    const char* what;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"hex lower with a line feed", hex + "\n", true},
      {"hex upper", to_hex(sig, true), true},
      {"hex mixed, white space around", " \t" + mixed + "\r\n", true},
      {"127 hex digits", hex.substr(0, 127), false},
      {"129 hex digits", hex + "0", false},
      {"padded standard base64", b64, true},
      {"unpadded url-safe base64", url + "\n", true},
      {"unpadded standard base64 with + or /", b64.substr(0, 86), false},
      {"url-safe with padding", url + "==", false},
      {"standard base64 over two lines", b64.substr(0, 44) + "\n" + b64.substr(44), false},
      {"non-zero unused bits, standard", dirty_bits, false},
      {"non-zero unused bits, url-safe", dirty_url, false},
      {"standard base64 with one pad too many", b64 + "=", false},
      {"empty", "", false},
      {"white space only", " \n\u3000", false},
      {"63 bytes", to_hex(Bytes(sig.begin(), sig.end() - 1)), false},
  };
  // Prefix, body and key stay the same for all rows, so a differing answer comes from the text
  // alone.
  for (const Row& r : rows) EXPECT_EQ(verify(kIndexPrefix, body, r.text, keys), r.ok) << r.what;
}

TEST(SignVerify, MessageAndKeys) {
  const KeyPair signer = KeyPair::generate();
  const KeyPair other = KeyPair::generate();
  const std::string sig = to_hex(signer.sign(kIndexPrefix + kBody));
  // Signed without a prefix. This and the next signature are valid for their own messages, so a
  // refusal shows that the prefix is part of what is checked.
  const std::string over_body = to_hex(signer.sign(kBody));
  const std::string other_purpose = to_hex(signer.sign(kReleasePrefix + kBody));
  // A y of p + 2: beyond the field, never a canonical point.
  Bytes non_canonical(32, 0xff);
  // p is ed ff ... ff 7f in little-endian order, so a first byte of 0xef makes p + 2. The last
  // byte of 0x7f leaves the sign bit clear.
  non_canonical[0] = 0xef;
  non_canonical[31] = 0x7f;

  struct Row {
    const char* what;
    std::string signature;
    std::string prefix;
    Keys keys;
    bool ok;
  };
  // In the row on unusable keys the right key comes last, so it passes only if a malformed, short,
  // non-canonical or simply wrong key does not end the search.
  const Row rows[] = {
      {"signed as it is checked", sig, kIndexPrefix, {signer.hex()}, true},
      {"signed over the body alone", over_body, kIndexPrefix, {signer.hex()}, false},
      {"signed for the other purpose", other_purpose, kIndexPrefix, {signer.hex()}, false},
      {"the other purpose checks its own", other_purpose, kReleasePrefix, {signer.hex()}, true},
      {"another key", sig, kIndexPrefix, {other.hex()}, false},
      {"unusable keys are skipped",
       sig,
       kIndexPrefix,
       {"not a key", to_hex(Bytes(31, 7)), to_hex(non_canonical), other.hex(), signer.hex()},
       true},
      {"key in upper case with white space",
       sig,
       kIndexPrefix,
       {" " + to_hex(signer.public_key, true) + "\n"},
       true},
      {"key with 0x", sig, kIndexPrefix, {"0x" + signer.hex()}, false},
      {"key in base64", sig, kIndexPrefix, {to_base64(signer.public_key)}, false},
      {"no keys", sig, kIndexPrefix, {}, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(verify(r.prefix, kBody, r.signature, r.keys), r.ok) << r.what;
  }
}

// [L]B is the identity, so s + L satisfies the same equation as s. Accepting it would give one
// message a second valid signature text.
TEST(SignVerify, UnreducedScalar) {
  Curve curve;
  const KeyPair signer = KeyPair::generate();
  const Bytes sig = signer.sign(kIndexPrefix + kBody);
  Bn s = bn_le(sig.data() + 32, 32);
  // s is below L and L is below 2^253, so the sum stays under 2^254 and still fits in 32 bytes.
  BN_add(s.get(), s.get(), curve.order.get());
  const Bytes forged = concat(Bytes(sig.begin(), sig.begin() + 32), le32(s.get()));
  EXPECT_FALSE(verify(kIndexPrefix, kBody, to_hex(forged), Keys{signer.hex()}));
}

// The key and the signature are raw bytes. The body is kept without its prefix, which is added
// when the forgery is checked.
struct Forgery {
  std::string what;
  Bytes key;
  Bytes sig;
  std::string body;
};

TEST(SignVerify, SmallOrderForgeries) {
  Curve curve;
  const Point T = curve.order_eight();
  // The eight points of the small subgroup: T, 2T, ..., 8T = identity.
  std::vector<Point> torsion;
  torsion.push_back({Curve::dup(T.x.get()), Curve::dup(T.y.get())});
  // Entry i holds (i + 1)T, so entry 3 is 4T and entry 7 is 8T.
  for (int i = 1; i < 8; ++i) torsion.push_back(curve.plus(torsion.back(), T));
  ASSERT_TRUE(BN_is_zero(torsion[7].x.get()) && BN_is_one(torsion[7].y.get()))
      << "8T is not the identity";
  // 8T being the identity means the order divides 8; 4T not being it rules out 1, 2 and 4.
  ASSERT_FALSE(BN_is_zero(torsion[3].x.get()) && BN_is_one(torsion[3].y.get())) << "T has order 4";

  const Bytes identity = curve.encode(torsion[7]);
  std::vector<std::pair<std::string, Bytes>> small;  // encodings, and j with point = jT
  // Runs parallel to small: whatever is added to one needs its partner in the other, or the search
  // for R below looks for the wrong challenge.
  std::vector<int> multiple;
  for (int j = 0; j < 8; ++j) {
    small.emplace_back(std::to_string(j + 1) + "T",
                       curve.encode(torsion[static_cast<std::size_t>(j)]));
    multiple.push_back(j + 1);
  }
  // The same points written without reduction (y + p) or with the sign of x = 0 set.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  const Bytes p_plus_0 = with(le32(curve.p.get()), 31, 0x7f);
  Bytes p_plus_1 = p_plus_0;
  // The low byte of p is 0xed, so adding 1 gives 0xee with no carry.
  p_plus_1[0] += 1;
  small.emplace_back("y = p (order 4)", p_plus_0);
  // 2T works out to x = sqrt_m1, which is even, so y = 0 with a clear sign bit means 2T and not
  // 6T.
  multiple.push_back(2);
  small.emplace_back("y = p + 1 (identity)", p_plus_1);
  multiple.push_back(8);
  small.emplace_back("identity with the sign bit", with(identity, 31, 0x80));
  multiple.push_back(8);
  // The point of order 2 is (0, p - 1). Its last byte is 0x7f, and the sign bit turns that into
  // 0xff.
  small.emplace_back("order 2 with the sign bit", with(curve.encode(torsion[3]), 31, 0xff));
  multiple.push_back(4);

  std::vector<Forgery> forgeries;
  // [0]B = R + [k]A holds here for every k, so this one needs no search for a body.
  forgeries.push_back({"A = R = identity, s = 0", identity, concat(identity, Bytes(32, 0)), kBody});

  const KeyPair signer = KeyPair::generate();
  {
    // With s = k a, [s]B equals [k]A, which is just what the equation asks for when R is the
    // identity.
    const Bn k = curve.challenge(identity, signer.public_key, kIndexPrefix + kBody);
    forgeries.push_back({"real key, R = identity, s = k a", signer.public_key,
                         concat(identity, curve.scalar_times_secret(k.get(), signer.seed)), kBody});
  }

  // Small-order A with R = identity and s = 0 hold when 8 divides k.
  for (const auto& [name, enc] : small) {
    for (int i = 0;; ++i) {
      const std::string body = kBody + std::to_string(i);
      const Bn k = curve.challenge(identity, enc, kIndexPrefix + body);
      // The test is on k after reduction mod L. L is odd, so reducing can change k mod 8, and the
      // unreduced hash would pick the wrong bodies.
      if (BN_mod_word(k.get(), 8) != 0) continue;
      forgeries.push_back({"A = " + name, enc, concat(identity, Bytes(32, 0)), body});
      break;
    }
  }

  // Small-order R under a key A0 + T that is not itself of small order:
  // [s]B - [k]A = -[k]T when s = k a, so R = -[k]T for a fitting message.
  const Point A0 = curve.decode(signer.public_key);
  // T adds a small-order part to an ordinary key, so a check that only refuses small-order keys
  // would let this one through.
  const Bytes mixed_key = curve.encode(curve.plus(A0, T));
  for (std::size_t e = 0; e < small.size(); ++e) {
    const int j = multiple[e];  // R = jT = -[k]T needs k = -j mod 8
    // One body in eight fits on average, so 400 tries practically always suffice; a miss shows up
    // in the count at the end.
    for (int i = 0; i < 400; ++i) {
      const std::string body = kBody + std::to_string(i);
      const Bn k = curve.challenge(small[e].second, mixed_key, kIndexPrefix + body);
      // For j = 3 this wants k = 5 mod 8, as -5T = 3T. For j = 8 the outer remainder turns 8 into
      // 0.
      if (static_cast<int>(BN_mod_word(k.get(), 8)) != (8 - j % 8) % 8) continue;
      forgeries.push_back({"R = " + small[e].first, mixed_key,
                           concat(small[e].second, curve.scalar_times_secret(k.get(), signer.seed)),
                           body});
      break;
    }
  }

  std::string taken_by_openssl;
  // There are 26 forgeries: two fixed ones, then two for each of the 12 encodings. What OpenSSL
  // alone accepts is only recorded, not asserted, so the test does not depend on how strict the
  // library is.
  for (const Forgery& f : forgeries) {
    EXPECT_FALSE(verify(kIndexPrefix, f.body, to_hex(f.sig), Keys{to_hex(f.key)})) << f.what;
    if (bare_openssl_verify(f.key, f.sig, kIndexPrefix + f.body)) taken_by_openssl += f.what + "; ";
  }
  RecordProperty("taken_by_openssl_alone", taken_by_openssl);
  // Each search for a fitting message found one.
  EXPECT_EQ(forgeries.size(), 2 + 2 * small.size());
}

}  // namespace
