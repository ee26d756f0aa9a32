// engine-client's command line, the processing parameters it sends, and the text it makes of
// the daemon's events.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "engine_client/client_options.hpp"
#include "engine_client/error_sentences.hpp"
#include "engine_client/event_text.hpp"
#include "rules/request_rules_json.hpp"
#include "velmora/job_limits.hpp"
#include "test_paths.hpp"

namespace engine::client {
namespace {

// Lets a test write a command line as a braced list. The words start after the program name, and
// the views stay valid because the tests pass string literals.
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
  // Compares the whole object, so a missing or an additional key fails as well as a wrong value.
  EXPECT_EQ(processing_parameters(process), expected);
  // The comparison above cannot see this: nlohmann::json treats the integer 1 and the float 1.0 as
  // equal. The type is checked on its own so that the scale goes out as a float even when it is a
  // whole number.
  EXPECT_TRUE(processing_parameters(process)["general"]["hcalibration"].is_number_float());
}

TEST(ClientOptionsTest, EveryProcessOptionReachesItsParameter) {
  // Options stand before the command, between its two file names and after them, to show that
  // position does not matter. --profiles takes two words.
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
  // The list is positional: cyan, magenta, yellow, black, then voffset. --intensities follows the
  // same ink order but has no fifth number.
  EXPECT_EQ(p["offsets"],
            nlohmann::json::parse(R"({"cyan":1,"magenta":-2,"yellow":3,"black":0,"voffset":-7})"));
  EXPECT_EQ(p["intensities"],
            nlohmann::json::parse(R"({"cyan":90,"magenta":100,"yellow":110,"black":0})"));
  EXPECT_EQ(p["general"]["no_filter"], 2);
  EXPECT_EQ(p["general"]["input_profile"], "a.icc");
  EXPECT_EQ(p["general"]["output_profile"], "b.icc");
  // No option on this command line sets this directly; giving --profiles turns it on, whereas the
  // defaults have it false.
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
  // Help is accepted without a command, although an empty command line is an error.
  EXPECT_TRUE(parse({"--help"})->help);
  auto swaths = parse({"process", "a.png", "b.zvc", "--swaths"});
  ASSERT_TRUE(swaths.has_value()) << swaths.error();
  // The flag lives on the options, not on ProcessCommand, so processing_parameters, which is given
  // only the command, cannot send it to the daemon.
  EXPECT_TRUE(swaths->swaths);
}

TEST(ClientOptionsTest, TheStateAndHistoryCommands) {
  EXPECT_TRUE(std::holds_alternative<StatusCommand>(parse({"status", "--json"})->command));
  EXPECT_TRUE(parse({"status", "--json"})->json);
  EXPECT_EQ(std::get<CancelCommand>(parse({"cancel", "abc-1"})->command).id, "abc-1");
  EXPECT_TRUE(std::holds_alternative<TotalsCommand>(parse({"totals"})->command));
  // A bare "history" must fill in its own defaults: 20 entries, no status filter and no CSV.
  const auto defaults = std::get<HistoryCommand>(parse({"history"})->command);
  EXPECT_EQ(defaults.limit, 20);
  EXPECT_TRUE(defaults.status.empty());
  EXPECT_FALSE(defaults.csv);
  auto history = parse({"history", "--limit", "5", "--status=failed", "--csv"});
  ASSERT_TRUE(history.has_value()) << history.error();
  const auto& command = std::get<HistoryCommand>(history->command);
  EXPECT_EQ(command.limit, 5);
  EXPECT_EQ(command.status, "failed");
  EXPECT_TRUE(command.csv);
}

TEST(ClientOptionsTest, BadCommandLinesSayWhatIsWrong) {
  // The second member is a piece the error must contain, usually the offending word or option. The
  // cases cover missing and surplus words, values that do not parse or fit (256 for --no-filter,
  // 70000 for --port), options given to a command that does not take them, and the clash of --csv
  // with --json. A missing value and an empty one after "=" are both refused.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{}, "no command given"},
      {{"print"}, "print"},
      {{"version", "x"}, "x"},
      {{"load"}, "IMAGE is required"},
      {{"thumbnail", "256"}, "--out is required"},
      {{"thumbnail", "wide", "--out", "t.avif"}, "wide"},
      {{"process", "in.png"}, "OUTPUT is required"},
      {{"process", "a", "b", "--passes"}, "--passes"},
      {{"process", "a", "b", "--passes="}, "--passes"},
      {{"process", "a", "b", "--no-filter", "256"}, "256"},
      {{"process", "a", "b", "--offsets", "1,2,3,4"}, "--offsets: expected 5 numbers, got 4"},
      {{"process", "a", "b", "--offsets=1,2,3,4,x"}, "--offsets: not a valid number: \"x\""},
      {{"process", "a", "b", "--intensities", "1,2,3,4,5"},
       "--intensities: expected 4 numbers, got more"},
      {{"process", "a", "b", "--hcalibration", "nan"}, "--hcalibration"},
      {{"process", "a", "b", "--profiles", "in.icc"}, "--profiles"},
      {{"load", "a.png", "--passes", "2"}, "--passes"},
      {{"load", "a.png", "--out", "x"}, "--out"},
      {{"load", "a.png", "--swaths"}, "--swaths"},
      {{"version", "--verbose"}, "--verbose"},
      {{"--port", "70000", "version"}, "70000"},
      {{"--port=http", "version"}, "http"},
      {{"cancel"}, "ID is required"},
      {{"history", "--limit", "0"}, "--limit"},
      {{"history", "--csv", "--json"}, "--csv and --json"},
      {{"totals", "--csv"}, "--csv"},
  };
  for (const auto& [args, message] : cases) {
    auto options = parse(args);
    ASSERT_FALSE(options.has_value()) << message;
    EXPECT_NE(options.error().find(message), std::string::npos) << options.error();
    // One line: the usage error points to --help rather than repeating the usage.
    EXPECT_EQ(options.error().find('\n'), std::string::npos) << options.error();
  }
}

