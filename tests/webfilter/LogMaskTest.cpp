/*
 * Tests cLogMask, which overwrites the values of listed names with one '*' per byte in a record's
 * "Request" query and its "Post-body", read as form, multipart or JSON by the record's content
 * type. Each test configures a fresh mask from a JSON list of names, builds a record with
 * BodyRecord or Json, calls Mask and compares the members that result; Mask's return is the number
 * of values it masked. Helpers write the card number into templates (WithCard), check that no four
 * card digits survive (CardInClear), and compare against the parser's own reading
 * (MaskedAsParsed). Valid JSON may change only in the top-level string members the parser yields,
 * while any other body must lose every listed value and keep every other byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "VarloService/webfilter/LogMask.h"
#include "fuzz/targets/RawRequest.h"
#include "tests/webfilter/Json.h"

namespace {

// Binary mode keeps every byte as stored, NULs and CRs included, which the fixtures need; a file
// that cannot be opened reads as an empty string.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A null list hands Conf a null pointer; the last case of
// MaskCountsAndLeavesUnlistedOrUnsupportedPartsAlone uses this to show that a mask given no list
// masks nothing.
void Configure(cLogMask& mask, const char* list) { mask.Conf(list ? ParseJson(list) : nullptr); }

// json_stringn keeps each length, so NULs inside the content type or the body reach Mask, which
// the NUL tests rely on; json_object_set_new takes over the new strings' references.
JsonPtr BodyRecord(const std::string& contentType, const std::string& body) {
  JsonPtr record(json_object());
  json_object_set_new(record.get(), "Req-Content-Type",
                      json_stringn(contentType.data(), contentType.size()));
  json_object_set_new(record.get(), "Post-body", json_stringn(body.data(), body.size()));
  return record;
}

// Masks a JSON body with the names of every other top-level member (and "card") listed, and
// checks the result against the parser's reading of the body.
void ExpectMaskedAsParsed(const std::string& body, const std::string& what) {
  // Flags 0 accept only an object or array at top level; a body that fails to parse, or parses to
  // an array, returns here unchecked.
  const JsonPtr parsed(json_loadb(body.data(), body.size(), 0, nullptr));
  if (!json_is_object(parsed.get())) return;
  std::set<std::string> listed = {"card"};
  size_t index = 0;
  const char* key;
  json_t* value;
  json_object_foreach(parsed.get(), key, value) {
    // Every other member is listed (indexes 0, 2, 4 and so on), so listed and unlisted members sit
    // side by side: with members a, b, c the list is card, a and c.
    if (index++ % 2 == 0) listed.insert(key);
  }
  JsonPtr list(json_array());
  for (const std::string& name : listed) json_array_append_new(list.get(), json_string(name.c_str()));
  cLogMask mask;
  // The extra reference is the one Conf receives, so list stays usable for the MaskedAsParsed
  // check below.
  mask.Conf(json_incref(list.get()));
  const JsonPtr record = BodyRecord("application/json", body);
  mask.Mask(record.get());
  const std::string masked = StringMember(record.get(), "Post-body");
  EXPECT_TRUE(MaskedAsParsed(body, masked, list.get())) << what << "\n" << masked;
}

// Sixteen digits; CardInClear looks for the runs "4111" and "1111" in it.
constexpr std::string_view kCard = "4111111111111111";

// The text with "<card>" written as a card number and "<mask>" as its masked form.
std::string WithCard(std::string text) {
  for (const auto& [mark, value] :
       {std::pair<std::string_view, std::string>{"<card>", std::string(kCard)},
        {"<mask>", std::string(kCard.size(), '*')}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// Whether four digits of the card stand together, NULs between them aside (a body in UTF-16).
bool CardInClear(std::string text) {
  // Dropping NULs joins a UTF-16 card, "4\01\01\01\0" becoming "4111"; checking "1111" as well
  // catches a mask that leaves any one group of the card, as in "4111 1111" with only the first
  // group masked.
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text.find("4111") != std::string::npos || text.find("1111") != std::string::npos;
}

// JSON as the parser takes it, integers beyond 64 bits included.
bool IsValidJson(const std::string& body) {
  // JSON_DECODE_INT_AS_REAL reads an integer too large for json_int_t as a real instead of
  // failing; without JSON_DECODE_ANY a bare scalar such as "card=1" still fails.
  return JsonPtr(json_loadb(body.data(), body.size(), JSON_DECODE_INT_AS_REAL, nullptr)) != nullptr;
}

// A JSON body as masking the name "card" leaves it.
std::string MaskedCards(const std::string& body) {
  cLogMask mask;
  Configure(mask, R"(["card"])");
  // The JSON content type is fixed, so even a body shaped like a form is read as JSON.
  const JsonPtr record = BodyRecord("application/json", body);
  mask.Mask(record.get());
  return StringMember(record.get(), "Post-body");
}

// ASCII text in UTF-16, low or high byte first.
std::string Utf16(const std::string& ascii, bool highFirst) {
  std::string wide;
  // Marks are expanded before widening, so the card's digits are widened too: "{" becomes "{\0"
  // low byte first or "\0{" high byte first.
  for (const char c : WithCard(ascii)) {
    wide += highFirst ? '\0' : c;
    wide += highFirst ? c : '\0';
  }
  return wide;
}

}  // namespace

// Each fixture is a request as the module records it; its ".masked" file is what masking must
// make of it, and a fixture without one must come out unchanged.
TEST(LogMask, FixturesComeOutExactlyAsRecorded) {
  cLogMask mask;
  // One mask serves every fixture, so the outputs match only if masking one record leaves nothing
  // behind that alters the next.
  Configure(mask, kFuzzMaskList);
  int fixtures = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(VARLO_WEBFILTER_FIXTURES "/masking")) {
    // Only ".req" files are inputs; their ".masked" companions in the same folder are read below
    // as expectations.
    if (entry.path().extension() != ".req") continue;
    ++fixtures;
    const std::string input = ReadBytes(entry.path());
    std::filesystem::path expectedPath = entry.path();
    expectedPath.replace_extension(".masked");
    // Without a ".masked" file the expected text is the input itself, byte for byte.
    const std::string expected =
        std::filesystem::exists(expectedPath) ? ReadBytes(expectedPath) : input;

    const RawRequest request = SplitRawRequest(input);
    const JsonPtr record(RawRequestRecord(request));
    mask.Mask(record.get());
    // The compared text is the masked Request, a newline, the content type as split from the
    // input, a newline and the masked Post-body, so each ".masked" file is laid out that way.
    std::string output(RecordText(record.get(), "Request"));
    output.append("\n").append(request.contentType).append("\n");
    output.append(RecordText(record.get(), "Post-body"));
    EXPECT_EQ(output, expected) << entry.path();
  }
  // A floor of eight keeps an empty or wrongly named folder from passing with nothing checked.
  EXPECT_GE(fixtures, 8);
}

TEST(LogMask, MaskCountsAndLeavesUnlistedOrUnsupportedPartsAlone) {
  // Each case gives the name list, the record as JSON, the expected count and the Request and
  // Post-body expected afterwards, with an empty string where the record lacks the member; note
  // the query needs the space before the version, Content-Type is read only when Req-Content-Type
  // is absent (a null one stops it), only top-level JSON members count, and the media type is
  // compared with case.
  const struct {
    const char* list;
    std::string record;
    int count;
    std::string request, body;
  } cases[] = {
      {R"(["card"])", R"({"Request": "GET /pay?user=bob&Card=4111 HTTP/1.1"})", 1,
       "GET /pay?user=bob&Card=**** HTTP/1.1", ""},
      {R"(["a"])", R"({"Request": "GET /?a=1 HTTP/1.1"})", 1, "GET /?a=* HTTP/1.1", ""},
      {R"(["a"])", R"({"Request": "GET /?a= HTTP/1.1"})", 0, "GET /?a= HTTP/1.1", ""},
      {R"(["a"])", R"({"Request": "GET /?a=1"})", 0, "GET /?a=1", ""},
      // Only the query between '?' and the next ' ' is looked at.
      {R"(["card"])", R"({"Request": "GET /a?x=1 HTTP/1.1&card=77"})", 0,
       "GET /a?x=1 HTTP/1.1&card=77", ""},
      {R"(["card", "x"])", R"({"Request": "GET /a?card= HTTP/1.1", "Post-body": "=x&card=",
                               "Req-Content-Type": "application/x-www-form-urlencoded"})",
       0, "GET /a?card= HTTP/1.1", "=x&card="},
      {R"(["phone"])", R"({"Post-body": "name=bob;phone=99",
          "Req-Content-Type": "application/x-www-form-urlencoded; charset=UTF-8"})",
       1, "", "name=bob;phone=**"},
      {R"(["k"])", R"({"Post-body": "k=1", "Content-Type": "application/x-www-form-urlencoded"})",
       1, "", "k=*"},
      {R"(["k"])", R"({"Post-body": "k=1", "Req-Content-Type": null,
                       "Content-Type": "application/x-www-form-urlencoded"})",
       0, "", "k=1"},
      {R"(["k"])",
       R"({"Post-body": "k=", "Req-Content-Type": "application/x-www-form-urlencoded"})", 0, "",
       "k="},
      {R"(["card", "k"])", R"({"Request": "POST /p?k=2 HTTP/1.1",
          "Post-body": "{\"card\":\"abc\",\"n\":{\"card\":\"x\"},\"k\":5}",
          "Req-Content-Type": "application/json"})",
       2, "POST /p?k=* HTTP/1.1", R"({"card":"***","n":{"card":"x"},"k":5})"},
      {R"(["card"])",
       R"({"Post-body": "{\"c\\u0061rd\":\"12\"}", "Req-Content-Type": "application/json"})", 1, "",
       R"({"c\u0061rd":"**"})"},
      {R"(["card"])",
       R"({"Post-body": "{\"card\":\"12\",", "Req-Content-Type": "application/json"})", 1, "",
       R"({"card":"**",)"},
      {R"(["card"])",
       R"({"Post-body": "[{\"card\":\"12\"}]", "Req-Content-Type": "application/json"})", 0, "",
       R"([{"card":"12"}])"},
      {R"(["card"])", R"({"Post-body": "card=12", "Req-Content-Type": "text/plain"})", 0, "",
       "card=12"},
      {R"(["card"])",
       R"({"Post-body": "card=12", "Req-Content-Type": "Application/x-www-form-urlencoded"})", 0,
       "", "card=12"},
      // A non-string entry is passed over; the later ones still count.
      {R"([5, null, "CARD"])", R"({"Post-body": "card=12",
          "Req-Content-Type": "application/x-www-form-urlencoded"})",
       1, "", "card=**"},
      {R"([])", R"({"Request": "GET /?card=1 HTTP/1.1"})", 0, "GET /?card=1 HTTP/1.1", ""},
      {nullptr, R"({"Request": "GET /?card=1 HTTP/1.1"})", 0, "GET /?card=1 HTTP/1.1", ""},
  };
  for (const auto& c : cases) {
    cLogMask mask;
    Configure(mask, c.list);
    const JsonPtr record = Json(c.record);
    // The count is values masked, not names: the JSON case with Request "POST /p?k=2" and body
    // member "card" gives 2, one in the query and one in the body.
    EXPECT_EQ(mask.Mask(record.get()), c.count) << c.record;
    EXPECT_EQ(StringMember(record.get(), "Request"), c.request) << c.record;
    EXPECT_EQ(StringMember(record.get(), "Post-body"), c.body) << c.record;
  }
}

TEST(LogMask, MultipartBoundaryIsReadFromTheContentType) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"phone\"\r\n\r\n0123456789\r\n--XyZ--\r\n";
  const std::string masked =
      "--XyZ\r\nContent-Disposition: form-data; name=\"phone\"\r\n\r\n**********\r\n--XyZ--\r\n";
  // The boundary may be quoted, have a space before it, or end at ';'; a different boundary such
  // as XyZW, or none at all, leaves the body alone and the count at zero.
  const struct {
    const char* contentType;
    bool masks;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", true},
      {"multipart/form-data; boundary= XyZ; charset=UTF-8", true},
      {"multipart/form-data; boundary=\"XyZ\"", true},
      {"multipart/form-data; boundary=XyZW", false},
      {"multipart/form-data; boundary=", false},
      {"multipart/form-data;boundary", false},
      {"multipart/form-data", false},
  };
  for (const auto& c : cases) {
    cLogMask mask;
    Configure(mask, R"(["phone"])");
    const JsonPtr record = BodyRecord(c.contentType, body);
    // The ten-digit value becomes ten asterisks, and the delimiter lines and part headers stay as
    // they were.
    EXPECT_EQ(mask.Mask(record.get()), c.masks ? 1 : 0) << c.contentType;
    EXPECT_EQ(StringMember(record.get(), "Post-body"), c.masks ? masked : body) << c.contentType;
  }
}

TEST(LogMask, MultipartPartsNeedAFormDataNameThatIsListed) {
  // Header names match without regard to case and the name may be quoted or bare; only the name
  // parameter counts, not filename, the disposition must be form-data, and an unclosed quote or an
  // empty name masks nothing.
  const struct {
    std::string headers;
    bool masks;
  } cases[] = {
      {"Content-Disposition: form-data; name=\"card\"", true},
      {"CONTENT-DISPOSITION: form-data; name=card; x=y", true},
      {"Content-Type: text/plain\r\nContent-Disposition: form-data;name=\"card\"", true},
      {"Content-Disposition: form-data; filename=\"card\"; name=\"file\"", false},
      {"Content-Disposition: form-data; filename=\"x\"; name=\"card\"", true},
      {"Content-Disposition: attachment; name=\"card\"", false},
      {"Content-Disposition: form-data; name=\"card", false},
      {"Content-Disposition: form-data; name=\"\"", false},
      {"Content-Disposition: form-data", false},
      {"X-Disposition: form-data; name=\"card\"", false},
  };
  for (const auto& c : cases) {
    cLogMask mask;
    Configure(mask, R"(["card"])");
    // One part with boundary b: its headers, a blank line, the value 4111 and the closing
    // delimiter.
    const std::string body = "--b\r\n" + c.headers + "\r\n\r\n4111\r\n--b--";
    std::string expected = body;
    // Only the four value bytes change; headers and delimiters must come out untouched.
    if (c.masks) expected.replace(expected.find("4111"), 4, "****");
    const JsonPtr record = BodyRecord("multipart/form-data; boundary=b", body);
    mask.Mask(record.get());
    EXPECT_EQ(StringMember(record.get(), "Post-body"), expected) << c.headers;
  }
}

TEST(LogMask, MaskValueComparesWholeNamesWithoutRegardToCase) {
  cLogMask mask;
  Configure(mask, R"(["card"])");
  const struct {
    const char* name;
    bool masks;
  } cases[] = {{"card", true}, {"CaRd", true}, {"car", false}, {"cards", false}, {"", false}};
  for (const auto& c : cases) {
    std::string value = "1234";
    EXPECT_EQ(mask.MaskValue(c.name, std::strlen(c.name), value.data(), value.size()),
              c.masks ? 1 : 0)
        << c.name;
    EXPECT_EQ(value, c.masks ? "****" : "1234") << c.name;
  }
  std::string empty;
  // An empty value counts nothing even under a listed name, as with "?a=" and "k=" in the table
  // above.
  EXPECT_EQ(mask.MaskValue("card", 4, empty.data(), 0), 0);
}

TEST(LogMask, MaskPairsStopsAtTheEndOfTheGivenPart) {
  cLogMask mask;
  Configure(mask, R"(["card"])");
  std::string text = "x=1&card=22&card=333";
  // The length 11 covers exactly "x=1&card=22", so the second "card=333" lies outside the part and
  // stays, and the count is 1.
  EXPECT_EQ(mask.MaskPairs(text.data(), 11), 1);
  EXPECT_EQ(text, "x=1&card=**&card=333");
}

// A client may follow a body or a content type with a NUL and more bytes: what stands before the
// NUL is masked as it would be alone, and the bytes after it stay where they are.
TEST(LogMask, ANulAndTheBytesAfterItHideNothingFromMasking) {
  using namespace std::string_literals;
  // Headers shared by the multipart cases, naming the listed field.
  const std::string part = "Content-Disposition: form-data; name=\"card\"\r\n\r\n";
  // In a form or multipart value a NUL is a byte of the value and is masked with it, so "12\0x"
  // becomes four asterisks and "41\0xy" five; in JSON the bytes after a NUL that follows the
  // document are kept; a NUL after the boundary in the content type does not change the boundary
  // b.
  const struct {
    std::string contentType, body, masked;
  } cases[] = {
      {"application/json", "{\"card\":\"1234\"}\0tail"s, "{\"card\":\"****\"}\0tail"s},
      {"application/json", "{\"card\":\"1234\"}\0{\"x\":"s, "{\"card\":\"****\"}\0{\"x\":"s},
      {"application/json; charset=UTF-8", "{\"n\":1, \"card\":\"1234\"}\n\0"s,
       "{\"n\":1, \"card\":\"****\"}\n\0"s},
      {"application/x-www-form-urlencoded", "a=1\0&card=1234"s, "a=1\0&card=****"s},
      {"application/x-www-form-urlencoded", "card=12\0x"s, "card=****"s},
      {"multipart/form-data; boundary=b", "--b\r\n" + part + "41\0xy\r\n--b--"s,
       "--b\r\n" + part + "*****\r\n--b--"},
      {"multipart/form-data; boundary=b\0junk"s, "--b\r\n" + part + "4111\r\n--b--\0"s,
       "--b\r\n" + part + "****\r\n--b--\0"s},
  };
  for (const auto& c : cases) {
    cLogMask mask;
    Configure(mask, R"(["card"])");
    const JsonPtr record = BodyRecord(c.contentType, c.body);
    EXPECT_EQ(mask.Mask(record.get()), 1) << c.contentType << "\n" << c.body;
    EXPECT_EQ(StringMember(record.get(), "Post-body"), c.masked) << c.contentType << "\n" << c.body;
  }

  cLogMask mask;
  Configure(mask, R"(["card"])");
  // The NUL is the whole value of the unlisted x, so the query reading continues past it to card.
  const std::string request = "GET /pay?x=\0&card=4111 HTTP/1.1"s;
  JsonPtr record(json_object());
  json_object_set_new(record.get(), "Request", json_stringn(request.data(), request.size()));
  EXPECT_EQ(mask.Mask(record.get()), 1);
  EXPECT_EQ(StringMember(record.get(), "Request"), "GET /pay?x=\0&card=**** HTTP/1.1"s);
}

// A body written in a dialect that lenient readers take, or damaged, still has every listed
// value that any reader could find masked, at any depth, and the rest of it (often an attack the
// server must see) as it was sent.
TEST(LogMask, AJsonBodyInAnyDialectOrDamageHasNoListedValueInClear) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string body, masked;
  } cases[] = {
      {"a block comment", R"({"card": /*x*/ "<card>"})", R"({"card": /*x*/ "<mask>"})"},
      {"a line comment", "{\"card\": // the card\n \"<card>\"}",
       "{\"card\": // the card\n \"<mask>\"}"},
      {"a hash comment", "{\"card\": # the card\n \"<card>\"}",
       "{\"card\": # the card\n \"<mask>\"}"},
      {"a comment before the colon", R"({"card"/**/:"<card>"})", R"({"card"/**/:"<mask>"})"},
      {"single quotes", R"({'card':'<card>'})", R"({'card':'<mask>'})"},
      {"a double quote in single quotes", R"({'a':'say "hi', 'card':'<card>'})",
       R"({'a':'say "hi', 'card':'<mask>'})"},
      {"a bare name", R"({card:"<card>"})", R"({card:"<mask>"})"},
      {"a bare name and value", R"({card: <card>})", R"({card: <mask>})"},
      {"a bare value with spaces", "{card: 4111 1111 1111 1111\n,q: 1}",
       "{card: *******************\n,q: 1}"},
      {"'=' and ';'", R"({card=<card>;q=1})", R"({card=<mask>;q=1})"},
      {"'=>'", R"({"card" => "<card>"})", R"({"card" => "<mask>"})"},
      {"a form sent as JSON", "card=<card>&q=<script>", "card=<mask>&q=<script>"},
      {"a form feed", "{\"card\":\f\"<card>\"}", "{\"card\":\f\"<mask>\"}"},
      {"a vertical tab", "{\"card\"\v:\"<card>\"}", "{\"card\"\v:\"<mask>\"}"},
      {"a NUL between colon and value", "{\"card\":\0\"<card>\"}"s, "{\"card\":\0\"<mask>\"}"s},
      {"a no-break space", "{\"card\":\xC2\xA0\"<card>\"}", "{\"card\":\xC2\xA0\"<mask>\"}"},
      {"a line separator", "{\"card\":\xE2\x80\xA8\"<card>\"}",
       "{\"card\":\xE2\x80\xA8\"<mask>\"}"},
      {"a BOM", "\xEF\xBB\xBF{\"card\":\"<card>\"}", "\xEF\xBB\xBF{\"card\":\"<mask>\"}"},
      {"a BOM before the value", "{\"card\":\xEF\xBB\xBF\"<card>\"}",
       "{\"card\":\xEF\xBB\xBF\"<mask>\"}"},
      {"an escaped NUL ending the name", R"({"card\u0000":"<card>"})",
       R"({"card\u0000":"<mask>"})"},
      {"an escaped NUL in the name", R"({"ca\u0000rd":"<card>"})", R"({"ca\u0000rd":"<mask>"})"},
      {"a NUL ending the name", "{\"card\0\":\"<card>\"}"s, "{\"card\0\":\"<mask>\"}"s},
      {"a hex escape in the name", R"({"c\x61rd":"<card>"})", R"({"c\x61rd":"<mask>"})"},
      {"an escape in a bare name", R"({c\u0061rd:"<card>"})", R"({c\u0061rd:"<mask>"})"},
      {"an escaped name and a trailing comma", R"({"c\u0061rd":"<card>",})",
       R"({"c\u0061rd":"<mask>",})"},
      {"a trailing comma before", R"({"x":[1,2,],"card":"<card>"})",
       R"({"x":[1,2,],"card":"<mask>"})"},
      {"a stray bracket", R"({"a":[1]],"card":"<card>"})", R"({"a":[1]],"card":"<mask>"})"},
      {"a stray brace", R"({"a":1}},"card":"<card>"})", R"({"a":1}},"card":"<mask>"})"},
      {"brackets that do not pair", R"({"n":[1,2},"card":"<card>"})",
       R"({"n":[1,2},"card":"<mask>"})"},
      {"an object never closed", R"({"a":{"b":1,"card":"<card>"})",
       R"({"a":{"b":1,"card":"<mask>"})"},
      {"nested", R"({"n":{"card":"<card>"}},)", R"({"n":{"card":"<mask>"}},)"},
      {"in an array", R"([{"card":"<card>"},)", R"([{"card":"<mask>"},)"},
      {"no comma", R"({"a":"x" "card":"<card>"})", R"({"a":"x" "card":"<mask>"})"},
      {"a second document", "{\"a\":1}\n{\"card\":\"<card>\"}", "{\"a\":1}\n{\"card\":\"<mask>\"}"},
      {"bytes before", R"(card={"card":"<card>"})", R"(card={"card":"<mask>"})"},
      {"cut in the value", R"({"user":"bob","card":"41111111)",
       R"({"user":"bob","card":"********)"},
      {"cut in a bare value", "{card: 41111111", "{card: ********"},
      {"cut in a single-quoted value", "{'card':'41111111", "{'card':'********"},
      {"cut after the value", R"({"card":"<card>","n":[1,)", R"({"card":"<mask>","n":[1,)"},
      {"a trailing backslash", R"({"card":"4111\)", R"({"card":"*****)"},
      {"a raw line feed in the card", "{\"card\":\"4111\n111111111111\"}",
       "{\"card\":\"*****************\"}"},
      {"a raw tab before", "{\"x\":\"a\tb\",\"card\":\"<card>\"}",
       "{\"x\":\"a\tb\",\"card\":\"<mask>\"}"},
      {"a NUL between documents", "{\"a\":\"x\"}\0{\"card\":\"<card>\"}"s,
       "{\"a\":\"x\"}\0{\"card\":\"<mask>\"}"s},
      {"a NUL in a string before", "{\"a\":\"x\0y\",\"card\":\"<card>\"}"s,
       "{\"a\":\"x\0y\",\"card\":\"<mask>\"}"s},
      {"a NUL in the card", "{\"card\":\"4111\0 111111111111\"}"s,
       "{\"card\":\"" + std::string(18, '*') + "\"}"},
      {"a NUL that cuts a document", "{\"a\":\"x\0{\"card\":\"<card>\"}"s,
       "{\"a\":\"x\0{\"card\":\"<mask>\"}"s},
      // Between the quotes lie the card's bytes and a NUL beside each.
      {"UTF-16", Utf16(R"({"card":"<card>"})", false),
       "{\0\"\0c\0a\0r\0d\0\"\0:\0\""s + std::string(33, '*') + "\"\0}\0"s},
      {"UTF-16, high byte first", Utf16(R"({"card":"<card>"})", true),
       "\0{\0\"\0c\0a\0r\0d\0\"\0:\0\""s + std::string(33, '*') + "\"\0}"s},
      // An attack beside the card reaches the server as sent, names inside its strings too.
      {"the rest", R"({"q": "' OR 1=1 -- /*", 'card': '<card>', "r": "<script>card:1</script>",})",
       R"({"q": "' OR 1=1 -- /*", 'card': '<mask>', "r": "<script>card:1</script>",})"},
  };
  // Requiring each body to be invalid keeps this table apart from the valid one below, whose rules
  // differ.
  for (const auto& c : cases) {
    const std::string body = WithCard(c.body);
    EXPECT_FALSE(IsValidJson(body)) << c.what << ": valid JSON, not a case of this table";
    const std::string masked = MaskedCards(body);
    EXPECT_EQ(masked, WithCard(c.masked)) << c.what;
    // A second check beside the exact match, so a wrongly written expectation cannot leave card
    // digits in clear unnoticed.
    EXPECT_FALSE(CardInClear(masked)) << c.what;
  }
}

