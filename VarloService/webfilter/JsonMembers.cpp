#include "VarloService/webfilter/JsonMembers.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace webfilter {

namespace {

// What a byte outside a string may begin.
enum eByteClass : uint8_t {
  kWordByte,
  kSpaceByte,       // a control byte, space or DEL
  kSpaceLead,       // the first byte of a Unicode space in UTF-8, or of other text
  kCommentLead,     // '#', or '/' of "/*" and "//"
  kStructuralByte,  // brackets and separators
  kQuoteByte,
};

constexpr std::array<eByteClass, 256> kByteClasses = [] {
  std::array<eByteClass, 256> classes{};
  for (int byte = 0; byte <= 0x20; ++byte) classes[byte] = kSpaceByte;
  classes[0x7F] = kSpaceByte;
  for (const unsigned char lead : {0xC2, 0xE1, 0xE2, 0xE3, 0xEF}) classes[lead] = kSpaceLead;
  classes['#'] = classes['/'] = kCommentLead;
  for (const unsigned char c : {'{', '}', '[', ']', ',', ';', '&', ':', '='}) {
    classes[c] = kStructuralByte;
  }
  classes['"'] = classes['\''] = kQuoteByte;
  return classes;
}();

eByteClass ClassOf(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

// The length of the white space at `pos`: a control byte, DEL, or a Unicode space or byte-order
// mark in UTF-8; 0 when there is none.
size_t SpaceLength(const char* pos, const char* end) {
  switch (ClassOf(*pos)) {
    case kSpaceByte:
      return 1;
    case kSpaceLead:
      break;
    default:
      return 0;
  }
  const size_t left = end - pos;
  const auto second = left >= 2 ? static_cast<unsigned char>(pos[1]) : 0;
  const auto third = left >= 3 ? static_cast<unsigned char>(pos[2]) : 0;
  switch (static_cast<unsigned char>(*pos)) {
    case 0xC2:  // U+0085, U+00A0
      return second == 0x85 || second == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return second == 0x9A && third == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
      return (second == 0x80 && ((third >= 0x80 && third <= 0x8A) || third == 0xA8 ||
                                 third == 0xA9 || third == 0xAF)) ||
                     (second == 0x81 && third == 0x9F)
                 ? 3
                 : 0;
    case 0xE3:  // U+3000
      return second == 0x80 && third == 0x80 ? 3 : 0;
    default:  // U+FEFF
      return second == 0xBB && third == 0xBF ? 3 : 0;
  }
}

// The length of the comment at `pos`, up to its end or the end of the text; 0 when there is none.
size_t CommentLength(const char* pos, const char* end) {
  if (ClassOf(*pos) != kCommentLead) return 0;
  const std::string_view rest(pos, end - pos);
  size_t length;
  if (rest.substr(0, 2) == "/*") {
    const size_t close = rest.find("*/", 2);
    length = close == std::string_view::npos ? rest.size() : close + 2;
  } else if (rest[0] == '#' || rest.substr(0, 2) == "//") {
    length = std::min(rest.find_first_of("\r\n"), rest.size());
  } else {
    return 0;
  }
  return length;
}

size_t GapLength(const char* pos, const char* end) {
  switch (ClassOf(*pos)) {
    case kSpaceByte:
      return 1;
    case kSpaceLead:
      return SpaceLength(pos, end);
    case kCommentLead:
      return CommentLength(pos, end);
    default:
      return 0;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number that `count` hex digits at `pos` write; -1 when they are not all there.
int32_t ReadHex(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return -1;
  int32_t value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// UTF-8 of a code point; a lone surrogate is encoded as it stands.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A name with its escapes decoded: those of JSON, "\xHH", "\0", "\v", a backslash before a line
// end (which drops both), and any other escaped byte standing for itself. Escapes are rare in
// names, so only they cost a decoding.
std::string_view DecodeName(std::string_view raw, std::string& decoded) {
  if (raw.find('\\') == std::string_view::npos) return raw;
  decoded.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      decoded += raw[i];
      continue;
    }
    if (++i == raw.size()) break;
    switch (const char escaped = raw[i]) {
      case 'b':
        decoded += '\b';
        break;
      case 'f':
        decoded += '\f';
        break;
      case 'n':
        decoded += '\n';
        break;
      case 'r':
        decoded += '\r';
        break;
      case 't':
        decoded += '\t';
        break;
      case 'v':
        decoded += '\v';
        break;
      case '0':
        decoded += '\0';
        break;
      case '\r':
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        break;
      case '\n':
        break;
      case 'x':
      case 'u': {
        const size_t digits = escaped == 'x' ? 2 : 4;
        int32_t code = ReadHex(raw, i + 1, digits);
        if (code < 0) {
          decoded += escaped;
          break;
        }
        i += digits;
        // A surrogate pair is one character.
        if (code >= 0xD800 && code <= 0xDBFF && raw.substr(i + 1, 2) == "\\u") {
          const int32_t low = ReadHex(raw, i + 3, 4);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        AppendUtf8(decoded, static_cast<uint32_t>(code));
        break;
      }
      default:
        decoded += escaped;
    }
  }
  return decoded;
}

}  // namespace

bool cJsonMembers::Next(JsonMember& member) {
  while (m_Pos < m_End) {
    if (const size_t gap = GapLength(m_Pos, m_End)) {
      m_Pos += gap;
      continue;
    }
    const char c = *m_Pos;
    if (ClassOf(c) == kStructuralByte) {
      ++m_Pos;
      if (c == '{' || c == '[') {
        ++m_Depth;
      } else if ((c == '}' || c == ']') && m_Depth > 0) {
        --m_Depth;
      } else if (c == ':' || c == '=') {
        if (c == '=' && m_Pos < m_End && *m_Pos == '>') ++m_Pos;
        if (m_Expect == kSeparator) {
          m_Expect = kValue;
          continue;
        }
      }
      m_Expect = kName;
      continue;
    }

    char* const start = m_Pos;
    const char quote = ClassOf(c) == kQuoteByte ? c : 0;
    const std::string_view text = quote ? SkipString() : SkipWord();
    if (m_Expect != kValue) {
      m_Name = text;
      m_NameQuote = quote;
      m_NameDepth = m_Depth;
      m_Expect = kSeparator;
      continue;
    }
    m_Expect = kName;
    // The words of a bare run are read on as names too, so a member that follows with no
    // separator between is still found.
    char* const value = quote ? start + 1 : start;
    const size_t valueLength = quote ? text.size() : BareValueEnd(start) - start;
    if (valueLength == 0) continue;
    member.name = DecodeName(m_Name, m_DecodedName);
    member.value = value;
    member.valueLength = valueLength;
    member.topLevelString = m_NameQuote == '"' && quote == '"' && m_NameDepth == 1;
    return true;
  }
  return false;
}

std::string_view cJsonMembers::SkipString() {
  const char quote = *m_Pos;
  char* const start = ++m_Pos;
  while (m_Pos < m_End) {
    if (*m_Pos == '\\') {
      m_Pos += m_End - m_Pos >= 2 ? 2 : 1;
    } else if (*m_Pos == quote) {
      return std::string_view(start, m_Pos++ - start);
    } else {
      ++m_Pos;
    }
  }
  return std::string_view(start, m_End - start);
}

std::string_view cJsonMembers::SkipWord() {
  char* const start = m_Pos;
  for (++m_Pos; m_Pos < m_End; ++m_Pos) {
    const eByteClass byteClass = ClassOf(*m_Pos);
    if (byteClass == kStructuralByte || byteClass == kQuoteByte) break;
    if (byteClass != kWordByte && GapLength(m_Pos, m_End) > 0) break;
  }
  return std::string_view(start, m_Pos - start);
}

char* cJsonMembers::BareValueEnd(char* start) {
  if (start < m_RunEnd) return m_RunEnd;
  char* pos = start;
  m_RunEnd = start;
  while (pos < m_End) {
    const char c = *pos;
    switch (ClassOf(c)) {
      case kWordByte:
        m_RunEnd = ++pos;
        continue;
      case kStructuralByte:
        if (c != ':' && c != '=') return m_RunEnd;
        m_RunEnd = ++pos;
        continue;
      case kQuoteByte:
        return m_RunEnd;
      default:
        if (c == '\n' || c == '\r' || CommentLength(pos, m_End) > 0) return m_RunEnd;
        if (const size_t space = SpaceLength(pos, m_End)) {
          pos += space;
        } else {
          m_RunEnd = ++pos;
        }
    }
  }
  return m_RunEnd;
}

}  // namespace webfilter
