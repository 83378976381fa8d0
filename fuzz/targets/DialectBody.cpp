#include "fuzz/targets/DialectBody.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

using namespace std::string_view_literals;

namespace {

constexpr size_t kMaxMembers = 48;
constexpr size_t kMaxDepth = 3;

constexpr std::string_view kOpenings[] = {"{", "{", "{", "[{"};

// White space and comments as one reader or another takes them.
constexpr std::string_view kGaps[] = {
    "",
    "",
    " ",
    "\t",
    "\r\n",
    "\n",
    "\f",
    "\v",
    "\0"sv,
    "\x01",
    "\x7f",
    "/*x*/",
    "/* a, b: 'c' */",
    "// x\n",
    "# x\n",
    "\xEF\xBB\xBF",
    "\xC2\xA0",
    "\xE2\x80\xA8",
    "\xE3\x80\x80",
};

constexpr std::string_view kSeparators[] = {":", ":", ":", "=", "=>"};

// The listed names of the targets in the forms readers take; the first character tells
// whether the name is a double-quoted string.
constexpr std::string_view kListedNames[] = {
    R"("card")",       R"('card')",      "card",
    R"("c\u0061rd")",  R"("\u0063ard")", R"("card\u0000")",
    R"("ca\u0000rd")", R"('c\x61rd')",   R"(c\u0061rd)",
    "\"card\0\""sv,    R"("password")",  "k",
    R"("k")",          R"('token')",
};

// Names that are not listed, some of them close to listed ones.
constexpr std::string_view kOtherNames[] = {R"("q")",     R"('user')", "note",
                                            R"("cards")", R"("CARD")", R"("car")"};

constexpr std::string_view kQuotedCards[] = {
    "4111111111111111", "4111 1111 1111 1111", R"(4111\u00311111)", "4111\n1111",
    "41\00011"sv,  // a NUL inside
    R"(41\"11)",
};

constexpr std::string_view kBareCards[] = {"4111111111111111", "4111 1111 1111 1111", "+4111",
                                           "0x4111"};

// What an attack sends, which must reach the server as it was sent.
constexpr std::string_view kOtherValues[] = {
    R"("' OR 1=1 --")",
    R"('<script>alert(1)</script>')",
    "123",
    "true",
    "null",
    R"("http://x/?a=1#f")",
    R"([1, "x"])",
    R"("a\"b")",
    R"("")",
    R"("/* x")",
};

constexpr std::string_view kDamage[] = {"]", "}",      "]]",       "[",          "{",
                                        "@", "123abc", "\xff\xfe", "true false", ","};

// The empty one last: a member that ends in a word needs a delimiter, or the next one would run
// into it (and a bare value runs up to the next delimiter).
constexpr std::string_view kDelimiters[] = {",", ", ", ";", "\n", ",\n", "&", ",,", ""};
constexpr size_t kWordDelimiters = std::size(kDelimiters) - 1;

// Bytes of filler text: no letters, so it never spells a name, and nothing that opens a string
// or a comment.
constexpr std::string_view kFiller = "0123456789 !()*+-.<>?@^_|~:=";

}  // namespace

cDialectBody::cDialectBody(std::string_view choices) : m_Choices(choices) {
  static constexpr std::string_view kPrefixes[] = {
      "", "", "\xEF\xBB\xBF", " \n", "\0"sv, "{\"a\":1}\n", "x="};
  m_Text.append(PickFrom(kPrefixes));
  const std::string_view opening = PickFrom(kOpenings);
  m_Text.append(opening);
  Members(opening.size());
  // Choices that are not there read as 0: the body is closed and not cut.
  if (Pick(4) != 3) m_Text.append(opening.size() == 1 ? "}" : "}]");
  if (Pick(3) == 2) {
    const size_t at = (Pick(256) * 256 + Pick(256)) % (m_Text.size() + 1);
    m_Text.resize(at);
    for (Card& card : m_Cards) {
      for (size_t* bound : {&card.begin, &card.end, &card.regionBegin, &card.regionEnd}) {
        *bound = std::min(*bound, at);
      }
    }
  }
}

std::vector<cDialectBody::eByte> cDialectBody::Expected(bool validJson) const {
  std::vector<eByte> expected(m_Text.size(), kKept);
  for (const Card& card : m_Cards) {
    if (validJson && !card.topLevelString) continue;
    if (!validJson) {
      std::fill(expected.begin() + card.regionBegin, expected.begin() + card.regionEnd, kEither);
    }
    // A card's digits must go; its spaces and escapes may stay (a bare value cut after a space).
    for (size_t at = card.begin; at < card.end; ++at) {
      expected[at] = m_Text[at] >= '0' && m_Text[at] <= '9' ? kMasked : kEither;
    }
  }
  return expected;
}

size_t cDialectBody::Pick(size_t count) {
  return m_Next < m_Choices.size() ? static_cast<uint8_t>(m_Choices[m_Next++]) % count : 0;
}

void cDialectBody::Members(size_t depth) {
  for (size_t count = 1 + Pick(8); count > 0 && m_Members < kMaxMembers; --count) {
    ++m_Members;
    m_Text.append(PickFrom(kGaps));
    const bool listed = Member(depth);
    const bool closed = std::string_view("\"'[]{}").find(m_Text.back()) != std::string_view::npos;
    m_Text.append(PickFrom(kGaps));
    if (listed) m_Cards.back().regionEnd = m_Text.size();
    m_Text.append(kDelimiters[Pick(closed ? std::size(kDelimiters) : kWordDelimiters)]);
  }
}

bool cDialectBody::Member(size_t depth) {
  switch (Pick(8)) {
    case 0:
    case 1:
    case 2:
      ListedMember(depth);
      return true;
    case 3:
    case 4:
      m_Text.append(PickFrom(kOtherNames)).append(PickFrom(kGaps)).append(PickFrom(kSeparators));
      m_Text.append(PickFrom(kGaps)).append(PickFrom(kOtherValues));
      break;
    case 5:
      if (depth >= kMaxDepth) return false;
      m_Text.append(PickFrom(kOtherNames)).append(":");
      if (Pick(2) == 0) {
        m_Text.append("{");
        Members(depth + 1);
        m_Text.append("}");
      } else {
        m_Text.append("[{");
        Members(depth + 2);
        m_Text.append("}]");
      }
      break;
    case 6:
      m_Text.append(PickFrom(kDamage));
      break;
    default:
      m_Text.append("\"q\":\"");
      for (size_t length = Pick(16); length > 0; --length) m_Text += kFiller[Pick(kFiller.size())];
      m_Text.append("\"");
  }
  return false;
}

void cDialectBody::ListedMember(size_t depth) {
  const std::string_view name = PickFrom(kListedNames);
  m_Text.append(name).append(PickFrom(kGaps)).append(PickFrom(kSeparators));
  const size_t region = m_Text.size();
  m_Text.append(PickFrom(kGaps));
  if (Pick(3) == 0) {
    const size_t begin = m_Text.size();
    m_Text.append(PickFrom(kBareCards));
    m_Cards.push_back({begin, m_Text.size(), false, region, m_Text.size()});
    return;
  }
  const char quote = Pick(2) == 0 ? '"' : '\'';
  m_Text += quote;
  const size_t begin = m_Text.size();
  m_Text.append(PickFrom(kQuotedCards));
  m_Cards.push_back(
      {begin, m_Text.size(), name[0] == '"' && quote == '"' && depth == 1, region, m_Text.size()});
  m_Text += quote;
}