// --option=value reads as --option value, before or after the command's words.
TEST(ClientOptionsTest, EqualsFormsMatchSpaceForms) {
  // The same settings as in `joined`, in the same order, so any difference between the two results
  // comes from the "=" form alone. The offsets include negative numbers, whose dashes must not be
  // taken for options.
  const std::vector<std::string_view> spaced = {
      "--port",      "6001",   "process",       "--passes",     "4",         "--dpi",
      "720",         "in.tif", "--intensities", "90,100,110,0", "--offsets", "1,-2,3,0,-7",
      "--no-filter", "1",      "out.zvc",       "--host",       "example"};
  const std::vector<std::string_view> joined = {"--port=6001",
                                                "process",
                                                "--passes=4",
                                                "--dpi=720",
                                                "in.tif",
                                                "--intensities=90,100,110,0",
                                                "--offsets=1,-2,3,0,-7",
                                                "--no-filter=1",
                                                "out.zvc",
                                                "--host=example"};
  auto a = parse(spaced);
  auto b = parse(joined);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->port, 6001);
  EXPECT_EQ(b->port, 6001);
  EXPECT_EQ(b->host, "example");
  const auto& pa = std::get<ProcessCommand>(a->command);
  const auto& pb = std::get<ProcessCommand>(b->command);
  // Equality alone would also hold if both forms were misread in the same way, so the checks that
  // follow compare the joined form with literal values.
  EXPECT_EQ(processing_parameters(pa), processing_parameters(pb));
  EXPECT_EQ(pb.passes, 4);
  EXPECT_EQ(pb.dpi, 720);
  EXPECT_EQ(pb.no_filter, 1);
  EXPECT_EQ(pb.image, "in.tif");
  EXPECT_EQ(pb.output, "out.zvc");
  auto thumb = parse({"thumbnail", "300", "--out=t.avif"});
  ASSERT_TRUE(thumb.has_value()) << thumb.error();
  EXPECT_EQ(std::get<ThumbnailCommand>(thumb->command).out, "t.avif");
}

