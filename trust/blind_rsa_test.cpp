/*
 * Checks the blinding client against the published RFC 9474 vector and against a test issuer. The
 * vector cases pin each stage to exact bytes: blind with fixed randomness, the issuer's signing,
 * then finalize and verify. Other cases run the whole exchange with fresh randomness, including a
 * modulus whose bit length is not a multiple of eight. The rest alter inputs or keys and expect a
 * refusal. The vector constants are hex text, decoded by small helpers at the point of use.
 */
#include "trust/blind_rsa.h"

#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include "platform/hex.h"
#include "trust/ossl.h"
#include "trust/testing/test_issuer.h"

namespace veskar::blind_rsa {
namespace {

// RFC 9474 appendix A, the RSABSSA-SHA384-PSS-Randomized vector.
constexpr const char* kN =
    "aec4d69addc70b990ea66a5e70603b6fee27aafebd08f2d94cbe1250c556e047a928d635c3f45ee9b66d1bc6"
    "28a03bac9b7c3f416fe20dabea8f3d7b4bbf7f963be335d2328d67e6c13ee4a8f955e05a3283720d3e1f139c"
    "38e43e0338ad058a9495c53377fc35be64d208f89b4aa721bf7f7d3fef837be2a80e0f8adf0bcd1eec5bb040"
    "443a2b2792fdca522a7472aed74f31a1ebe1eebc1f408660a0543dfe2a850f106a617ec6685573702eaaa21a"
    "5640a5dcaf9b74e397fa3af18a2f1b7c03ba91a6336158de420d63188ee143866ee415735d155b7c2d854d79"
    "5b7bc236cffd71542df34234221a0413e142d8c61355cc44d45bda94204974557ac2704cd8b593f035a5724b"
    "1adf442e78c542cd4414fce6f1298182fb6d8e53cef1adfd2e90e1e4deec52999bdc6c29144e8d52a125232c"
    "8c6d75c706ea3cc06841c7bda33568c63a6c03817f722b50fcf898237d788a4400869e44d90a3020923dc646"
    "388abcc914315215fcd1bae11b1c751fd52443aac8f601087d8d42737c18a3fa11ecd4131ecae017ae0a14ac"
    "fc4ef85b83c19fed33cfd1cd629da2c4c09e222b398e18d822f77bb378dea3cb360b605e5aa58b20edc29d00"
    "0a66bd177c682a17e7eb12a63ef7c2e4183e0d898f3d6bf567ba8ae84f84f1d23bf8b8e261c3729e2fa6d07b"
    "832e07cddd1d14f55325c6f924267957121902dc19b3b32948bdead5";
constexpr const char* kE = "010001";
// Private exponent, needed only where the test issuer signs; the client code under test takes just
// kN and kE.
constexpr const char* kD =
    "0d43242aefe1fb2c13fbc66e20b678c4336d20b1808c558b6e62ad16a287077180b177e1f01b12f9c6cd6c52"
    "630257ccef26a45135a990928773f3bd2fc01a313f1dac97a51cec71cb1fd7efc7adffdeb05f1fb04812c924"
    "ed7f4a8269925dad88bd7dcfbc4ef01020ebfc60cb3e04c54f981fdbd273e69a8a58b8ceb7c2d83fbcbd6f78"
    "4d052201b88a9848186f2a45c0d2826870733e6fd9aa46983e0a6e82e35ca20a439c5ee7b502a9062e106649"
    "3bdadf8b49eb30d9558ed85abc7afb29b3c9bc644199654a4676681af4babcea4e6f71fe4565c9c1b85d9985"
    "b84ec1abf1a820a9bbebee0df1398aae2c85ab580a9f13e7743afd3108eb32100b870648fa6bc17e8abac4d3"
    "c99246b1f0ea9f7f93a5dd5458c56d9f3f81ff2216b3c3680a13591673c43194d8e6fc93fc1e37ce2986bd62"
    "8ac48088bc723d8fbe293861ca7a9f4a73e9fa63b1b6d0074f5dea2a624c5249ff3ad811b6255b299d6bc545"
    "1ba7477f19c5a0db690c3e6476398b1483d10314afd38bbaf6e2fbdbcd62c3ca9797a420ca6034ec0a83360a"
    "3ee2adf4b9d4ba29731d131b099a38d6a23cc463db754603211260e99d19affc902c915d7854554aabf608e3"
    "ac52c19b8aa26ae042249b17b2d29669b5c859103ee53ef9bdc73ba3c6b537d5c34b6d8f034671d7f3a8a696"
    "6cc4543df223565343154140fd7391c7e7be03e241f4ecfeb877a051";
// Message without the randomizer; blind, finalize and verify each put the randomizer in front of
// it.
constexpr const char* kMsg =
    "8f3dc6fb8c4a02f4d6352edf0907822c1210a9b32f9bdda4c45a698c80023aa6b59f8cfec5fdbb36331372eb"
    "efedae7d";
constexpr const char* kMsgPrefix =
    "8417e699b219d583fb6216ae0c53ca0e9723442d02f1d1a34295527e7d929e8b";
constexpr const char* kSalt =
    "051722b35f458781397c3a671a7d3bd3096503940e4c4f1aaa269d60300ce449555cd7340100df9d46944c53"
    "56825abf";
// Serves three roles: inverted to get the factor for blind, compared with the secret that blind
// returns, and passed to finalize.
constexpr const char* kInv =
    "80682c48982407b489d53d1261b19ec8627d02b8cda5336750b8cee332ae260de57b02d72609c1e0e9f28e20"
    "40fc65b6f02d56dbd6aa9af8fde656f70495dfb723ba01173d4707a12fddac628ca29f3e32340bd8f7ddb557"
    "cf819f6b01e445ad96f874ba235584ee71f6581f62d4f43bf03f910f6510deb85e8ef06c7f09d9794a008be7"
    "ff2529f0ebb69decef646387dc767b74939265fec0223aa6d84d2a8a1cc912d5ca25b4e144ab8f6ba054b549"
    "10176d5737a2cff011da431bd5f2a0d2d66b9e70b39f4b050e45c0d9c16f02deda9ddf2d00f3e4b01037d702"
    "9cd49c2d46a8e1fc2c0c17520af1f4b5e25ba396afc4cd60c494a4c426448b35b49635b337cfb08e7c22a39b"
    "256dd032c00adddafb51a627f99a0e1704170ac1f1912e49d9db10ec04c19c58f420212973e0cb329524223a"
    "6aa56c7937c5dffdb5d966b6cd4cbc26f3201dd25c80960a1a111b32947bb78973d269fac7f5186530930ed1"
    "9f68507540eed9e1bab8b00f00d8ca09b3f099aae46180e04e3584bd7ca054df18a1504b89d1d1675d0966c4"
    "ae1407be325cdf623cf13ff13e4a28b594d59e3eadbadf6136eee7a59d6a444c9eb4e2198e8a974f27a39eb6"
    "3af2c9af3870488b8adaad444674f512133ad80b9220e09158521614f1faadfe8505ef57b7df6813048603f0"
    "dd04f4280177a11380fbfc861dbcbd7418d62155248dad5fdec0991f";
constexpr const char* kBlindedMsg =
    "aa3ee045138d874669685ffaef962c7694a9450aa9b4fd6465db9b3b75a522bb921c4c0fdcdfae9667593255"
    "099cff51f5d3fd65e8ffb9d3b3036252a6b51b6edfb3f40382b2bbf34c0055e4cbcc422850e586d84f190cd4"
    "49af11dc65545f5fe26fd89796eb87da4bda0c545f397cddfeeb56f06e28135ec74fd477949e7677f6f36cfa"
    "e8fd5c1c5898b03b9c244cf6d1a4fb7ad1cb43aff5e80cb462fac541e72f67f0a50f1843d1759edfaae92d1a"
    "916d3f0efaf4d650db416c3bf8abdb5414a78cebc97de676723cb119e77aea489f2bbf530c440ebc5a75dccd"
    "3ebf5a412a5f346badd61bee588e5917bdcce9dc33c882e39826951b0b8276c6203971947072b726e9358160"
    "56ff5cb11a71ca2946478584126bb877acdf87255f26e6cca4e0878801307485d3b7bb89b289551a8b65a7a6"
    "b93db010423d1406e149c87731910306e5e410b41d4da3234624e74f92845183e323cf7eb244f212a695f885"
    "6c675fbc3a021ce649e22c6f0d053a9d238841cf3afdc2739f99672a419ae13c17f1f8a3bc302ec2e7b98e8c"
    "353898b7150ad8877ec841ea6e4b288064c254fefd0d049c3ad196bf7ffa535e74585d0120ce728036ed5009"
    "42fbd5e6332c298f1ffebe9ff60c1e117b274cf0cb9d70c36ee4891528996ec1ed0b178e9f3c0c0e6120885f"
    "39e8ccaadbb20f3196378c07b1ff22d10049d3039a7a92fe7efdd95d";
// The issuer's answer to kBlindedMsg. Its first byte 0x3f is below the 0xae of kN, so the number
// lies under the modulus as finalize requires.
constexpr const char* kBlindSig =
    "3f4a79eacd4445fca628a310d41e12fcd813c4d43aa4ef2b81226953248d6d00adfee6b79cb88bfa1f992703"
    "69fd063c023e5ed546719b0b2d143dd1bca46b0e0e615fe5c63d95c5a6b873b8b50bc52487354e69c3dfbf41"
    "6e7aca18d5842c89b676efdd38087008fa5a810161fcdec26f20ccf2f1e6ab0f9d2bb93e051cb9e86a9b28c5"
    "bb62fd5f5391379f887c0f706a08bcc3b9e7506aaf02485d688198f5e22eefdf837b2dd919320b17482c5cc5"
    "4271b4ccb41d267629b3f844fd63750b01f5276c79e33718bb561a152acb2eb36d8be75bce05c9d1b94eb609"
    "106f38226fb2e0f5cd5c5c39c59dda166862de498b8d92f6bcb41af433d65a2ac23da87f39764cb64e79e74a"
    "8f4ce4dd567480d967cefac46b6e9c06434c3715635834357edd2ce6f105eea854ac126ccfa3de2aac560756"
    "5a4e5efaac5eed491c335f6fc97e6eb7e9cea3e12de38dfb315220c0a3f84536abb2fdd722813e083feda010"
    "391ac3d8fd1cd9212b5d94e634e69ebcc800c4d5c4c1091c64afc37acf563c7fc0a6e4c082bc55544f50a797"
    "1f3fb97d5853d72c3af34ffd5ce123998be5360d1059820c66a81e1ee6d9c1803b5b62af6bc877526df255b6"
    "d1d835d8c840bebbcd6cc0ee910f17da37caf8488afbc08397a1941fcc79e76a5888a95b3d5405e13f737bea"
    "5c78d716a48eb9dc0aec8de39c4b45c6914ad4a8185969f70b1adf46";
constexpr const char* kSig =
    "191e941c57510e22d29afad257de5ca436d2316221fe870c7cb75205a6c071c2735aed0bc24c37f3d5bd960a"
    "b97a829a508f966bbaed7a82645e65eadaf24ab5e6d9421392c5b15b7f9b640d34fec512846a3100b80f75ef"
    "51064602118c1a77d28d938f6efc22041d60159a518d3de7c4d840c9c68109672d743d299d8d2577ef60c19a"
    "b463c716b3fa75fa56f5735349d414a44df12bf0dd44aa3e10822a651ed4cb0eb6f47c9bd0ef14a034a7ac24"
    "51e30434d513eb22e68b7587a8de9b4e63a059d05c8b22c7c51e2cfee2d8bef511412e93c859a13726d87c57"
    "d1bc4c2e68ab121562f839c3a3d233e87ed63c69b7e57525367753fbebcc2a9805a2802659f5888b2c69115b"
    "f865559f10d906c09d048a0d71bfee4b33857393ec2b69e451433496d02c9a7910abb954317720bbde9e6910"
    "8eafc3e90bad3d5ca4066d7b1e49013fa04e948104a1dd82b12509ecb146e948c54bd8bfb5e6d18127cd1f7a"
    "93c3cf9f2d869d5a78878c03fe808a0d799e910be6f26d18db61c485b303631d3568368fc41986d08a95ea6a"
    "c0592240c19d7b22416b9c82ae6241e211dd5610d0baaa9823158f9c32b66318f5529491b7eeadcaa71898a6"
    "3bac9d95f4aa548d5e97568d744fc429104e32edd9c87519892a198a30d333d427739ffb9607b092e910ae37"
    "771abf2adb9f63bc058bf58062ad456cb934679795bbdfcdfad5e0f2";

// Takes the value without checking, so it is meant only for hex literals known to be valid.
std::vector<std::uint8_t> bytes(const char* hex) {
  return hex_decode(hex).value();
}

// A wrong length is reported by EXPECT_EQ, since the fatal ASSERT forms need a function returning
// void. std::min then keeps the copy within both buffers, and missing bytes stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const char* hex) {
  auto v = bytes(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// The vector publishes the blinding secret inv; the blinding factor is its inverse.
std::vector<std::uint8_t> blinding_factor_from_inverse(const char* inv_hex, const char* n_hex) {
  auto inv = ossl::bn_from_bytes(bytes(inv_hex));
  auto n = ossl::bn_from_bytes(bytes(n_hex));
  ossl::BnCtx ctx(BN_CTX_new());
  // Inverting twice gives the start value back, so the inverse of inv is r; blind should then
  // arrive at kInv again by its own route through t.
  ossl::Bn r(BN_mod_inverse(nullptr, inv.get(), n.get(), ctx.get()));
  // BN_num_bytes gives the shortest form, without leading zeros. That is enough, because blind
  // reads the factor as a big-endian number and not as a fixed-width field.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(r.get())));
  BN_bn2bin(r.get(), out.data());
  return out;
}

PublicKey vector_key() {
  return PublicKey::from_components(bytes(kN), bytes(kE)).value();
}

// Key generators round to even sizes; primes of 1025 and 1024 bits with their top two bits set
// multiply to exactly 2049 bits.
testing::TestIssuer issuer_with_2049_bit_modulus() {
  // With the top two bits set, p is at least 1.5 * 2^1024 and q at least 1.5 * 2^1023. Their
  // product is at least 1.125 * 2^2048 and stays below 2^2049, which is exactly 2049 bits.
  ossl::BnCtx ctx(BN_CTX_new());
  ossl::Bn p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), d(BN_new()), pm(BN_new()),
      qm(BN_new()), phi(BN_new());
  BN_set_word(e.get(), RSA_F4);
  do {  // again in the rare case that e divides p-1 or q-1
    BN_generate_prime_ex(p.get(), 1025, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q.get(), 1024, 0, nullptr, nullptr, nullptr);
    BN_mul(n.get(), p.get(), q.get(), ctx.get());
    BN_sub(pm.get(), p.get(), BN_value_one());
    BN_sub(qm.get(), q.get(), BN_value_one());
    // The loop condition does work too: BN_mod_inverse stores the private exponent in d, and a
    // null result when e shares a factor with phi makes the loop draw both primes again.
    BN_mul(phi.get(), pm.get(), qm.get(), ctx.get());
  } while (BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) == nullptr);
  // Gives the shortest big-endian form, so the 2049-bit n becomes 257 bytes with a first byte of
  // 0x01.
  auto to_bytes = [](const BIGNUM* bn) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
  };
  return testing::TestIssuer::from_components(to_bytes(n.get()), to_bytes(e.get()),
                                              to_bytes(d.get()));
}

