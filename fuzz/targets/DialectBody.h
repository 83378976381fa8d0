#pragma once
// A body declared JSON, built from fuzz input as a sequence of choices: members in the dialects
// that lenient readers take (comments, single quotes, bare names and values, '=' and "=>", odd
// white space, escapes in names), some named as the masking list of the targets names them and
// holding a card number, others holding what an attack sends, with damage between them (stray
// brackets, missing or doubled commas, junk) and perhaps cut short. It knows where each card
// lies, so a target can tell what masking must hide from what it must leave as sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class cDialectBody {
 public:
  explicit cDialectBody(std::string_view choices);

  const std::string& Text() const { return m_Text; }

  enum eByte : uint8_t { kKept, kMasked, kEither };
  // What masking must make of each byte. Valid JSON changes only in the cards that are
  // top-level string members (what the parser's reading gives). In any other body the digits of
  // every card are masked, whatever its depth or form, and besides only bytes between a card's
  // separator and its delimiter may be (a cut comment there looks like a bare value).
  std::vector<eByte> Expected(bool validJson) const;

 private:
  struct Card {
    size_t begin;
    size_t end;
    bool topLevelString;
    // From the separator to the delimiter.
    size_t regionBegin;
    size_t regionEnd;
  };

  size_t Pick(size_t count);
  template <size_t N>
  std::string_view PickFrom(const std::string_view (&options)[N]) {
    return options[Pick(N)];
  }
  void Members(size_t depth);
  // Whether it made a listed member.
  bool Member(size_t depth);
  void ListedMember(size_t depth);

  std::string_view m_Choices;
  size_t m_Next = 0;
  size_t m_Members = 0;
  std::string m_Text;
  std::vector<Card> m_Cards;
};
