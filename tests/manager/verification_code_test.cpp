#include "manager/state/verification_code.h"

#include <gtest/gtest.h>

#include <string>

namespace bf {
namespace {

constexpr std::string_view FP_A = "AAAA";
constexpr std::string_view ID_A = "desk-1";
constexpr std::string_view FP_B = "BBBB";
constexpr std::string_view ID_B = "laptop-2";

bool is_six_digits(const std::string& code) {
  return code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos;
}

// Two versions of the program that compute the code differently would show people different
// codes for a sound connection. The value comes from the construction written out elsewhere:
// SHA-256 over the label and the four texts, each behind its 4-byte big-endian length, the
// first 8 bytes as a big-endian number modulo a million.
TEST(VerificationCode, IsTheSameOnBothSidesAndAcrossVersions) {
  const std::string code = verification_code(FP_A, ID_A, FP_B, ID_B);
  EXPECT_EQ(code, "411402");
  EXPECT_EQ(verification_code(FP_B, ID_B, FP_A, ID_A), code);
}

TEST(VerificationCode, ChangesWithEveryInput) {
  const std::string base = verification_code(FP_A, ID_A, FP_B, ID_B);
  struct Case {
    std::string_view name;
    std::string_view fp_a, id_a, fp_b, id_b;
  } cases[] = {
      {"first fingerprint", "AAAB", ID_A, FP_B, ID_B},
      {"first peer id", FP_A, "desk-2", FP_B, ID_B},
      {"second fingerprint", FP_A, ID_A, "BBBC", ID_B},
      {"second peer id", FP_A, ID_A, FP_B, "laptop-3"},
      {"peer ids swapped between keys", FP_A, ID_B, FP_B, ID_A},
      {"a byte moved from id to fingerprint", "AAAAd", "esk-1", FP_B, ID_B},
      {"a byte moved from fingerprint to id", "AAA", "Adesk-1", FP_B, ID_B},
      {"a byte moved between the pairs", FP_A, "desk-1B", "BBB", ID_B},
      {"empty peer id", FP_A, "", FP_B, ID_B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = verification_code(c.fp_a, c.id_a, c.fp_b, c.id_b);
    EXPECT_TRUE(is_six_digits(code)) << code;
    EXPECT_NE(code, base);
    EXPECT_EQ(verification_code(c.fp_b, c.id_b, c.fp_a, c.id_a), code);
  }
}

// The leading zeros are digits like any other.
TEST(VerificationCode, KeepsLeadingZeros) {
  bool saw_leading_zero = false;
  for (int i = 0; i < 200 && !saw_leading_zero; ++i) {
    const std::string code = verification_code(FP_A, "desk-" + std::to_string(i), FP_B, ID_B);
    ASSERT_TRUE(is_six_digits(code)) << code;
    saw_leading_zero = code[0] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);
}

}  // namespace
}  // namespace bf