TEST(ClientOptionsTest, VersionHelpAndExitStatuses) {
  auto version = parse({"--version"});
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->version);
  EXPECT_EQ(version_text(), std::string("engine-client ") + ENGINE_VERSION);
  const std::string help = usage_text();
  // These pieces are matched with their spacing: "0  success" has two blanks, so a change to the
  // layout of the exit status list fails here too.
  for (const char* word : {"process", "thumbnail", "load", "--passes", "--no-filter", "--swaths",
                           "Exit status", "0  success", "1  the daemon reported", "2  usage"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  // The screening option says what it does without a double negative.
  EXPECT_NE(help.find("0 all four, 1 all but black"), std::string::npos) << help;
  EXPECT_TRUE(parse({"process", "--help"})->help);
}

// What the daemon refuses is refused before anything is sent, naming the option; what it
// accepts but treats surprisingly is a warning.
TEST(ClientOptionsTest, RefusalsAndWarningsBeforeSending) {
  // Builds a command from the defaults with one change applied. As the unchanged command is
  // accepted, a refusal can only stem from that change.
  const auto command = [](auto change) {
    ProcessCommand c;
    change(c);
    return c;
  };
  // An empty string means the command is accepted; otherwise the string is the sentence shown to
  // the user.
  EXPECT_EQ(refusal(ProcessCommand{}), "");
  for (std::int32_t passes : {1, 2, 4, 8, 16, 32, 64}) {
    EXPECT_EQ(refusal(command([&](auto& c) { c.passes = passes; })), "") << passes;
  }
  for (std::int32_t passes : {0, 3, 6, 128, -1}) {
    EXPECT_NE(refusal(command([&](auto& c) { c.passes = passes; })).find("--passes"),
              std::string::npos)
        << passes;
  }
  EXPECT_NE(refusal(command([](auto& c) { c.dpi = 0; })).find("--dpi 0"), std::string::npos);
  EXPECT_NE(refusal(command([](auto& c) { c.vdpi = -5; })).find("--vdpi -5"), std::string::npos);
  EXPECT_NE(refusal(command([](auto& c) { c.hcalibration = 0.0; })).find("--hcalibration"),
            std::string::npos);
  // The spread is 1 - (-2147483648) = 2147483649, which no longer fits a 32-bit signed integer.
  // The extremes sit on cyan and black; the fifth number is voffset, not an ink.
  EXPECT_NE(refusal(command([](auto& c) {
              c.offsets = {std::numeric_limits<std::int32_t>::min(), 0, 0, 1, 0};
            })).find("--offsets"),
            std::string::npos);
  // The daemon's raster: pixels × dpi / 370 × hcalibration, truncated.
  EXPECT_EQ(raster_refusal(ProcessCommand{}, 1, 1), "");
  // One pixel gives 1 * 369 / 370 = 0.997, truncated to 0 dots. Two pixels at the same dpi give
  // 1.99, truncated to 1, which the next check accepts.
  EXPECT_NE(raster_refusal(command([](auto& c) { c.dpi = 369; }), 1, 100).find("0 dots wide"),
            std::string::npos);
  EXPECT_EQ(raster_refusal(command([](auto& c) { c.dpi = 369; }), 2, 100), "");
  // Three rows at 100 vdpi give 3 * 100 / 370 = 0.81, so the height is 0 dots although the width
  // is fine.
  EXPECT_NE(raster_refusal(command([](auto& c) { c.vdpi = 100; }), 100, 3).find("0 dots high"),
            std::string::npos);
  // Here the dpi is the default and the scale is to blame: 999 * 0.001 = 0.999, truncated to 0.
  // The sentence therefore has to name --hcalibration.
  EXPECT_NE(raster_refusal(command([](auto& c) { c.hcalibration = 0.001; }), 999, 10)
                .find("--hcalibration 0.001"),
            std::string::npos);

  EXPECT_TRUE(surprises(ProcessCommand{}).empty());
  EXPECT_TRUE(surprises(command([](auto& c) { c.no_filter = 2; })).empty());
  // A mode with no meaning of its own is only warned about, because it still runs, as mode 0. Mode
  // 2 just above is a regular choice and gives no warning.
  const auto filter = surprises(command([](auto& c) { c.no_filter = 7; }));
  ASSERT_EQ(filter.size(), 1u);
  EXPECT_NE(filter[0].find("--no-filter 7 acts as 0"), std::string::npos) << filter[0];
  // Two inks are out of range and each gets its own warning, in ink order. At 300% a tone reaches
  // full ink from 100 / 300, about 33%, upwards; a negative share counts as none.
  const auto ink = surprises(command([](auto& c) { c.intensities = {100, 300, 100, -1}; }));
  ASSERT_EQ(ink.size(), 2u);
  EXPECT_NE(ink[0].find("magenta at 300%"), std::string::npos) << ink[0];
  EXPECT_NE(ink[0].find("above 33%"), std::string::npos) << ink[0];
  EXPECT_NE(ink[1].find("black at -1% acts as 0"), std::string::npos) << ink[1];
}

// The sentences come from the table the browser console shares; filled with engine-client's
// option names they read in full as below.
TEST(ClientOptionsTest, RefusalAndWarningSentencesInFull) {
  const auto command = [](auto change) {
    ProcessCommand c;
    change(c);
    return c;
  };
  // The sentences are produced while the array is being filled. `.at(0)` makes a missing warning
  // throw, which GoogleTest reports as a failure, instead of reading past the end of an empty
  // list.
  const std::pair<std::string, std::string> cases[] = {
      {refusal(command([](auto& c) { c.passes = 3; })),
       "--passes 3: accepted values are 1, 2, 4, 8, 16, 32 and 64"},
      {refusal(command([](auto& c) { c.dpi = 0; })),
       "--dpi 0: the print raster would be 0 dots wide; give a positive dpi"},
      {refusal(command([](auto& c) { c.vdpi = -5; })),
       "--vdpi -5: the print raster would be 0 dots high; give a positive vdpi"},
      {refusal(command([](auto& c) { c.hcalibration = -0.5; })),
       "--hcalibration -0.5: the print raster would be 0 dots wide; give a positive scale"},
      {refusal(command([](auto& c) {
         // Yields the 2147483649 of the expected sentence: the black offset 1 minus the cyan
         // offset -2147483648.
         c.offsets = {std::numeric_limits<std::int32_t>::min(), 0, 0, 1, 0};
       })),
       "--offsets: the ink offsets spread over 2147483649 dots; the largest minus the smallest "
       "must be at most 2147483647"},
      {raster_refusal(command([](auto& c) { c.hcalibration = 0.001; }), 999, 10),
       "--dpi 370 with --hcalibration 0.001 makes the 999-pixel-wide image 0 dots wide; the print "
       "must be at least 1 dot wide"},
      {raster_refusal(command([](auto& c) { c.vdpi = 100; }), 100, 3),
       "--vdpi 100 makes the 3-pixel-high image 0 dots high; the print must be at least 1 dot "
       "high"},
      {surprises(command([](auto& c) { c.no_filter = 7; })).at(0),
       "--no-filter 7 acts as 0: every ink is screened (1 leaves black unscreened, 2 all inks)"},
      {surprises(command([](auto& c) {
         c.intensities = {100, 300, 100, 100};
       })).at(0),
       "--intensities: magenta at 300% multiplies the ink amount and clips it at full ink: every "
       "tone above 33% of full prints as solid magenta"},
      {surprises(command([](auto& c) {
         c.intensities = {100, 100, 100, -1};
       })).at(0),
       "--intensities: black at -1% acts as 0: no black ink is printed"},
  };
  for (const auto& [said, expected] : cases) EXPECT_EQ(said, expected);
  // A value is never read as a name.
  EXPECT_EQ(check_sentence("passes", {{"option", "{value}"}, {"value", "{option}"}}),
            "{value} {option}: accepted values are 1, 2, 4, 8, 16, 32 and 64");
}

// The browser console checks the pass count against the table's list; the daemon and
// engine-client against the daemon's rule. The two must agree.
TEST(ClientOptionsTest, TheTablesPassCountsAreTheDaemonsRule) {
  std::vector<int> accepted;
  // The range runs from below zero to well past 64, the largest count the table's sentence lists,
  // so a rule widened to 128 or 256 would show up. The counts are collected in ascending order,
  // and the table has to list them in that order to compare equal.
  for (int passes = -1; passes <= 256; ++passes) {
    if (velmora::is_supported_pass_count(passes)) accepted.push_back(passes);
  }
  EXPECT_EQ(listed_pass_counts(), accepted);
}

// engine-client starts from the request rules' defaults, the ones the console starts from.
TEST(ClientOptionsTest, TheDefaultsAreTheTables) {
  const nlohmann::json table = nlohmann::json::parse(rules::kRequestRulesJson);
  // Compares whole objects, so changing a default on one side only, or adding a key there, fails
  // here.
  EXPECT_EQ(processing_parameters(ProcessCommand{}), table.at("defaults"));
}

// The shared table of request cases (tests/data/rules/request_cases.json, which the daemon's and
// the console's tests run too): engine-client refuses what the daemon refuses, naming the same
// field, before anything is sent, and sends what the daemon accepts.
TEST(ClientOptionsTest, EveryRequestCaseGetsItsVerdict) {
  std::ifstream in(std::string(ENGINE_TEST_DATA_DIR) + "/rules/request_cases.json");
  const nlohmann::json cases = nlohmann::json::parse(in).at("cases");
  // With an empty list the loop would check nothing and the test would pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    ProcessCommand command;
    const nlohmann::json none = nlohmann::json::object();
    const auto& changes = c.at("parameters");
    // value() returns a new object, and binding it to a const reference keeps that object alive
    // until the end of this round of the loop.
    const auto& general = changes.value("general", none);
    // A case lists only the parameters it changes. The fallback is the command's current value, so
    // whatever is left out keeps engine-client's default.
    command.hcalibration = general.value("hcalibration", command.hcalibration);
    command.vdpi = general.value("vdpi", command.vdpi);
    command.dpi = general.value("dpi", command.dpi);
    command.passes = general.value("passes", command.passes);
    command.bidirectional = general.value("bidirectional", command.bidirectional);
    command.no_filter = general.value("no_filter", command.no_filter);
    const char* inks[] = {"cyan", "magenta", "yellow", "black"};
    for (std::size_t k = 0; k < 4; ++k) {
      // A case without an "offsets" object falls back to the empty object, and an ink missing from
      // it falls back to the default, so both levels may be absent.
      command.offsets[k] = changes.value("offsets", none).value(inks[k], command.offsets[k]);
      command.intensities[k] =
          changes.value("intensities", none).value(inks[k], command.intensities[k]);
    }
    // voffset shares the array with the ink offsets, as its fifth element, but has a key of its
    // own outside the ink list.
    command.offsets[4] = changes.value("offsets", none).value("voffset", command.offsets[4]);

    // As engine-client checks: the settings before loading, the raster once the image's size
    // is known.
    std::string reason = refusal(command);
    // Asked only when the settings pass, so the reason holds one sentence at most. The image is
    // stored as width, then height.
    if (reason.empty()) reason = raster_refusal(command, c.at("image")[0], c.at("image")[1]);
    // The fields it names: each option the sentence names, --offsets for the ink offsets.
    std::set<std::string> named;
    // Collects each option named in the sentence, without its dashes and up to the next blank or
    // colon. "--dpi 370 with --hcalibration 0.001 makes ..." yields "dpi" and "hcalibration",
    // while "--offsets: the ink ..." yields "offsets". An accepted command has an empty reason and
    // yields nothing.
    for (std::size_t at = reason.find("--"); at != std::string::npos;
         at = reason.find("--", at + 2)) {
      const std::size_t end = reason.find_first_of(" :", at);
      named.insert(reason.substr(at + 2, end - at - 2));
    }
    if (c.at("verdict") == "accepted") {
      EXPECT_EQ(reason, "") << name;
    } else {
      // The refused field only has to be among the names, since one sentence may name several
      // options, as with dpi and hcalibration. The comparison relies on option and field being
      // spelled alike.
      EXPECT_TRUE(named.contains(c.at("verdict").at("refused"))) << name << ": " << reason;
    }
  }
}