// Valid JSON changes only in the values of listed top-level string members: numbers, nested
// members, arrays and names inside strings stay as they were.
TEST(LogMask, AValidJsonBodyChangesOnlyInTheValuesTheParserGives) {
  using namespace std::string_literals;
  // Here a number, nested members and a top-level array stay unmasked; a masked string loses its
  // raw bytes, escapes included, so "41\"11" gives six asterisks.
  const struct {
    const char* what;
    std::string body, masked;
  } cases[] = {
      {"a string", R"({"card":"<card>","q":"' OR 1=1 --"})",
       R"({"card":"<mask>","q":"' OR 1=1 --"})"},
      {"white space", "\t{ \"card\" :\r\n \"<card>\" }\n", "\t{ \"card\" :\r\n \"<mask>\" }\n"},
      {"escapes", R"({"c\u0061rd":"41\"11"})", R"({"c\u0061rd":"******"})"},
      {"a number", R"({"card":<card>})", R"({"card":<card>})"},
      {"nested", R"({"n":{"card":"<card>"},"a":[{"card":"1"}],"card":"12"})",
       R"({"n":{"card":"<card>"},"a":[{"card":"1"}],"card":"**"})"},
      {"a top-level array", R"([{"card":"<card>"}])", R"([{"card":"<card>"}])"},
      {"names in a string", R"({"q":"card: 1, 'card':2 /* card=3"})",
       R"({"q":"card: 1, 'card':2 /* card=3"})"},
      // The parser lets a NUL pass after a number; the reading after it is no reading of the
      // parser's.
      {"a NUL after a number", "{\"a\":1\0,\"n\":{\"card\":\"<card>\"},\"card\":\"<card>\"}"s,
       "{\"a\":1\0,\"n\":{\"card\":\"<card>\"},\"card\":\"<mask>\"}"s},
      {"an integer beyond 64 bits",
       R"({"big": 123456789012345678901234567890, "n":{"card":"1"}, "card": "<card>"})",
       R"({"big": 123456789012345678901234567890, "n":{"card":"1"}, "card": "<mask>"})"},
  };
  const JsonPtr list = Json(R"(["card"])");
  for (const auto& c : cases) {
    const std::string body = WithCard(c.body);
    // Without this check a body in the table could be invalid and be judged by the lenient rules
    // instead.
    EXPECT_TRUE(IsValidJson(body)) << c.what << ": not valid JSON";
    const std::string masked = MaskedCards(body);
    EXPECT_EQ(masked, WithCard(c.masked)) << c.what;
    // MaskedAsParsed is given the same list that MaskedCards configures.
    EXPECT_TRUE(MaskedAsParsed(body, masked, list.get())) << c.what;
  }
}

// On every body the parser takes, masking gives what the parser's reading gives: the conformance
// cases of a JSON test suite, each value of them also as a member among others, and long bodies
// of the shapes clients send.
TEST(LogMask, AJsonBodyThatTheParserTakesIsMaskedAsItReadsIt) {
  const std::string folder = VARLO_TESTDATA_DIR "/json/test_parsing";
  // The conformance files are optional test data; their absence skips the test rather than failing
  // it.
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "test data not found: " << folder;
  int objects = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string text = ReadBytes(entry.path());
    // ExpectMaskedAsParsed compares only bodies that parse to objects, so the many scalar and
    // array files pass through without a check here.
    ExpectMaskedAsParsed(text, name);
    // JSON_DECODE_ANY lets scalars parse too, so every file the parser takes in any form can be
    // placed as a member value below.
    const JsonPtr parsed(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr));
    if (json_is_object(parsed.get())) ++objects;
    // The file becomes the value of "v" between listed and unlisted members, and the name "card"
    // appears twice, so masking must agree with the parser on which member of that name counts.
    if (parsed) ExpectMaskedAsParsed("{\"card\":\"4111\",\"v\": " + text + " ,\"k\":\"x\",\"card\":\"4\"}", name);
  }
  // At least ten object files must exist, so a folder holding the wrong data does not pass
  // quietly.
  EXPECT_GE(objects, 10);

  // A long body of every kind of member, nested ones with listed names among them.
  JsonPtr body(json_object());
  // 5000 members cycle through seven shapes: strings with quote, backslash, non-ASCII and control
  // characters, negative integers, objects nesting "card", arrays holding "card" as a string,
  // empty strings, true or null, and reals.
  for (int member = 0; member < 5000; ++member) {
    const std::string key = "k" + std::to_string(member);
    json_t* value;
    switch (member % 7) {
      case 0: value = json_string("p\"w\\\u00e9\u65e5\n\t x"); break;
      case 1: value = json_integer(-member); break;
      case 2: value = json_pack("{s:s, s:[s, i]}", "card", "4111", "k2", "v", 1); break;
      case 3: value = json_pack("[s, {s:s}]", "a", "card", "x"); break;
      case 4: value = json_string(""); break;
      // Only members 5, 19, 33 and so on get here (member % 7 == 5), and the odd ones among them
      // get true while the even ones get null.
      case 5: value = member % 2 ? json_true() : json_null(); break;
      default: value = json_real(member / 3.0);
    }
    json_object_set_new(body.get(), key.c_str(), value);
  }
  for (size_t flags : {size_t{JSON_COMPACT}, size_t{JSON_INDENT(2)}, size_t{JSON_INDENT(1) | JSON_ENSURE_ASCII}}) {
    char* text = json_dumps(body.get(), flags);
    ExpectMaskedAsParsed(text, "a long body, flags " + std::to_string(flags));
    free(text);
  }
}
