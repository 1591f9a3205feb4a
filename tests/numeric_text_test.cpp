// Tests of the numeric text readers: hand-picked cases, then a differential test against Python's
// float() and int() over generated texts.
#include "tarnwick_platform/numeric_text.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace nt = tarnwick_platform::numeric_text;
using nt::IntegerTextStatus;
using namespace std::string_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The text with every byte outside printable ASCII written as \xNN, for failure messages.
std::string escaped(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      // An escape is four characters and a terminator, so eight bytes are enough. Going through
      // unsigned char keeps a byte above 0x7f from being sign-extended into something like
      // \xffffff85.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
      out += buffer;
    }
  }
  // The limit applies to the escaped form, in which one byte may take four characters, so the cut
  // can fall inside an escape. The count in the message is that of the raw text.
  if (out.size() > 200) out = out.substr(0, 160) + "...(" + std::to_string(text.size()) + " bytes)";
  return out + "\"";
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Expects the float reader to give exactly `expected` (bit for bit, so -0.0 differs from 0.0).
void expect_float(std::string_view text, double expected) {
  const std::optional<double> got = nt::read_float_text(text);
  // A fatal assertion returns from this helper only: it keeps an empty optional from being
  // dereferenced below, while the calling test goes on with its next case.
  ASSERT_TRUE(got.has_value()) << escaped(text);
  EXPECT_EQ(bits(*got), bits(expected))
      << escaped(text) << ": got " << std::hexfloat << *got << ", expected " << expected;
}

void expect_float_fails(std::string_view text) {
  const std::optional<double> got = nt::read_float_text(text);
  EXPECT_FALSE(got.has_value()) << escaped(text) << " read as " << std::hexfloat << got.value_or(0);
}

void expect_integer(std::string_view text, std::int64_t expected) {
  const nt::IntegerText got = nt::read_integer_text(text);
  EXPECT_EQ(got.status, IntegerTextStatus::ok) << escaped(text);
  EXPECT_EQ(got.value, expected) << escaped(text);
}

// Checks the status alone. That a refused text also leaves the value at 0 is checked separately,
// once for out_of_range and once for malformed.
void expect_integer_status(std::string_view text, IntegerTextStatus expected) {
  EXPECT_EQ(nt::read_integer_text(text).status, expected) << escaped(text);
}