// The job's size, which the daemon limits too, once the image's size is known.
TEST(ClientOptionsTest, JobSizeRefusalsInFull) {
  ProcessCommand wide;
  // 1000 * 1e300 is far beyond 64 bits. The expected width, 18446744073709551615, is the largest
  // unsigned 64-bit value, so the size is held there instead of wrapping round to a small number
  // that would pass.
  wide.hcalibration = 1e300;
  EXPECT_EQ(raster_refusal(wide, 1000, 800),
            "--dpi 370 with --hcalibration 1e+300 makes the job (print width plus ink offset "
            "spread) 18446744073709551615 dots wide; at most 9223372036854775807 dots are "
            "accepted");
  ProcessCommand tall;
  tall.bidirectional = true;
  // The sign of voffset does not matter, only its size. At the default 370 vdpi a pixel is one
  // row, so 67108859 + 3 = 67108862 rows just reach the limit, and one pixel more exceeds it.
  tall.offsets[4] = -3;
  EXPECT_EQ(raster_refusal(tall, 10, 67'108'859), "");
  EXPECT_EQ(raster_refusal(tall, 10, 67'108'860),
            "--vdpi 370 makes the job (print height, plus |voffset| when bidirectional) 67108863 "
            "rows high; at most 67108862 rows are accepted");
  tall.bidirectional = false;
  // The height refused a moment ago is accepted now: without bidirectional printing voffset adds
  // nothing, and 67108860 rows stay below the limit.
  EXPECT_EQ(raster_refusal(tall, 10, 67'108'860), "");
}

