#pragma once
// The "name: value" members of a body declared JSON, read as the most lenient of the readers that
// servers use would read it, so that masking finds a value wherever any of them would give it a
// name, whatever dialect or damage the body has. On valid JSON it reads exactly what the parser
// reads. The rules, each taken by some common reader:
// - White space is every control byte (NUL, form feed and vertical tab among them), DEL, and the
//   Unicode spaces and byte-order mark; comments ("/* */", "//" and "#" to the line end) count
//   as white space.
// - Strings stand in double or single quotes; a backslash escapes the byte after it; a string
//   with no closing quote runs to the end of the text.
// - A name is a string or a bare word, its escapes decoded as the most lenient reader decodes
//   them; ':', '=' or "=>" separates it from its value; ',', ';' and '&' (a form sent as JSON)
//   separate members.
// - A value that is neither a string nor an object or array is a bare run up to the next member
//   separator, bracket, line end, quote or comment, spaces inside it included.
// - Brackets of either kind nest; a closing one with nothing open is passed over. Members are
//   reported at every depth.
#include <cstddef>
#include <string>
#include <string_view>

namespace webfilter {

struct JsonMember {
  // The decoded name; valid until the next member is read.
  std::string_view name;
  // The value's bytes in the text: those between a string's quotes, or a bare run; never empty.
  char* value = nullptr;
  size_t valueLength = 0;
  // A member of the top-level object whose name and value are double-quoted strings: on valid
  // JSON, exactly the top-level string members that the parser gives.
  bool topLevelString = false;
};

class cJsonMembers {
 public:
  cJsonMembers(char* text, size_t length) : m_Pos(text), m_End(text + length) {}

  // Moves to the next member with a value of at least one byte.
  bool Next(JsonMember& member);

 private:
  enum eExpect { kName, kSeparator, kValue };

  std::string_view SkipString();
  std::string_view SkipWord();
  char* BareValueEnd(char* start);

  char* m_Pos;
  char* const m_End;
  size_t m_Depth = 0;
  eExpect m_Expect = kName;
  // The string or word that names the value after a separator, as it stands in the text.
  std::string_view m_Name;
  char m_NameQuote = 0;
  size_t m_NameDepth = 0;
  // The end of the last bare run, which every value starting inside it shares.
  char* m_RunEnd = nullptr;
  std::string m_DecodedName;
};

}  // namespace webfilter