// Decimal digits of a nonnegative integer given as base^exponent * factor, by schoolbook
// multiplication (enough to write exact halfway points between doubles).
std::string power_digits(unsigned base, unsigned exponent, std::uint64_t factor = 1) {
  std::vector<unsigned> digits;  // least significant first
  // A factor of 0 would leave no digits and give an empty string; the default of 1 starts from the
  // single digit 1.
  for (std::uint64_t f = factor; f != 0; f /= 10) digits.push_back(static_cast<unsigned>(f % 10));
  // Each round multiplies the whole number by base in place. For 5^2 the digits go from {1} to
  // {5}, then 25 leaves 5 with a carry of 2, giving {5, 2}, which reads "25" once reversed.
  for (unsigned i = 0; i < exponent; ++i) {
    unsigned carry = 0;
    for (unsigned& d : digits) {
      const unsigned v = d * base + carry;
      d = v % 10;
      carry = v / 10;
    }
    // With a base above 10 the final carry can have several digits, so it is split up rather than
    // pushed as one.
    for (; carry != 0; carry /= 10) digits.push_back(carry % 10);
  }
  std::string text;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += static_cast<char>('0' + *it);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Floating-point number text

TEST(ReadFloatText, ReadsPlainDecimals) {
  expect_float("90", 90.0);
  expect_float(" 90 ", 90.0);
  expect_float("2.5e1", 25.0);
  expect_float("2.5E1", 25.0);
  expect_float("-5", -5.0);
  expect_float("+5", 5.0);
  expect_float("60.0", 60.0);
  expect_float("5.", 5.0);
  expect_float(".5", 0.5);
  expect_float("-.5", -0.5);
  expect_float("5.e1", 50.0);
  expect_float(".5e1", 5.0);
  expect_float("1e-2", 0.01);
  expect_float("1e+2", 100.0);
  expect_float("0.1", 0.1);
  expect_float("007", 7.0);
  expect_float("000.000", 0.0);
  // Only the bitwise comparison in expect_float makes this case mean anything: a reader that
  // dropped the sign would still pass with ==.
  expect_float("-0", -0.0);
  expect_float("-0.0e5", -0.0);
  // The exponent fits no built-in integer type, yet a zero mantissa must give zero, neither
  // infinity nor a refusal.
  expect_float("0e999999999999999999999999", 0.0);
  expect_float("4", 4.0);
}

TEST(ReadFloatText, ReadsWordsInAnyLetterCase) {
  expect_float("inf", kInf);
  expect_float("INF", kInf);
  expect_float("-iNF", -kInf);
  expect_float("+inf", kInf);
  expect_float("Infinity", kInf);
  expect_float("-infinity", -kInf);
  expect_float(" \tINFINITY\n", kInf);
  // NaN is tested by class and sign instead of through expect_float, which would also pin down its
  // payload bits.
  for (const char* text : {"nan", "NaN", "NAN", "+nan", " nan "}) {
    const auto got = nt::read_float_text(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
    EXPECT_FALSE(std::signbit(*got)) << text;
  }
  const auto negative_nan = nt::read_float_text("-nan");
  ASSERT_TRUE(negative_nan.has_value());
  EXPECT_TRUE(std::isnan(*negative_nan));
  EXPECT_TRUE(std::signbit(*negative_nan));  // as Python's float("-nan")
}

TEST(ReadFloatText, ReadsUnderscoresBetweenDigits) {
  expect_float("1_0.5", 10.5);
  expect_float("1_000", 1000.0);
  expect_float(".5_5", 0.55);
  expect_float("1e1_0", 1e10);
  // Underscores are dropped in all three parts: 12.34 times 10^-1 is 1.234.
  expect_float("1_2.3_4e-0_1", 1.234);
  expect_float("0_0", 0.0);
}

// An underscore needs a digit on both sides, so it may not touch the point, the exponent letter, a
// sign or either end. Digits outside ASCII, hexadecimal forms and a NaN payload are refused as
// well. These views are built from C strings and would stop at a NUL, so NUL bytes have a test of
// their own.
TEST(ReadFloatText, RefusesWhatIsNotFloatText) {
  for (const std::string_view text :
       {"",      " ",     " \t\n\v\f\r", ".",         "-.",        "+",     "-",     "e5",
        ".e5",   "E5",    "1e",          "1e+",       "1e-",       "1e+-1", "1.5e",  "+-1",
        "-+1",   "--1",   "++1",         "1 2",       "1..2",      "1.2.3", "60s",   "1_",
        "_1",    "1__0",  "1_.5",        "1._5",      "_.5",       "5_.",   "1_e5",  "1e_5",
        "1e5_",  "1e+_5", "1.5_e3",      "1_0_",      "0x10",      "0x1p3", "1p3",   "nan(123)",
        "nan()", "in",    "infinit",     "infinityy", "infinity1", "nana",  "- inf", "- 1",
        "+ 1",   "in f",  "i_nf",        "1e1.5",     "1,5",       "1e5e5", "0b1",   "1d",
        "1f",    "∞",     "١",           "1\xc2\xa0", "１"}) {
    expect_float_fails(text);
  }
  // The literal is split because a hex escape takes in as many hex digits as follow it: written
  // together, the 1 would become part of the second escape.
  expect_float_fails("\xc2\xa0"s + "1");  // U+00A0, white space for Python's str
}

TEST(ReadFloatText, AcceptsOnlyAsciiWhiteSpaceAroundTheNumber) {
  for (const char* space : {" ", "\t", "\n", "\v", "\f", "\r", " \t\n\v\f\r "}) {
    // The s suffix makes this a string concatenation; two plain literals or pointers cannot be
    // added.
    expect_float(space + "1.5"s + space, 1.5);
  }
  // The separators \x1c-\x1f count as white space for str.strip() but not for Python's float().
  for (const char* space : {"\x1c", "\x1d", "\x1e", "\x1f"}) {
    expect_float_fails(space + "1"s);
    expect_float_fails("1"s + space);
  }
  expect_float_fails("\x85"s + "1");  // NEL in Latin-1, white space for Python's str
  expect_float_fails("1\x80");
}

TEST(ReadFloatText, RefusesNulBytesAnywhere) {
  // The s suffix keeps the NUL in the string; as a plain C string this text would be empty and
  // test something else.
  expect_float_fails("\0"s);
  expect_float_fails("1\0"s);
  expect_float_fails("\0"s + "1");
  // The 5 is joined on separately because "\05" in one literal is a single octal escape, not a NUL
  // followed by a digit.
  expect_float_fails("1\0"s + "5");
  expect_float_fails("1 \0"s);
  expect_float_fails("inf\0"s);
  // The text is its bytes, not a C string: a NUL past the view's end is not read.
  expect_float(std::string_view("12\0", 2), 12.0);
}

TEST(ReadFloatText, GivesInfinityOrSignedZeroOutOfRange) {
  expect_float("1e400", kInf);
  expect_float("-1e400", -kInf);
  expect_float("1e-400", 0.0);
  expect_float("-1e-400", -0.0);
  // Exponents too long for any integer type must still act as very large or very small ones,
  // without wrapping round or being refused.
  expect_float("1e999999999999999999999999999", kInf);
  expect_float("-1e-999999999999999999999999999", -0.0);
  expect_float("123456789e-999999999999999999999999999", 0.0);
  expect_float("1.7976931348623157e308", DBL_MAX);
  // The halfway point between DBL_MAX and 2^1024 is about 1.79769313486231581e308. A last digit of
  // 8 is just below it and rounds down to DBL_MAX, while 9 is above it and overflows to infinity.
  expect_float("1.7976931348623158e308", DBL_MAX);
  expect_float("1.7976931348623159e308", kInf);
  expect_float("-1.7976931348623159e308", -kInf);
  // The same two values without an exponent: 17 digits and 292 zeros make 309 digits, the length
  // of a number of magnitude 10^308.
  expect_float("17976931348623157" + std::string(292, '0'), DBL_MAX);
  expect_float("17976931348623159" + std::string(292, '0'), kInf);
}

TEST(ReadFloatText, RoundsCorrectlyAmongSubnormals) {
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  expect_float("4.9e-324", min_subnormal);
  expect_float("5e-324", min_subnormal);
  expect_float("-4.9e-324", -min_subnormal);
  // 2^-1075, half the smallest subnormal, is 2.4703282292062327208...e-324.
  expect_float("2.4703282292062328e-324", min_subnormal);  // just above halfway: up
  expect_float("2.4703282292062327e-324", 0.0);            // just below halfway: to zero
  expect_float("-2.4703282292062327e-324", -0.0);
  expect_float("2.2250738585072014e-308", DBL_MIN);
  // The text lies just below the midpoint of DBL_MIN and the largest subnormal, about
  // 2.22507385850720114e-308, so it must round down across the boundary between normal and
  // subnormal numbers.
  expect_float("2.2250738585072011e-308", std::nextafter(DBL_MIN, 0.0));
  expect_float("4.4501477170144023e-308", 0x1.fffffffffffffp-1022);  // just below 2 * DBL_MIN
  expect_float("4.4501477170144028e-308", 2 * DBL_MIN);
  expect_float("1e-310", 0x0.012688b70e62bp-1022);
}

TEST(ReadFloatText, RoundsExactHalfwayPointsToEven) {
  // 2^-1075 written out exactly (5^1075 * 10^-1075): halfway between 0 and the smallest
  // subnormal, so it rounds to even, 0; any nonzero digit after it, however far, rounds up.
  const std::string half_min = power_digits(5, 1075);
  // 1075 * log10(5) is about 751.4, hence 752 digits. Checking the length first shows a mistake in
  // power_digits here and not as a puzzling rounding failure below.
  ASSERT_EQ(half_min.size(), 752u);
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  expect_float(half_min + "e-1075", 0.0);
  // Appending 1000 zeros multiplies by 10^1000 and the exponent takes it back, so the value is
  // still the exact tie. The next two cases add one nonzero digit, right away and after the zeros,
  // which a reader that cuts off long mantissas would lose.
  expect_float(half_min + std::string(1000, '0') + "e-2075", 0.0);
  expect_float(half_min + "1e-1076", min_subnormal);
  expect_float(half_min + std::string(1000, '0') + "1e-2076", min_subnormal);
  // The same value in positional form: 323 zeros and 752 digits fill the 1075 decimal places.
  expect_float("0." + std::string(323, '0') + half_min + std::string(900, '0') + "1",
               min_subnormal);
  expect_float("-0." + std::string(323, '0') + half_min, -0.0);

  // 3 * 2^-1075: halfway between the smallest subnormal (odd) and the next (even): up.
  const std::string three_halves_min = power_digits(5, 1075, 3);
  expect_float(three_halves_min + "e-1075", 2 * min_subnormal);

  // 1 + 2^-53, halfway between 1 and the next double: to even, 1.
  expect_float("1.00000000000000011102230246251565404236316680908203125", 1.0);
  expect_float("1.00000000000000011102230246251565404236316680908203124", 1.0);
  expect_float("1.000000000000000111022302462515654042363166809082031250000000000000000001",
               std::nextafter(1.0, 2.0));
  expect_float(
      "1.00000000000000011102230246251565404236316680908203125" + std::string(800, '0') + "1",
      std::nextafter(1.0, 2.0));
  // 9007199254740993 = 2^53 + 1 is halfway between 2^53 and 2^53 + 2: to even, 2^53.
  expect_float("9007199254740993", 9007199254740992.0);
  expect_float("9007199254740993.000000000000000000000000000001", 9007199254740994.0);
  // This is 2^53 + 3, halfway between 2^53 + 2 and 2^53 + 4. Doubles are 2 apart here and the
  // upper one has the even significand, so this tie goes up where the one above went down.
  expect_float("9007199254740995", 9007199254740996.0);

  // (2^54 - 1) * 2^970, halfway between the largest finite double and 2^1024: to even, infinity.
  const std::string half_past_max = power_digits(2, 970, (std::uint64_t{1} << 54) - 1);
  ASSERT_EQ(half_past_max.size(), 309u);
  expect_float(half_past_max, kInf);
  expect_float("-" + half_past_max + ".0", -kInf);
  std::string just_below = half_past_max;
  // Lowering the last digit below subtracts exactly one only if that digit needs no borrow.
  ASSERT_NE(just_below.back(), '0');
  --just_below.back();
  expect_float(just_below, DBL_MAX);
  // However many nines follow, the value stays below the halfway point and must not be rounded up
  // to it on the way.
  expect_float(just_below + "." + std::string(900, '9'), DBL_MAX);
}

TEST(ReadFloatText, ReadsMantissasOfHundredsOfDigits) {
  expect_float("1" + std::string(799, '0') + "e-799", 1.0);
  expect_float(std::string(800, '3') + "e-800", 1.0 / 3.0);
  expect_float("0." + std::string(800, '3'), 1.0 / 3.0);
  // 800 zeros and a 1 after the point are 10^-801, which e800 brings back to 0.1. Neither the
  // mantissa nor the exponent alone is within the range of a double.
  expect_float("0." + std::string(800, '0') + "1e800", 0.1);
  expect_float(std::string(800, '0') + "1" + std::string(800, '0') + "e-800", 1.0);
  expect_float("1" + std::string(799, '0'), kInf);
  expect_float("1_" + std::string(100, '0') + "e-100", 1.0);
  std::string underscored = "1";
  for (int i = 0; i < 500; ++i) underscored += "_0";
  expect_float(underscored + "e-500", 1.0);
  // A mantissa longer than any exponent could balance: the digit count does not overflow.
  expect_float("0." + std::string(100000, '0') + "1e100001", 1.0);
  // This is 1 - 10^-100000, which rounds to 1.
  expect_float(std::string(100000, '9') + "e-100000", 1.0);
}

// ---------------------------------------------------------------------------------------------
// Integer text

TEST(ReadIntegerText, ReadsDecimalIntegers) {
  expect_integer("4", 4);
  expect_integer(" 90 ", 90);
  expect_integer("-5", -5);
  expect_integer("+5", 5);
  expect_integer("007", 7);
  expect_integer("-007", -7);
  expect_integer("0", 0);
  expect_integer("-0", 0);
  expect_integer("1_000_000", 1000000);
  expect_integer("0_0", 0);
  expect_integer("\t\n\v\f\r 42 \r\f\v\n\t", 42);
}

TEST(ReadIntegerText, ReadsTheWholeInt64Range) {
  expect_integer("9223372036854775807", std::numeric_limits<std::int64_t>::max());
  // The negative bound is one larger in magnitude than the positive one, so a reader that builds a
  // positive int64 and then negates it would fail here.
  expect_integer("-9223372036854775808", std::numeric_limits<std::int64_t>::min());
  expect_integer("0009223372036854775807", std::numeric_limits<std::int64_t>::max());
  expect_integer("-9_223_372_036_854_775_808", std::numeric_limits<std::int64_t>::min());
  expect_integer_status("9223372036854775808", IntegerTextStatus::out_of_range);
  expect_integer_status("+9223372036854775808", IntegerTextStatus::out_of_range);
  expect_integer_status("-9223372036854775809", IntegerTextStatus::out_of_range);
  // This is 2^64, which wraps round to exactly 0 in an unsigned 64-bit accumulator and would then
  // pass for a valid zero.
  expect_integer_status("18446744073709551616", IntegerTextStatus::out_of_range);
  expect_integer_status("99999999999999999999", IntegerTextStatus::out_of_range);
  expect_integer_status(std::string(1000, '9'), IntegerTextStatus::out_of_range);
  expect_integer_status("-" + std::string(1000, '9'), IntegerTextStatus::out_of_range);
  // The range depends on the value, not on the digit count, so leading zeros never cause
  // out_of_range.
  expect_integer(std::string(1000, '0') + "12", 12);
  EXPECT_EQ(nt::read_integer_text("9223372036854775808").value, 0);
}

// A text that denotes a whole number in another notation, such as "4.0", "1e3" or "0x10", is
// malformed too: the reader neither truncates nor converts.
TEST(ReadIntegerText, RefusesWhatIsNotIntegerText) {
  for (const std::string_view text :
       {"",     " ",   " \t\n\v\f\r", "4.0",  "2.0", "1e3",       "1E3", "0x10",
        "0X10", "0o7", "0b1",         "60s",  "+",   "-",         "+-1", "--1",
        "1 2",  "1_",  "_1",          "1__0", "+_1", "inf",       "nan", "infinity",
        ".5",   "5.",  "1,000",       "٣",    "１",  "1\xc2\xa0", "- 1", "1\x1f"}) {
    expect_integer_status(text, IntegerTextStatus::malformed);
  }
  expect_integer_status("\x1c"s + "1", IntegerTextStatus::malformed);
  expect_integer_status("\0"s, IntegerTextStatus::malformed);
  expect_integer_status("1\0"s, IntegerTextStatus::malformed);
  expect_integer_status("\0"s + "1", IntegerTextStatus::malformed);
  EXPECT_EQ(nt::read_integer_text("4.0").value, 0);
}

// The reader cannot stop at the digit that overflows; it has to check the rest of the text before
// it may answer out_of_range.
TEST(ReadIntegerText, MalformedWinsOverOutOfRange) {
  expect_integer_status(std::string(1000, '9') + "x", IntegerTextStatus::malformed);
  expect_integer_status(std::string(1000, '9') + ".0", IntegerTextStatus::malformed);
  expect_integer_status(std::string(1000, '9') + "_", IntegerTextStatus::malformed);
  expect_integer_status(std::string(1000, '9') + "e1", IntegerTextStatus::malformed);
  expect_integer_status("99999999999999999999\0"s, IntegerTextStatus::malformed);
}

// ---------------------------------------------------------------------------------------------
// Differential test against Python's float() and int()

// The texts to compare, generated deterministically: random short texts over the grammar's
// alphabet, mutated well-formed numbers, the words, hard cases near the extremes and near halfway
// points, and integers near the int64 bounds.
std::vector<std::string> generate_texts() {
  // The fixed seed lets a rerun of the same build repeat a mismatch. Adding, removing or moving a
  // draw changes the texts generated after it.
  std::mt19937_64 rng(20240611);
  // Gives an index from 0 to n - 1; n must not be 0, since it is the divisor.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
  // Underscore and point appear twice, which doubles their chance of being drawn. The letters are
  // those of the accepted words, and x and the parentheses lead to hexadecimal and NaN payload
  // forms. The bytes \x1c, \x1f and NUL test what counts as white space.
  const std::string alphabet = "0123456789__..eE+- \t\n\r\v\f\x1c\x1f"s + '\0' + "infatyINFATYx()";
  const std::string spaces = " \t\n\r\v\f";
  std::vector<std::string> texts;

  const auto digits = [&](std::size_t count, unsigned underscore_percent) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      // An underscore is placed only after a digit and before another, so the result is well
      // formed unless count is 0, which gives an empty string.
      if (i > 0 && chance(underscore_percent)) out += '_';
      out += static_cast<char>('0' + pick(10));
    }
    return out;
  };
  const auto space = [&] {
    std::string out;
    while (chance(30)) out += spaces[pick(spaces.size())];
    return out;
  };
  const auto sign = [&] { return chance(30) ? std::string(1, "+-"[pick(2)]) : std::string(); };
  const auto mutate = [&](std::string text) {
    // Makes zero to two edits, so a text may come back unchanged.
    for (std::size_t n = pick(3); n > 0; --n) {
      // The position may be one past the last character, which is valid for an insertion; erasing
      // and replacing therefore check it first.
      const std::size_t at = text.empty() ? 0 : pick(text.size() + 1);
      switch (pick(4)) {
        case 0:
          text.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 2:
          if (at < text.size()) text[at] = alphabet[pick(alphabet.size())];
          break;
        default:
          text.insert(at, "_");
          break;
      }
    }
    return text;
  };

  // Random short texts over the alphabet.
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    // The length runs from 0 to 8, so the empty text occurs as well.
    for (std::size_t n = pick(9); n > 0; --n) text += alphabet[pick(alphabet.size())];
    texts.push_back(text);
  }

  // Well-formed decimal numbers and integers, as they are and mutated.
  for (int i = 0; i < 6000; ++i) {
    // The digit counts may be 0 on either side of the point, so texts such as "." or "e5" arise
    // even without mutation.
    std::string number = digits(pick(5), 15);
    if (chance(60)) number += "." + digits(pick(5), 15);
    if (chance(40)) number += std::string(1, "eE"[pick(2)]) + sign() + digits(1 + pick(3), 10);
    std::string text = space() + sign() + number + space();
    texts.push_back(chance(50) ? mutate(text) : text);
  }

  // The words, in random letter case, cut short, extended and mutated.
  for (int i = 0; i < 1000; ++i) {
    std::string word = std::vector<std::string>{"inf", "infinity", "nan"}[pick(3)];
    for (char& c : word) {
      if (chance(50)) c = static_cast<char>(c - 'a' + 'A');
    }
    // The new length is below the old one, so at least one letter goes, and possibly the whole
    // word.
    if (chance(15)) word.resize(pick(word.size()));
    if (chance(10)) word += "(1)";
    std::string text = space() + sign() + word + space();
    texts.push_back(chance(30) ? mutate(text) : text);
  }

  // Magnitudes near the largest finite double and across the subnormals, some with long mantissas.
  for (int i = 0; i < 2000; ++i) {
    const std::size_t count = chance(10) ? 100 + pick(900) : 1 + pick(25);
    // The exponents are 300 to 311 or -330 to -306, which straddle the overflow limit near
    // 1.8e308, the smallest normal double near 2.2e-308 and the smallest subnormal near 4.9e-324.
    const int lead =
        chance(50) ? 300 + static_cast<int>(pick(12)) : -330 + static_cast<int>(pick(25));
    std::string text = sign() + digits(1, 0) + "." + digits(count, chance(20) ? 5 : 0) + "e" +
                       std::to_string(lead);
    texts.push_back(chance(10) ? mutate(text) : text);
  }

  // Random doubles, written shortest-ish, and the exact halfway points next to them (a long
  // double holds the midpoint of two adjacent doubles exactly), moved by a digit either side.
  for (int i = 0; i < 2000; ++i) {
    double value;
    do {
      // Random bits spread the values evenly over the exponents instead of crowding them at large
      // magnitudes. The mask clears the sign bit, and the loop draws again on infinity, NaN and
      // zero.
      value = std::bit_cast<double>(rng() & 0x7fff'ffff'ffff'ffffULL);
    } while (!std::isfinite(value) || value == 0.0);
    char buffer[1200];
    std::snprintf(buffer, sizeof buffer, "%.*g", 15 + static_cast<int>(pick(3)), value);
    texts.push_back(buffer);
    // The midpoint of two adjacent doubles can need 54 significant bits, one more than a double
    // has. Where long double is no wider than double, these cases are left out.
    if constexpr (std::numeric_limits<long double>::digits >= 54) {
      const double next = std::nextafter(value, kInf);
      // The double after DBL_MAX is infinity, which has no midpoint with it; the rounded text of
      // the value has already been added.
      if (!std::isfinite(next)) continue;
      const long double midpoint = (static_cast<long double>(value) + next) / 2;
      // 801 significant digits are enough: a 54-bit integer times 2^-1075 has at most 768.
      std::snprintf(buffer, sizeof buffer, "%.800Le", midpoint);  // exact, then trailing zeros
      std::string exact = buffer;
      const std::size_t e = exact.find('e');
      std::string mantissa = exact.substr(0, e);
      const std::string exponent = exact.substr(e);
      // The point itself is never a zero, so the search always finds something; a mantissa of one
      // digit is left as "1.", which is still valid text.
      mantissa.erase(mantissa.find_last_not_of('0') + 1);
      texts.push_back(mantissa + exponent);
      texts.push_back(mantissa + "1" + exponent);
      // Like the text before it, this is above the tie and must round up, but here the deciding
      // digit may come after as many as 899 zeros.
      texts.push_back(mantissa + std::string(pick(900), '0') + "1" + exponent);
      std::string below = mantissa;
      // After a bare point there is no digit to lower. Otherwise 1.25 becomes 1.24 followed by
      // nines, a value just under the tie.
      if (below.back() != '.' && below.back() != '0') {
        --below.back();
        texts.push_back(below + std::string(pick(900), '9') + exponent);
      }
      // With 17 to 26 significant digits the midpoint is itself rounded, so the text falls very
      // close to the tie on one side or the other.
      std::snprintf(buffer, sizeof buffer, "%.*Le", 16 + static_cast<int>(pick(10)), midpoint);
      texts.push_back(buffer);
    }
  }

  // Integers near the int64 bounds, with leading zeros and underscores.
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    if (chance(50)) {
      // The prefix has 16 of the 19 digits. "80" and one more digit give endings 800 to 809, which
      // cross both limits, 807 for positive and 808 for negative numbers.
      text = (chance(50) ? "9223372036854775" : "-9223372036854775") +
             (chance(50) ? "80" + digits(1, 0) : digits(3, 0));
    } else {
      text = std::to_string(static_cast<std::int64_t>(rng()));
    }
    if (chance(20)) text.insert(text[0] == '-' ? 1 : 0, std::string(pick(4), '0'));
    if (chance(20)) {
      // The position runs from 2 to the last character, so there is a digit on both sides even
      // after a minus sign, and the text stays well formed.
      if (text.size() > 3) text.insert(2 + pick(text.size() - 2), "_");
    }
    if (chance(10)) text += digits(1 + pick(20), 0);
    texts.push_back(space() + text + space());
  }
  return texts;
}