TEST(EventTextTest, ErrorValuesReadAsOneLine) {
  // Nested keys and array items are joined with ": " from the outside in. The R"j(...)j" form is
  // needed where the text holds a closing bracket followed by a quote, which would end a plain raw
  // string.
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

// Every error value the daemon sends, with its path, reads as a sentence that says what happened,
// names the file and says what to do; each row names words that must appear.
TEST(ErrorSentenceTest, EveryErrorValueReadsAsASentence) {
  // `error` is the JSON value as the daemon sends it, `path` is the file it concerns, empty where
  // there is none, and each of `words` must appear in the sentence.
  struct Case {
    const char* error;
    const char* path;
    std::vector<const char*> words;
  };
  // The words are chosen to pin what varies: the path, the daemon's own detail text and the
  // advice. Longer pieces also pin how these join, such as the full stop between the detail and
  // "Check the path". Errors wrapped in a thumbnailError must mention the thumbnail as well as the
  // inner cause.
  const Case cases[] = {
      {R"({"loadError":"UnsupportedFileExtension"})",
       "/d/a.gif",
       {"/d/a.gif", ".tif", ".tiff", ".png"}},
      {R"({"loadError":"UnsupportedColorType"})",
       "/d/g.png",
       {"/d/g.png", "RGB", "RGBA", "CMYK", "Greyscale"}},
      {R"({"loadError":"UnsupportedBitDepth"})", "/d/a.tif", {"/d/a.tif", "8 bits"}},
      {R"j({"loadError":{"Io":"No such file or directory (os error 2)"}})j",
       "/d/none.png",
       {"/d/none.png could not be read: No such file or directory (os error 2). Check the path"}},
      {R"j({"loadError":{"Decoding":{"Tiff":"bad magic number 20617 (0x5089)"}}})j",
       "/d/p.tif",
       {"/d/p.tif is not a readable TIFF image: bad magic number 20617 (0x5089).", ".png"}},
      {R"({"loadError":{"Decoding":{"Png":"bad CRC"}}})",
       "/d/b.png",
       {"/d/b.png is not a readable PNG image: bad CRC."}},
      {R"({"runtimeError":"NoImageLoaded"})",
       "",
       {"load an image first (engine-client load IMAGE)."}},
      {R"({"runtimeError":"Cancelled"})", "/d/o.zvc", {"cancelled", "wrote nothing"}},
      {R"({"runtimeError":{"IoError":"/d/out/o.zvc: the directory /d/out does not exist"}})",
       "/d/out/o.zvc",
       {"/d/out/o.zvc: the directory /d/out does not exist. Check that the directory exists"}},
      {R"({"runtimeError":{"InvalidParameters":"passes: 3 is not supported"}})",
       "",
       {"settings: passes: 3 is not supported."}},
      {R"({"runtimeError":{"TempdirCreationFailed":"disk full"}})",
       "",
       {"scratch directory: disk full", "TMPDIR"}},
      {R"({"runtimeError":{"JsonSerializationFailed":"x"}})", "", {"metadata: x", "report"}},
      {R"({"runtimeError":{"ProcessingFailed":"a worker failed"}})",
       "",
       {"a worker failed", "report"}},
      {R"({"runtimeError":{"InvalidSystemClock":"before 1970"}})", "", {"clock", "before 1970"}},
      {R"({"iccError":{"profileLoadFailed":["source","cannot open /p/in.icc"]}})",
       "",
       {"image's (input) ICC profile", "cannot open /p/in.icc", "the file given to --profiles:"}},
      {R"({"iccError":{"profileLoadFailed":["device","bad tag"]}})",
       "",
       {"printer's (output) ICC profile", "bad tag"}},
      {R"({"iccError":{"invalidInputColorSpace":"CMYK profile, RGB image"}})",
       "",
       {"CMYK profile, RGB image", "RGB and RGBA images"}},
      {R"({"iccError":{"invalidOutputColorSpace":"RGB"}})", "", {"CMYK output profile"}},
      {R"({"iccError":{"transformationCreationFailed":"lcms"}})", "", {"lcms", "profiles"}},
      {R"({"iccError":"invalidColorSpace"})", "", {"Convert the image to RGB or CMYK"}},
      {R"({"iccError":"profileFallbackFailed"})",
       "",
       {"stored ICC profiles", "give your own with --profiles IN OUT."}},
      {R"({"thumbnailError":{"IccError":"invalidColorSpace"}})",
       "",
       {"thumbnail could not be made. The image's colour space"}},
      {R"({"thumbnailError":{"IccError":{"invalidInputColorSpace":"Gray"}}})",
       "",
       {"thumbnail", "does not fit the image: Gray."}},
      {R"({"thumbnailError":{"EncodingError":"rav1e: out of memory"}})",
       "",
       {"AVIF encoder", "rav1e: out of memory", "smaller width"}},
      // A value from a newer daemon still reads as its raw form.
      {R"({"runtimeError":"SomethingNew"})",
       "",
       {"The daemon reported an error: runtimeError: SomethingNew."}},
  };
  for (const auto& c : cases) {
    const std::string sentence = error_sentence(nlohmann::json::parse(c.error), c.path);
    for (const char* word : c.words) {
      EXPECT_NE(sentence.find(word), std::string::npos) << c.error << " -> " << sentence;
    }
    // An opening brace would be a placeholder nobody filled, or raw JSON that slipped through.
    // None of the inputs carries one in its detail text, so this check cannot trip over the data.
    EXPECT_EQ(sentence.find('{'), std::string::npos) << "placeholder left in: " << sentence;
    EXPECT_TRUE(sentence.ends_with(".")) << sentence;
  }
  // Each table entry is reached by a case above (and so by a value the daemon can send).
  for (const auto& key : error_sentence_keys()) {
    // Guards the table against entries without a case: adding a sentence to it requires adding a
    // row above.
    bool found = false;
    for (const auto& c : cases) {
      std::string flat = nlohmann::json::parse(c.error).dump();
      // Keeps what follows the last slash. For a key without one, rfind gives npos, and npos + 1
      // wraps to 0, so the whole key is used.
      std::string last = key.substr(key.rfind('/') + 1);
      // The quotes make the match exact: searching for "Io" with its quotes does not hit
      // "IoError".
      if (flat.find("\"" + last + "\"") != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << key << " has no case";
  }
}

TEST(EventTextTest, StatisticsTableHasARowPerSwathAndTotals) {
  const auto stats = nlohmann::json::parse(
      R"([{"ink_counts":[1,2,3,4],"processing_millis":5},
          {"ink_counts":[10,20,30,40],"processing_millis":7}])");
  // The blanks are part of the expectation, since they keep the columns aligned under their
  // headings. The last row sums each column, for instance 1 + 10 = 11 cyan dots and 5 + 7 = 12 ms.
  EXPECT_EQ(statistics_table(stats),
            " swath         cyan      magenta       yellow        black       ms\n"
            "     0            1            2            3            4        5\n"
            "     1           10           20           30           40        7\n"
            " total           11           22           33           44       12\n");
  EXPECT_EQ(progress_line(47, "slicing_swath_3_4"), " 47% slicing_swath_3_4\n");
  // The duration comes from the second argument, 75.4 s shown as 1:15, and not from the swaths'
  // processing times, which add up to only 12 ms.
  EXPECT_EQ(statistics_summary(stats, 75.4),
            "2 swaths in 1:15; dots: cyan 11, magenta 22, yellow 33, black 44 (--swaths shows each "
            "swath)\n");
  // The carriage return redraws the line in place, and the closing escape sequence erases to the
  // end of the line, so a shorter label leaves nothing of a longer one behind. Half of ten places
  // gives five marks.
  EXPECT_EQ(progress_bar(50, "packaging", 10), "\r[#####-----]  50% packaging\x1b[K");
  // A percentage above 100 fills the bar but never overruns its width of 4; the number itself is
  // still shown as received.
  EXPECT_EQ(progress_bar(140, "x", 4), "\r[####] 140% x\x1b[K");
}

TEST(EventTextTest, ProgressInWordsWithTimes) {
  const std::pair<const char*, const char*> stages[] = {
      {"slicing_swath_32_194", "swath 32 of 194"}, {"start_slicing", "preparing the swaths"},
      {"packaging", "packing the container file"}, {"finished", "finished"},
      {"some_new_stage", "some new stage"},
  };
  // Known labels get their own words. An unknown one, such as some_new_stage, is shown with its
  // underscores turned into blanks, so a stage added to the daemon stays readable.
  for (const auto& [label, words] : stages) EXPECT_EQ(stage_words(label), words);
  // Text in braces that arrives in a label is shown as it is and not filled in like a placeholder.
  EXPECT_EQ(stage_words("slicing_swath_{swaths}_2"), "swath {swaths} of 2");
  EXPECT_EQ(duration_text(0), "0:00");
  // Fractions of a second are dropped. Hours appear only when needed: 754 s is 12 * 60 + 34, while
  // 3723 s is 3600 + 2 * 60 + 3.
  EXPECT_EQ(duration_text(7.4), "0:07");
  EXPECT_EQ(duration_text(754), "12:34");
  EXPECT_EQ(duration_text(3723), "1:02:03");
  // The time left at the rate so far: 25% in 10 s leaves 30 s.
  EXPECT_EQ(timing_text(25, 10.0), "0:10 elapsed, about 0:30 left");
  // No estimate from the first percent, nor at the end.
  EXPECT_EQ(timing_text(1, 10.0), "0:10 elapsed");
  EXPECT_EQ(timing_text(100, 42.0), "0:42 elapsed");
  const std::string spin = spinner_line("making the thumbnail", 3.0);
  EXPECT_TRUE(spin.starts_with("\r")) << spin;
  EXPECT_NE(spin.find("making the thumbnail  0:03"), std::string::npos) << spin;
  // Both lines would show 0:00, so the difference has to be the spinner's mark, which changes with
  // the fraction of a second.
  EXPECT_NE(spinner_line("x", 0.0), spinner_line("x", 0.2));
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
    // An empty payload is valid and decodes to no bytes, so has_value() tells success from failure
    // here, not the length of the result.
    auto decoded = decode_avif_data_uri(std::string("data:image/avif;base64,") + text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes) << text;
  }
  // What is refused: another media type, a character outside the base64 alphabet, a lone fifth
  // character, whose 6 bits cannot make a byte, and padding in the middle, even though "Zg==" is
  // valid by itself.
  EXPECT_FALSE(decode_avif_data_uri("data:image/png;base64,Zm9v").has_value());
  EXPECT_FALSE(decode_avif_data_uri("data:image/avif;base64,Zm9v!").has_value());
  EXPECT_FALSE(decode_avif_data_uri("data:image/avif;base64,Zm9vY").has_value());
  EXPECT_FALSE(decode_avif_data_uri("data:image/avif;base64,Zg==Zg==").has_value());
}

}  // namespace
}  // namespace engine::client
