// engine-client's command line, the processing parameters it sends, and the text it makes of
// the daemon's events.
#include <gtest/gtest.h>

#include "engine_client/client_options.hpp"
#include "engine_client/event_text.hpp"

namespace engine::client {
namespace {

std::expected<ClientOptions, std::string> parse(std::vector<std::string_view> args) {
  return parse_arguments(args);
}

TEST(ClientOptionsTest, ProcessDefaultsMakeTheDocumentedParameters) {
  auto options = parse({"process", "in.png", "out.zvc"});
  ASSERT_TRUE(options.has_value()) << options.error();
  const auto& process = std::get<ProcessCommand>(options->command);
  EXPECT_EQ(process.image, "in.png");
  EXPECT_EQ(process.output, "out.zvc");
  const nlohmann::json expected = nlohmann::json::parse(R"({
    "intensities": {"cyan": 100, "magenta": 100, "yellow": 100, "black": 100},
    "offsets": {"cyan": 0, "magenta": 0, "yellow": 0, "black": 0, "voffset": 0},
    "general": {"hcalibration": 1.0, "vdpi": 370, "dpi": 370, "passes": 1,
                "bidirectional": false, "input_profile": "", "output_profile": "",
                "icc_transformation": false, "no_filter": 0}})");
  EXPECT_EQ(processing_parameters(process), expected);
  EXPECT_TRUE(processing_parameters(process)["general"]["hcalibration"].is_number_float());
}

TEST(ClientOptionsTest, EveryProcessOptionReachesItsParameter) {
  auto options = parse({"--json",        "process",
                        "--passes",      "4",
                        "in.tif",        "--dpi",
                        "720",           "--vdpi",
                        "360",           "--hcalibration",
                        "1.02",          "--bidirectional",
                        "--offsets",     "1,-2,3,0,-7",
                        "--intensities", "90,100,110,0",
                        "--no-filter",   "2",
                        "--profiles",    "a.icc",
                        "b.icc",         "out.zvc",
                        "--port",        "6000"});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_TRUE(options->json);
  EXPECT_EQ(options->port, 6000);
  const nlohmann::json p = processing_parameters(std::get<ProcessCommand>(options->command));
  EXPECT_EQ(p["general"]["passes"], 4);
  EXPECT_EQ(p["general"]["dpi"], 720);
  EXPECT_EQ(p["general"]["vdpi"], 360);
  EXPECT_EQ(p["general"]["hcalibration"], 1.02);
  EXPECT_EQ(p["general"]["bidirectional"], true);
  EXPECT_EQ(p["offsets"],
            nlohmann::json::parse(R"({"cyan":1,"magenta":-2,"yellow":3,"black":0,"voffset":-7})"));
  EXPECT_EQ(p["intensities"],
            nlohmann::json::parse(R"({"cyan":90,"magenta":100,"yellow":110,"black":0})"));
  EXPECT_EQ(p["general"]["no_filter"], 2);
  EXPECT_EQ(p["general"]["input_profile"], "a.icc");
  EXPECT_EQ(p["general"]["output_profile"], "b.icc");
  EXPECT_EQ(p["general"]["icc_transformation"], true);
}

TEST(ClientOptionsTest, OtherCommands) {
  auto version = parse({"version"});
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(std::holds_alternative<VersionCommand>(version->command));
  auto thumbnail = parse({"thumbnail", "256", "--out", "t.avif"});
  ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error();
  EXPECT_EQ(std::get<ThumbnailCommand>(thumbnail->command).width, 256u);
  EXPECT_EQ(std::get<ThumbnailCommand>(thumbnail->command).out, "t.avif");
  auto load = parse({"load", "--host", "localhost", "a.png"});
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(std::get<LoadCommand>(load->command).image, "a.png");
  EXPECT_EQ(load->host, "localhost");
  EXPECT_TRUE(parse({"--help"})->help);
}

TEST(ClientOptionsTest, BadCommandLinesSayWhatIsWrong) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{}, "no command given"},
      {{"print"}, "unknown command print"},
      {{"version", "x"}, "version takes no arguments"},
      {{"load"}, "load takes one argument, IMAGE"},
      {{"thumbnail", "256"}, "thumbnail needs --out FILE"},
      {{"thumbnail", "wide", "--out", "t.avif"}, "WIDTH: not a valid number: \"wide\""},
      {{"process", "in.png"}, "process takes two arguments, IMAGE and OUTPUT"},
      {{"process", "a", "b", "--passes"}, "--passes needs a value"},
      {{"process", "a", "b", "--no-filter", "256"}, "--no-filter: not a valid number: \"256\""},
      {{"process", "a", "b", "--offsets", "1,2,3,4"}, "--offsets: expected 5 numbers, got 4"},
      {{"process", "a", "b", "--intensities", "1,2,3,4,5"},
       "--intensities: expected 4 numbers, got more"},
      {{"process", "a", "b", "--hcalibration", "nan"}, "--hcalibration: not a finite number"},
      {{"process", "a", "b", "--profiles", "in.icc"}, "--profiles needs two files, IN and OUT"},
      {{"load", "a.png", "--passes", "2"}, "load takes no processing options"},
      {{"load", "a.png", "--out", "x"}, "load takes no --out"},
      {{"version", "--verbose"}, "unknown option --verbose"},
      {{"--port", "70000", "version"}, "--port: not a valid number: \"70000\""},
  };
  for (const auto& [args, message] : cases) {
    auto options = parse(args);
    ASSERT_FALSE(options.has_value()) << message;
    EXPECT_NE(options.error().find(message), std::string::npos) << options.error();
  }
}