// With all three random inputs fixed, blind has one possible result, so whole outputs can be
// compared byte for byte.
TEST(BlindRsa, Rfc9474RandomizedVectorBlinds) {
  const auto key = vector_key();
  EXPECT_EQ(key.modulus_bits(), 4096);
  BlindingRandomness randomness;
  randomness.msg_randomizer = array_of<kRandomizerSize>(kMsgPrefix);
  randomness.salt = array_of<kSaltSize>(kSalt);
  randomness.blinding_factor = blinding_factor_from_inverse(kInv, kN);

  auto blinded = blind(key, bytes(kMsg), randomness);
  ASSERT_TRUE(blinded.ok()) << blinded.error();
  EXPECT_EQ(hex_encode(blinded->blinded_message), kBlindedMsg);
  // blind computes this as t^-1 * m, so a match with the published inverse confirms that shortcut.
  EXPECT_EQ(hex_encode(blinded->blinding_secret.reveal()), kInv);
  EXPECT_EQ(hex_encode(blinded->msg_randomizer), kMsgPrefix);
}

// Starts from the published blind signature, so a fault in blind cannot cause a failure here.
TEST(BlindRsa, Rfc9474RandomizedVectorFinalizes) {
  const auto key = vector_key();
  const auto prefix = array_of<kRandomizerSize>(kMsgPrefix);
  auto sig = finalize(key, bytes(kMsg), prefix, bytes(kBlindSig), SecretBytes(bytes(kInv)));
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(hex_encode(*sig), kSig);
  EXPECT_TRUE(verify(key, bytes(kMsg), prefix, bytes(kSig)));
}