// The Python side: one line per text, hex-encoded bytes in, "<float> <int>" out, where <float> is
// the double's bit pattern in hex or "error", and <int> is the value, "out_of_range" or "error".
constexpr const char* kPythonScript = R"PY(
import struct, sys
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)
LOW, HIGH = -(2 ** 63), 2 ** 63 - 1
with open(sys.argv[1], encoding="ascii") as texts, open(sys.argv[2], "w", encoding="ascii") as out:
    for line in texts:
        text = bytes.fromhex(line.strip()).decode("ascii")
        try:
            f = "%016x" % struct.unpack("<Q", struct.pack("<d", float(text)))[0]
        except ValueError:
            f = "error"
        try:
            n = int(text)
            i = str(n) if LOW <= n <= HIGH else "out_of_range"
        except ValueError:
            i = "error"
        out.write(f + " " + i + "\n")
)PY";

// Must match the script's output character for character, because the test compares whole lines.
// The float goes out as 16 hex digits of its bit pattern, so the sign of zero and the bits of a
// NaN are compared too.
std::string our_answer(std::string_view text) {
  std::string answer;
  if (const auto value = nt::read_float_text(text)) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(bits(*value)));
    answer = buffer;
  } else {
    answer = "error";
  }
  const nt::IntegerText integer = nt::read_integer_text(text);
  switch (integer.status) {
    case IntegerTextStatus::ok:
      return answer + " " + std::to_string(integer.value);
    case IntegerTextStatus::out_of_range:
      return answer + " out_of_range";
    case IntegerTextStatus::malformed:
      break;
  }
  return answer + " error";
}

