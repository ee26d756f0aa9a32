/*
 * Checks how JSON params become typed records, and the exact text of the error when they don't.
 * Successful decodes are compared by value, whether the record came as an object or as an array.
 * Failures run through a table of JSON texts, each naming the method whose record it is decoded
 * into. The remaining tests fix which of several problems is reported, and what happens to unknown
 * or repeated members.
 */
#include "bin/engine/params_decoder.hpp"

#include <gtest/gtest.h>

namespace engine::server {
namespace {

using nlohmann::json;

// The integer test below finds and replaces the text 1.02 in this string, so that spelling has to
// stay.
const char* kGeneral =
    R"({"hcalibration":1.02,"vdpi":720,"dpi":360,"passes":4,"bidirectional":true,)"
    R"("input_profile":"in.icc","output_profile":"out.icc","icc_transformation":false,"no_filter":3})";

// The argument is spliced in as raw JSON text, so it must be a complete value; the closing braces
// added after it end "parameters" and the outer object. Malformed text makes json::parse throw
// instead of giving a decode error.
json process_params(const std::string& general) {
  return json::parse(R"({"image_path":"a.png","output_path":"o.zv","parameters":{)"
                     R"("intensities":{"cyan":100,"magenta":90,"yellow":80,"black":-20},)"
                     R"("offsets":{"cyan":1,"magenta":2,"yellow":3,"black":4,"voffset":-5},)"
                     R"("general":)" +
                     general + "}}");
}

TEST(ParamsDecoder, DecodesByNameAndByPositionAlike) {
  auto by_name = decode_params<ProcessImage>(process_params(kGeneral));
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->parameters.general.hcalibration, 1.02);
  EXPECT_EQ(by_name->parameters.general.vdpi, 720);
  EXPECT_EQ(by_name->parameters.general.no_filter, 3);
  EXPECT_EQ(by_name->parameters.intensities.black, -20);
  EXPECT_EQ(by_name->parameters.offsets.voffset, -5);

  // Nested records are arrays too, and position alone identifies a member: in the last array 720
  // is vdpi and 360 is dpi, matching the order in kGeneral.
  auto by_position = decode_params<ProcessImage>(
      json::parse(R"(["a.png","o.zv",[[100,90,80,-20],[1,2,3,4,-5],)"
                  R"([1.02,720,360,4,true,"in.icc","out.icc",false,3]]])"));
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_position->image_path, "a.png");
  // Ties both forms together, so a swapped pair such as vdpi and dpi shows up here.
  EXPECT_EQ(by_position->parameters, by_name->parameters);
}