// Tests the fixture itself against the vector, so that the round trips below rest on an issuer
// known to sign as the RFC expects.
TEST(BlindRsa, Rfc9474RandomizedVectorIssuerSigns) {
  const auto issuer = testing::TestIssuer::from_components(bytes(kN), bytes(kE), bytes(kD));
  auto blind_sig = issuer.sign_blinded(bytes(kBlindedMsg));
  ASSERT_TRUE(blind_sig.has_value());
  EXPECT_EQ(hex_encode(*blind_sig), kBlindSig);
  // The fixture publishes the key as an RSASSA-PSS SubjectPublicKeyInfo that parses back.
  auto key = PublicKey::from_spki(issuer.spki());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_TRUE(verify(*key, bytes(kMsg), array_of<kRandomizerSize>(kMsgPrefix), bytes(kSig)));
}

// Each finalize call changes one argument of the passing vector case, so every refusal there has a
// single cause.
TEST(BlindRsa, FinalizeRefusesWhatDoesNotVerify) {
  const auto key = vector_key();
  const auto prefix = array_of<kRandomizerSize>(kMsgPrefix);
  const SecretBytes inv(bytes(kInv));
  auto corrupted = bytes(kBlindSig);
  // One flipped bit away from the leading byte keeps the number below the modulus, so length and
  // range checks pass and the final verification must catch it.
  corrupted[100] ^= 0x01;
  auto other_message = bytes(kMsg);
  other_message[0] ^= 0x80;
  auto other_prefix = prefix;
  other_prefix[31] ^= 0x01;
  auto short_sig = bytes(kBlindSig);
  // Leaves 511 bytes where the 4096-bit key needs 512, which the length check refuses before any
  // arithmetic.
  short_sig.erase(short_sig.begin());
  auto n_as_sig = bytes(kN);  // not below the modulus

  EXPECT_FALSE(finalize(key, bytes(kMsg), prefix, corrupted, inv).ok());
  EXPECT_FALSE(finalize(key, other_message, prefix, bytes(kBlindSig), inv).ok());
  EXPECT_FALSE(finalize(key, bytes(kMsg), other_prefix, bytes(kBlindSig), inv).ok());
  EXPECT_FALSE(finalize(key, bytes(kMsg), prefix, short_sig, inv).ok());
  // Has the right 512 bytes, so it gets past the length check and stops at the range check.
  EXPECT_FALSE(finalize(key, bytes(kMsg), prefix, n_as_sig, inv).ok());
  EXPECT_FALSE(finalize(key, bytes(kMsg), prefix, bytes(kBlindSig), SecretBytes()).ok());
  auto sig = bytes(kSig);
  sig.pop_back();
  EXPECT_FALSE(verify(key, bytes(kMsg), prefix, sig));  // OpenSSL alone would pad short ones
}