// Runs the program with the arguments, without a shell; returns its exit status (-1: not run).
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call. The cast is needed because
  // posix_spawn takes an array of char*, though it does not modify the arguments.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so the first argument has to be a path to the program. It
  // returns an error number directly, and any nonzero value means that no child needs waiting for.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NumericTextDifferential, AgreesWithPythonFloatAndInt) {
#ifndef TARNWICK_PYTHON3_EXECUTABLE
  GTEST_SKIP() << "python3 was not found when the build was configured";
#else
  const std::vector<std::string> texts = generate_texts();
  // The generator's loops add at least 18500 texts, so this fails if a change cuts out a large
  // part of them and the comparison would prove less than it seems to.
  ASSERT_GT(texts.size(), 15000u);

  std::string directory_template =
      (std::filesystem::temp_directory_path() / "tarnwick-numeric-text-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so it needs the string's own writable buffer, and
  // the path is taken from the string only afterwards.
  ASSERT_NE(mkdtemp(directory_template.data()), nullptr);
  const std::filesystem::path directory = directory_template;
  // A destructor does the removal because each fatal assertion below returns early. It uses the
  // overload with an error code, since an exception leaving a destructor would end the process.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{directory};

  const auto script = directory / "oracle.py";
  const auto input = directory / "texts.hex";
  const auto output = directory / "answers.txt";
  // The temporary stream is closed at the end of this statement, so the script is written out
  // before Python is started.
  std::ofstream(script) << kPythonScript;
  {
    std::ofstream out(input);
    for (const std::string& text : texts) {
      // The texts may contain line breaks and NUL bytes; as hex, each one stays on a single line,
      // and the empty text becomes an empty line.
      for (const char c : text) {
        char buffer[3];
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(c));
        out << buffer;
      }
      out << '\n';
    }
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(run({TARNWICK_PYTHON3_EXECUTABLE, script.string(), input.string(), output.string()}), 0)
      << "running " << TARNWICK_PYTHON3_EXECUTABLE;

  std::ifstream answers(output);
  std::size_t compared = 0;
  std::size_t mismatches = 0;
  std::string python;
  for (const std::string& text : texts) {
    // Answers are matched to texts by position alone, so a missing line stops the test instead of
    // comparing against a stale answer.
    ASSERT_TRUE(std::getline(answers, python)) << "Python gave " << compared << " answers";
    const std::string ours = our_answer(text);
    // Every mismatch is counted, but only the first 25 are printed; the check after the loop
    // reports the total.
    if (ours != python && ++mismatches <= 25) {
      ADD_FAILURE() << escaped(text) << ": ours " << ours << ", Python " << python;
    }
    ++compared;
  }
  EXPECT_EQ(mismatches, 0u) << "of " << compared << " texts";
#endif
}

}  // namespace