TEST(EventTextTest, ErrorValuesReadAsOneLine) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"loadError":"UnsupportedFileExtension"})", "loadError: UnsupportedFileExtension"},
      {R"j({"loadError":{"Io":"No such file or directory (os error 2)"}})j",
       "loadError: Io: No such file or directory (os error 2)"},
      {R"({"loadError":{"Decoding":{"Png":"bad CRC"}}})", "loadError: Decoding: Png: bad CRC"},
      {R"({"iccError":{"profileLoadFailed":["source","cannot open"]}})",
       "iccError: profileLoadFailed: source: cannot open"},
      {R"({"runtimeError":"NoImageLoaded"})", "runtimeError: NoImageLoaded"},
  };
  for (const auto& [json, text] : cases) {
    EXPECT_EQ(error_text(nlohmann::json::parse(json)), text);
  }
}

TEST(EventTextTest, StatisticsTableHasARowPerSwathAndTotals) {
  const auto stats = nlohmann::json::parse(
      R"([{"ink_counts":[1,2,3,4],"processing_millis":5},
          {"ink_counts":[10,20,30,40],"processing_millis":7}])");
  EXPECT_EQ(statistics_table(stats),
            " swath         cyan      magenta       yellow        black       ms\n"
            "     0            1            2            3            4        5\n"
            "     1           10           20           30           40        7\n"
            " total           11           22           33           44       12\n");
  EXPECT_EQ(progress_line(47, "slicing_swath_3_4"), " 47% slicing_swath_3_4\n");
  EXPECT_EQ(progress_bar(50, "packaging", 10), "\r[#####-----]  50% packaging\x1b[K");
  EXPECT_EQ(progress_bar(140, "x", 4), "\r[####] 140% x\x1b[K");
}

TEST(EventTextTest, ThumbnailDataUris) {
  // RFC 4648 test vectors, with and without padding.
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
  };
  for (const auto& [text, bytes] : cases) {
    auto decoded = decode_avif_data_uri(std::string("data:image/avif;base64,") + text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes) << text;
  }
  EXPECT_FALSE(decode_avif_data_uri("data:image/png;base64,Zm9v").has_value());
  EXPECT_FALSE(decode_avif_data_uri("data:image/avif;base64,Zm9v!").has_value());
  EXPECT_FALSE(decode_avif_data_uri("data:image/avif;base64,Zm9vY").has_value());
  EXPECT_FALSE(decode_avif_data_uri("data:image/avif;base64,Zg==Zg==").has_value());
}

}  // namespace
}  // namespace engine::client