TEST(BlindRsa, RoundTripWithFreshRandomness) {
  const auto& issuer = testing::TestIssuer::shared();
  const auto key = PublicKey::from_spki(issuer.spki()).value();
  const std::vector<std::uint8_t> message = {'h', 'e', 'l', 'l', 'o'};
  // The same message is blinded twice; the randomizer, salt and factor are drawn anew each time,
  // so equal outputs would mean the randomness is not used.
  auto a = blind(key, message).value();
  auto b = blind(key, message).value();
  EXPECT_NE(a.blinded_message, b.blinded_message);
  EXPECT_NE(a.msg_randomizer, b.msg_randomizer);
  EXPECT_EQ(a.blinded_message.size(), key.modulus_size());
  EXPECT_EQ(a.blinding_secret.size(), key.modulus_size());

  // The issuer gets only the blinded message; the randomizer and secret stay with the caller until
  // finalize.
  auto blind_sig = issuer.sign_blinded(a.blinded_message).value();
  auto sig = finalize(key, message, a.msg_randomizer, blind_sig, a.blinding_secret);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_TRUE(verify(key, message, a.msg_randomizer, *sig));
  // b's secret does not unblind a's signature.
  EXPECT_FALSE(finalize(key, message, a.msg_randomizer, blind_sig, b.blinding_secret).ok());
}