TEST(ParamsDecoder, IgnoresUnknownMembersAndTakesIntegersForFloats) {
  auto decoded = decode_params<LoadImage>(json::parse(R"({"image_path":"x.tif","extra":[1]})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->image_path, "x.tif");
  std::string general = kGeneral;
  // Cuts the four characters of 1.02 down to 1, so the parser stores an integer where the record
  // holds a floating-point member. The opposite direction is refused: 720.0 for an i32 or u64 is
  // an error in the table below.
  general.replace(general.find("1.02"), 4, "1");
  auto whole = decode_params<ProcessImage>(process_params(general));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->parameters.general.hcalibration, 1.0);
}

// One failing input; the name only labels the output when a case does not match.
struct ErrorCase {
  const char* name;
  const char* params;  // JSON text
  const char* method;  // "load", "thumb" or "process"
  const char* description;
};

// Reads error() without testing for success, so each case has to be one that fails to decode. Any
// method text other than "load" or "thumb" is decoded as process.
std::string decode_error(const ErrorCase& c) {
  // The parser turns an integer too large for 64 bits into a double, which is why
  // 18446744073709551616 is reported as floating point 1.8446744073709552e+19 and not as an
  // integer out of range.
  const json params = json::parse(c.params);
  std::string m = c.method;
  if (m == "load") return decode_params<LoadImage>(params).error();
  if (m == "thumb") return decode_params<GenerateThumbnail>(params).error();
  return decode_params<ProcessImage>(params).error();
}

// An integer outside the member's range is an "invalid value", as 256 is for a u8 that ends at
// 255; a different JSON type is an "invalid type", even for a whole float such as 720.0. Arrays
// differ by direction: too short names the record and its element count, too long only asks for
// fewer elements.
TEST(ParamsDecoder, DescribesTheFirstProblemExactly) {
  const ErrorCase cases[] = {
      {"null params", "null", "load", "invalid type: null, expected struct LoadImageParams"},
      {"number params", "5", "load", "invalid type: integer `5`, expected struct LoadImageParams"},
      {"string params", R"("a\"b")", "load",
       R"(invalid type: string "a\"b", expected struct LoadImageParams)"},
      {"missing member", "{}", "load", "missing field `image_path`"},
      {"wrong member type", R"({"image_path":true})", "load",
       "invalid type: boolean `true`, expected a string"},
      {"array too short", "[]", "load",
       "invalid length 0, expected struct LoadImageParams with 1 element"},
      {"array too long", R"(["a","b"])", "load",
       "invalid length 2, expected fewer elements in array"},
      {"negative width", R"({"thumbnail_width":-1})", "thumb",
       "invalid value: integer `-1`, expected u64"},
      {"fractional width", R"({"thumbnail_width":1.5})", "thumb",
       "invalid type: floating point `1.5`, expected u64"},
      {"whole float width", R"([720.0])", "thumb",
       "invalid type: floating point `720.0`, expected u64"},
      {"exponent width", R"([1e3])", "thumb",
       "invalid type: floating point `1000.0`, expected u64"},
      {"width beyond u64", R"([18446744073709551616])", "thumb",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"object as width", R"([{}])", "thumb", "invalid type: map, expected u64"},
      {"array as string", R"({"image_path":[]})", "load",
       "invalid type: sequence, expected a string"},
      {"missing general",
       R"({"image_path":"a","output_path":"b","parameters":)"
       R"({"intensities":[1,2,3,4],"offsets":[1,2,3,4,5]}})",
       "process", "missing field `general`"},
      {"parameters not a record", R"(["a","b",7])", "process",
       "invalid type: integer `7`, expected struct ProcessingParameters"},
      {"short process array", R"(["a","b"])", "process",
       "invalid length 2, expected struct ProcessImageParams with 3 elements"},
      {"general of eight", R"(["a","b",[[1,2,3,4],[1,2,3,4,5],[1.0,1,1,1,true,"","",false]]])",
       "process", "invalid length 8, expected struct GeneralProcessingParameters with 9 elements"},
      {"no_filter 256", R"(["a","b",[[1,2,3,4],[1,2,3,4,5],[1.0,1,1,1,true,"","",false,256]]])",
       "process", "invalid value: integer `256`, expected u8"},
      {"dpi as float", R"(["a","b",[[1,2,3,4],[1,2,3,4,5],[1.0,1,720.0,1,true,"","",false,0]]])",
       "process", "invalid type: floating point `720.0`, expected i32"},
      {"i32 overflow",
       R"(["a","b",[[2147483648,2,3,4],[1,2,3,4,5],[1.0,1,1,1,true,"","",false,0]]])", "process",
       "invalid value: integer `2147483648`, expected i32"},
      {"i32 underflow",
       R"(["a","b",[[1,2,3,4],[1,2,3,4,-2147483649],[1.0,1,1,1,true,"","",false,0]]])", "process",
       "invalid value: integer `-2147483649`, expected i32"},
      {"boolean as string", R"(["a","b",[[1,2,3,4],[1,2,3,4,5],[1.0,1,1,1,"yes","","",false,0]]])",
       "process", R"(invalid type: string "yes", expected a boolean)"},
      {"hcalibration as string",
       R"(["a","b",[[1,2,3,4],[1,2,3,4,5],["1",1,1,1,true,"","",false,0]]])", "process",
       R"(invalid type: string "1", expected f64)"},
  };
  // EXPECT rather than ASSERT lets one run show every case that differs.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c), c.description) << c.name;
}

TEST(ParamsDecoder, ReportsInRecordOrderWhateverTheKeyOrder) {
  // Both `vdpi` (2nd member) and `no_filter` (9th) are wrong; the text order must not matter.
  std::string a =
      R"({"no_filter":-1,"vdpi":"x","hcalibration":1,"dpi":1,"passes":1,)"
      R"("bidirectional":false,"input_profile":"","output_profile":"","icc_transformation":false})";
  // The json object keeps its keys sorted, so a decoder walking the object would meet no_filter
  // before vdpi. Expecting the vdpi error shows that the record's own member order drives the
  // decoding.
  auto error = decode_params<ProcessImage>(process_params(a));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), R"(invalid type: string "x", expected i32)");
  // A missing member earlier in the record order wins over a wrong one later.
  std::string b =
      R"({"hcalibration":1,"dpi":1,"passes":1,"bidirectional":false,"input_profile":"",)"
      R"("output_profile":"","icc_transformation":false,"no_filter":999})";
  // Here vdpi is absent and no_filter is 999, beyond a u8. The second member is reached before the
  // ninth, so the missing field is the one reported.
  EXPECT_EQ(decode_params<ProcessImage>(process_params(b)).error(), "missing field `vdpi`");
}

TEST(ParamsDecoder, LastDuplicateMemberCounts) {
  // The parser keeps the last value of a repeated key, so the decoder sees only "b.png"; the
  // earlier 1 would have failed as a non-string.
  auto decoded = decode_params<LoadImage>(json::parse(R"({"image_path":1,"image_path":"b.png"})"));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->image_path, "b.png");
}

}  // namespace
}  // namespace engine::server