TEST(BlindRsa, KeysOutsideTheAcceptedFormsAreRefused) {
  const auto& issuer = testing::TestIssuer::shared();
  EXPECT_TRUE(PublicKey::from_spki(issuer.spki()).ok());
  // Encoded under the plain rsaEncryption identifier, so it parses but fails the base id test.
  EXPECT_FALSE(PublicKey::from_spki(issuer.rsa_encryption_spki()).ok());
  auto trailing = issuer.spki();
  // The DER inside is still complete, so parsing succeeds and the extra byte shows up as p
  // stopping one short of the end.
  trailing.push_back(0);
  EXPECT_FALSE(PublicKey::from_spki(trailing).ok());
  auto truncated = issuer.spki();
  // The outer DER length now promises one byte more than there is, so parsing itself fails.
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(PublicKey::from_spki(truncated).ok());
  // Zero bytes is below kMinSpkiSize, so this never reaches the parser.
  EXPECT_FALSE(PublicKey::from_spki({}).ok());

  const auto small = testing::TestIssuer::generate(1024);
  EXPECT_FALSE(PublicKey::from_spki(small.spki()).ok());

  const auto n = bytes(kN);
  // Import checks the form of the numbers, not whether n and e belong together, so the vector's
  // modulus can be paired with other exponents.
  EXPECT_TRUE(PublicKey::from_components(n, bytes("03")).ok());
  EXPECT_FALSE(PublicKey::from_components(n, bytes("05")).ok());
  // 0x010003 is 65539, close to the accepted 65537 but not equal to it.
  EXPECT_FALSE(PublicKey::from_components(n, bytes("010003")).ok());
  auto wide = n;
  wide.insert(wide.begin(), 0x01);  // 4097 bits
  EXPECT_FALSE(PublicKey::from_components(wide, bytes(kE)).ok());
}

TEST(BlindRsa, ModulusBitsNotAMultipleOfEight) {
  // emBits = modBits - 1 leaves the encoded message one byte shorter than the modulus when
  // modBits is 1 mod 8; the round trip must still verify.
  const auto issuer = issuer_with_2049_bit_modulus();
  // Stops if the generated modulus has another length, as the case would then miss the boundary it
  // is for.
  ASSERT_EQ(issuer.modulus_bits(), 2049);
  const auto key = PublicKey::from_spki(issuer.spki()).value();
  EXPECT_EQ(key.modulus_size(), 257u);
  const std::vector<std::uint8_t> message = {1, 2, 3};
  auto blinded = blind(key, message).value();
  auto blind_sig = issuer.sign_blinded(blinded.blinded_message).value();
  // The 256-byte encoding enters the arithmetic as a number, and blind pads its results back to
  // 257 bytes, so finalize sees the lengths it expects.
  EXPECT_TRUE(
      finalize(key, message, blinded.msg_randomizer, blind_sig, blinded.blinding_secret).ok());
}

}  // namespace
}  // namespace veskar::blind_rsa
