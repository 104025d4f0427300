/*
 * Feeds configuration text to the decoder, the file loader and the process-ending ConfigFrom, each
 * layer tested on top of the one before. A table of inputs fixes what decodeConfiguration accepts
 * or refuses, and separate tests cover which error wins and that a refusal changes nothing. The
 * loader tests then write real files and check the "ReadFile: " and "Bad json: " prefixes. Since
 * ConfigFrom ends its process on failure, it runs in a child program whose exit status and output
 * are compared with what loadConfiguration reports here for the same path.
 */
#include "common/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

// The expected records name only the fields a case sets; the rest are meant
// to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace repl {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// What a file decodes to: a record, or an error whose text holds `errorPart`.
struct DecodeCase {
  // Shown by SCOPED_TRACE when the case fails, as all cases share one test body.
  std::string name;
  std::string content;
  // Empty means that the content must be refused; FileFormat picks its branch by this.
  std::optional<ServiceConfiguration> expected;
  // An empty part is found at position 0 of any text, so such a case asks only for some non-empty
  // error.
  std::string errorPart;
};

DecodeCase accepted(std::string name, std::string content, ServiceConfiguration expected) {
  return {std::move(name), std::move(content), std::move(expected), ""};
}

// Leave out `errorPart` where the message is the JSON parser's own wording, which these tests
// don't pin down.
DecodeCase refused(std::string name, std::string content, std::string errorPart = "") {
  return {std::move(name), std::move(content), std::nullopt, std::move(errorPart)};
}

// An expected record starts from the defaults in ServiceConfiguration, so `{}` stands for
// FullPassEvery 3600 and ProtocolExtensions true, not for zeros. Designated initializers must
// follow the order in which the fields are declared, or the case won't compile.
std::vector<DecodeCase> decodeCases() {
  // Numbers are judged by their text, not their value: 6e1 is 60 but is refused for its "e", and
  // 60.0 for its point. 9223372036854775807 just fits, one more makes std::from_chars report a
  // range error, and -0 passes as 0. Under an unknown key the form isn't checked, so 1e400 is
  // ignored there. Errors name the field as declared, not as the file spells it, which is why the
  // "dbname" case looks for "DBName".
  return {
      accepted("every field by its exact name",
               R"({"CAKeyFile":"ca.pem","MyCertificateFile":"cert.pem","MyKeyFile":"key.pem",
                   "ValidPeers":["replica-client","other"],"ServiceAddress":":8443",
                   "DBUser":"replica","DBPassword":"secret","DBName":"wiki","Interval":300})",
               {.CAKeyFile = "ca.pem",
                .MyCertificateFile = "cert.pem",
                .MyKeyFile = "key.pem",
                .ValidPeers = {"replica-client", "other"},
                .ServiceAddress = ":8443",
                .DBUser = "replica",
                .DBPassword = "secret",
                .DBName = "wiki",
                .Interval = 300}),
      accepted("keys in lower case", R"({"dbuser":"u","cakeyfile":"c","interval":7})",
               {.CAKeyFile = "c", .DBUser = "u", .Interval = 7}),
      accepted("keys in upper case", R"({"DBUSER":"u","VALIDPEERS":["p"]})",
               {.ValidPeers = {"p"}, .DBUser = "u"}),
      accepted("keys in mixed case", R"({"dBuSeR":"u","sErViCeAdDrEsS":"h:1"})",
               {.ServiceAddress = "h:1", .DBUser = "u"}),
      accepted("a key written with escapes", R"({"DB\u0055ser":"u"})", {.DBUser = "u"}),
      accepted("the later of two equal keys wins", R"({"DBName":"first","DBName":"second"})",
               {.DBName = "second"}),
      accepted("the later key wins when the spellings differ in case",
               R"({"DBNAME":"first","dbname":"second"})", {.DBName = "second"}),
      accepted("a later exact key beats an earlier folded one", R"({"interval":1,"Interval":2})",
               {.Interval = 2}),
      accepted("a later list replaces the earlier one",
               R"({"ValidPeers":["a","b"],"validpeers":["c"]})", {.ValidPeers = {"c"}}),
      accepted("null values keep the empty value",
               R"({"DBUser":null,"ValidPeers":null,"Interval":null,"CAKeyFile":null})", {}),
      accepted("a null string after a value leaves the value", R"({"DBUser":"u","DBUser":null})",
               {.DBUser = "u"}),
      accepted("a null list after a list leaves no list",
               R"({"ValidPeers":["a"],"ValidPeers":null})", {}),
      accepted("a null element is an empty name", R"({"ValidPeers":["a",null]})",
               {.ValidPeers = {"a", ""}}),
      accepted("an empty list", R"({"ValidPeers":[]})", {}),
      accepted("the literal null", "null", {}),
      accepted("the literal null amid whitespace", " \n null \t", {}),
      accepted("the object with no members", "{}", {}),
      accepted("whitespace around the object", "\r\n\t {\"DBName\":\"w\"} \n", {.DBName = "w"}),
      accepted("unknown keys with any value are ignored",
               R"({"Other":{"a":[1,{"b":null}],"c":"x"},"More":[true,false,1.5e3,"s"],
                   "Flag":true,"Big":1e400,"Nothing":null,"DB_User":"near miss","DBUser":"u"})",
               {.DBUser = "u"}),
      accepted("field names inside an unknown member set nothing",
               R"({"nested":{"DBUser":"inner","Interval":"not a number"}})", {}),
      accepted("deeply nested unknown members",
               "{\"deep\":" + std::string(200, '[') + std::string(200, ']') + ",\"DBName\":\"w\"}",
               {.DBName = "w"}),
      accepted("Interval as a whole number", R"({"Interval":60})", {.Interval = 60}),
      accepted("Interval negative", R"({"Interval":-1})", {.Interval = -1}),
      accepted("Interval zero written as minus zero", R"({"Interval":-0})", {.Interval = 0}),
      accepted("Interval at the top of the signed 64-bit range",
               R"({"Interval":9223372036854775807})", {.Interval = INT64_MAX}),
      accepted("Interval at the bottom of the signed 64-bit range",
               R"({"Interval":-9223372036854775808})", {.Interval = INT64_MIN}),
      accepted("FullPassEvery given, in any letter case", R"({"fullpassevery":0})",
               {.FullPassEvery = 0}),
      accepted("FullPassEvery null keeps its default of an hour", R"({"FullPassEvery":null})",
               {.FullPassEvery = 3600}),
      accepted("the extensions switched off", R"({"ProtocolExtensions":false})",
               {.ProtocolExtensions = false}),
      accepted("the extensions switched on again",
               R"({"protocolextensions":false,"ProtocolExtensions":true})", {}),
      accepted("a null switch keeps the extensions on", R"({"ProtocolExtensions":null})", {}),
      accepted("a metrics address", R"({"MetricsAddress":"127.0.0.1:9464"})",
               {.MetricsAddress = "127.0.0.1:9464"}),
      accepted("a state file", R"({"statefile":"/var/lib/x/state.json"})",
               {.StateFile = "/var/lib/x/state.json"}),
      accepted("the server's limits, a size, a count and a place",
               R"({"SpoolTotalBytes":1048576,"maxstreams":0,"SpoolDirectory":"/srv/spool"})",
               {.MaxStreams = 0, .SpoolTotalBytes = 1048576, .SpoolDirectory = "/srv/spool"}),
      accepted("an empty key names no field", R"({"":"x","DBName":"w"})", {.DBName = "w"}),
      accepted("string escapes are decoded",
               R"({"DBPassword":"caf\u00e9\n\t\"q\"\\\/","DBName":"\ud83d\ude00"})",
               {.DBPassword = "caf\xc3\xa9\n\t\"q\"\\/", .DBName = "\xf0\x9f\x98\x80"}),

      refused("Interval as a string", R"({"Interval":"60"})",
              "json: cannot unmarshal string into field Interval of type int64"),
      refused("Interval with a fraction", R"({"Interval":60.5})", "Interval"),
      refused("Interval with a zero fraction", R"({"Interval":60.0})", "Interval"),
      refused("Interval with an exponent", R"({"Interval":6e1})", "Interval"),
      refused("Interval with a capital exponent", R"({"Interval":1E2})", "Interval"),
      refused("Interval past the signed 64-bit range", R"({"Interval":9223372036854775808})",
              "Interval"),
      refused("Interval below the signed 64-bit range", R"({"Interval":-9223372036854775809})",
              "Interval"),
      refused("Interval far too large", R"({"Interval":123456789012345678901234567890})",
              "Interval"),
      refused("Interval as a boolean", R"({"interval":true})", "Interval"),
      refused("the extensions switch as a string", R"({"ProtocolExtensions":"false"})",
              "json: cannot unmarshal string into field ProtocolExtensions of type bool"),
      refused("the extensions switch as a number", R"({"ProtocolExtensions":0})",
              "ProtocolExtensions"),
      refused("ValidPeers as a single string", R"({"ValidPeers":"replica-client"})", "ValidPeers"),
      refused("ValidPeers holding a number", R"({"ValidPeers":["a",1]})", "ValidPeers"),
      refused("ValidPeers holding an object", R"({"ValidPeers":[{}]})", "ValidPeers"),
      refused("ValidPeers holding a list", R"({"ValidPeers":[["a"]]})", "ValidPeers"),
      refused("a number for a string field", R"({"DBUser":5})", "DBUser"),
      refused("an object for a string field", R"({"dbname":{"x":"y"}})", "DBName"),
      refused("a list for a string field", R"({"MyKeyFile":["k"]})", "MyKeyFile"),
      refused("a wrong form after a good member", R"({"DBUser":"u","DBPassword":false})",
              "DBPassword"),
      refused("a top-level list", R"([{"DBUser":"u"}])", "ServiceConfiguration"),
      refused("a top-level string", R"("text")", "ServiceConfiguration"),
      refused("a top-level number", "5", "ServiceConfiguration"),
      refused("a top-level boolean", "true", "ServiceConfiguration"),
      refused("a byte-order mark", "\xef\xbb\xbf{}"),
      refused("an empty file", ""),
      refused("whitespace only", " \n\t "),
      refused("trailing data", "{} x"),
      refused("a second value", "{}{}"),
      refused("null followed by null", "null null"),
      refused("a trailing comma", R"({"DBUser":"u",})"),
      refused("single quotes", "{'DBUser':'u'}"),
      refused("an unterminated object", R"({"DBUser":"u")"),
      refused("an unterminated string", R"({"DBUser":"u)"),
      refused("a comment", R"({/* note */"DBUser":"u"})"),
      refused("a bad escape", R"({"DBUser":"\x"})"),
      refused("a raw line feed in a string", "{\"DBUser\":\"a\nb\"}"),
      refused("bad syntax inside an unknown member", R"({"other":[1,2,]})"),
  };
}

TEST(ConfigDecode, FileFormat) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that nothing set by one case can satisfy or spoil the next.
    ServiceConfiguration settings;
    Status error = decodeConfiguration(c.content, settings);
    if (c.expected) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't called on
      // a status that is ok.
      EXPECT_TRUE(error.ok()) << error.error().text;
      // The comparison covers all fields, so a value that lands in the wrong field fails the case
      // as well.
      EXPECT_EQ(settings, *c.expected);
    } else {
      // The lines below read the error, so this has to stop here; it leaves the whole test, and
      // later cases don't run.
      ASSERT_FALSE(error.ok());
      EXPECT_FALSE(error.error().text.empty());
      EXPECT_NE(error.error().text.find(c.errorPart), std::string::npos) << error.error().text;
    }
  }
}

// The text of a malformed document is the syntax error, even when a member
// before the fault had the wrong form.
TEST(ConfigDecode, SyntaxErrorOutranksWrongForm) {
  ServiceConfiguration settings;
  // Shows first that the wrong form alone is an error, so the second call really holds two faults
  // to choose from.
  Status wrongForm = decodeConfiguration(R"({"Interval":"60"})", settings);
  // The parser keeps the form error and reads on; decodeConfiguration looks at it only after
  // checking for leftover input, so "trailing" decides the message.
  Status both = decodeConfiguration(R"({"Interval":"60"} trailing)", settings);
  ASSERT_FALSE(wrongForm.ok());
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text.find("Interval"), std::string::npos) << both.error().text;
}

TEST(ConfigDecode, RefusedFileLeavesRecordAsItWas) {
  ServiceConfiguration before{.ValidPeers = {"kept"}, .DBUser = "kept", .Interval = 9};
  ServiceConfiguration settings = before;
  // The bad number comes last on purpose: by then the new DBUser and ValidPeers have already been
  // applied to the decoder's working copy. Decoding straight into `settings` would leave "new" and
  // "x" behind.
  ASSERT_FALSE(
      decodeConfiguration(R"({"DBUser":"new","ValidPeers":["x"],"Interval":1.5})", settings).ok());
  EXPECT_EQ(settings, before);
  // A null document succeeds without setting any field, so the record keeps its earlier values
  // instead of going back to the defaults.
  ASSERT_TRUE(decodeConfiguration("null", settings).ok());
  EXPECT_EQ(settings, before);
}

class ConfigLoad : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one gets its own directory.
  TempDir dir_{"config-test"};
};

TEST_F(ConfigLoad, ReadsAndDecodesTheFile) {
  std::string path = dir_.write("client.json", R"({"DBName":"wiki","Interval":300})");
  ServiceConfiguration settings;
  EXPECT_TRUE(loadConfiguration(path, settings).ok());
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(settings, (ServiceConfiguration{.DBName = "wiki", .Interval = 300}));
}

TEST_F(ConfigLoad, UnreadableFilesAreReadFileErrorsNamingThePath) {
  std::string missing = (dir_.path() / "missing.json").string();
  std::string directory = (dir_.path() / "sub").string();
  // Written only so that "sub" exists as a directory. Opening a directory for reading works on
  // Linux and the read itself fails, which is a different failure from a path that isn't there.
  dir_.write("sub/placeholder", "");
  for (const std::string& path : {missing, directory}) {
    SCOPED_TRACE(path);
    ServiceConfiguration settings;
    Status error = loadConfiguration(path, settings);
    ASSERT_FALSE(error.ok());
    EXPECT_TRUE(error.error().text.starts_with("ReadFile: ")) << error.error().text;
    EXPECT_NE(error.error().text.find(path), std::string::npos) << error.error().text;
  }
}

TEST_F(ConfigLoad, UnpermittedFileIsReadFileError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::string path = dir_.write("locked.json", "{}");
  // Mode 0 takes reading away from the owner too. The file can still be deleted afterwards, since
  // that depends on the directory's permissions.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ServiceConfiguration settings;
  Status error = loadConfiguration(path, settings);
  ASSERT_FALSE(error.ok());
  EXPECT_TRUE(error.error().text.starts_with("ReadFile: ")) << error.error().text;
}

TEST_F(ConfigLoad, UndecodableFileIsBadJsonWithTheDecoderText) {
  std::string content = R"({"ValidPeers":"one"})";
  std::string path = dir_.write("server.json", content);
  ServiceConfiguration settings;
  // The expected text is taken from the decoder instead of being written out, so rewording a
  // message doesn't break this test. Here the loaded text is "Bad json: json: cannot unmarshal
  // string into field ValidPeers of type array of strings".
  Status decoded = decodeConfiguration(content, settings);
  Status loaded = loadConfiguration(path, settings);
  ASSERT_FALSE(decoded.ok());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text, "Bad json: " + decoded.error().text);
}

TEST(ConfigPrefix, LocalDateAndTimeThenBlank) {
  // regex_match must cover the whole string, so the blank at the end is required and nothing may
  // follow it.
  EXPECT_TRUE(std::regex_match(localLogLinePrefix(),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

// ConfigFrom ends the process; the probe program calls it on the file named
// by its argument and prints the record only if it returns.
class ConfigExit : public ::testing::Test {
 protected:
  struct Outcome {
    // The exit status, or -1000 when the probe didn't end in time, a value that no test expects.
    int status;
    std::string out, err;
  };

  // Runs the probe in a fixed zone 5 h 30 min east of UTC, so that the dated
  // line shows whether local time is used.
  Outcome runProbe(const std::string& path) {
    // POSIX counts TZ offsets westward, so "-5:30" means 5 h 30 min ahead of UTC. The working
    // directory is what relative paths in these tests are resolved against.
    ChildProcess probe(
        CONFIG_PROBE_PATH,
        {.args = {path}, .workingDirectory = dir_.path().string(), .environment = {"TZ=IST-5:30"}});
    std::optional<int> status = probe.waitExit(std::chrono::seconds(30));
    // Not an ASSERT, because those return without a value and can't be used in a function that
    // returns one.
    EXPECT_TRUE(status) << "probe still running";
    return {status.value_or(-1000), probe.stdoutText(), probe.stderrText()};
  }

  // Gives the probe's local time without touching this process's own zone: the moment is shifted
  // by 19800 seconds and then broken down as UTC. For 03:35:02 UTC it gives 09:05:02. The blank
  // that ends the real prefix is left out, as the pattern in expectFatalLine keeps it outside the
  // stamp's group.
  static std::string probeZoneStamp(std::time_t when) {
    when += 5 * 3600 + 30 * 60;
    std::tm shifted{};
    ::gmtime_r(&when, &shifted);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &shifted);
    return text;
  }

  // Runs the probe on `path`, checks that it ended at once with status 1
  // after one dated line on standard error, and returns the line's message.
  std::string expectFatalLine(const std::string& path) {
    // Taken before the probe starts, with `latest` taken after it ends, so the line's stamp must
    // lie between them however slow the run is.
    std::string earliest = probeZoneStamp(std::time(nullptr));
    Outcome outcome = runProbe(path);
    std::string latest = probeZoneStamp(std::time(nullptr));
    EXPECT_EQ(outcome.status, 1);
    // The probe prints the record right after ConfigFrom, so any output would mean that the call
    // came back.
    EXPECT_EQ(outcome.out, "") << "ConfigFrom returned";
    std::smatch line;
    // Group 1 is the stamp, group 2 the message and group 3, inside it, only the kind. The message
    // can't contain a line feed and one must end the text, so a second line fails the match.
    if (!std::regex_match(
            outcome.err, line,
            std::regex(
                R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ((ReadFile|Bad json): [^\n]+)\n)"))) {
      ADD_FAILURE() << "standard error: " << outcome.err;
      // An empty message also fails the callers' checks on how it starts.
      return "";
    }
    // Comparing strings is enough here: the stamp is zero-padded and runs from year down to
    // second, so text order is time order.
    EXPECT_GE(line[1].str(), earliest);
    EXPECT_LE(line[1].str(), latest);
    return line[2].str();
  }

  // Loads in this process, so `path` must be absolute to name the same file as in the probe. "(no
  // error)" can't equal a message from expectFatalLine, which starts with one of the two kinds.
  std::string expectedMessage(const std::string& path) {
    ServiceConfiguration settings;
    Status error = loadConfiguration(path, settings);
    return !error.ok() ? error.error().text : "(no error)";
  }

  TempDir dir_{"config-exit"};
};

TEST_F(ConfigExit, UnreadableOrUndecodableFileEndsWithStatusOneAndOneLine) {
  struct ExitCase {
    std::string path;
    std::string kind;
  };
  // The first two fail while being read. The others are read without trouble and fail in the
  // decoder, even the empty file, so they must be reported as bad JSON.
  std::vector<ExitCase> cases = {
      {dir_.path() / "missing.json", "ReadFile: "},
      {dir_.path().string(), "ReadFile: "},
      {dir_.write("empty.json", ""), "Bad json: "},
      {dir_.write("blank.json", "  \n"), "Bad json: "},
      {dir_.write("bom.json", "\xef\xbb\xbf{}"), "Bad json: "},
      {dir_.write("interval.json", R"({"Interval":6e1})"), "Bad json: "},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.path);
    std::string message = expectFatalLine(c.path);
    EXPECT_TRUE(message.starts_with(c.kind)) << message;
    EXPECT_EQ(message, expectedMessage(c.path));
  }
}

// A relative path is read from the working directory and named as given.
TEST_F(ConfigExit, RelativePathIsResolvedInTheWorkingDirectory) {
  // Has to run before the file is written below: at this point the name doesn't exist in the
  // probe's directory.
  std::string message = expectFatalLine("server.json");
  EXPECT_TRUE(message.starts_with("ReadFile: ")) << message;
  EXPECT_NE(message.find("server.json"), std::string::npos) << message;
  // The message must repeat the path as given, not one expanded to the full directory.
  EXPECT_EQ(message.find(dir_.path().string()), std::string::npos) << message;

  // The same name now gives another kind of error, which shows that the probe found this very
  // file. The content is valid JSON but a top-level list, so it is refused for its form.
  dir_.write("server.json", "[]");
  message = expectFatalLine("server.json");
  EXPECT_TRUE(message.starts_with("Bad json: ")) << message;
}

TEST_F(ConfigExit, ValidFileReturnsFilledRecord) {
  // The key in lower case takes the case-insensitive match through the whole program, not just the
  // decoder.
  std::string path = dir_.write("client.json", R"({"dbname":"wiki","Interval":300})");
  Outcome outcome = runProbe(path);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_NE(outcome.out.find("DBName=wiki\n"), std::string::npos) << outcome.out;
  // The line feed in the pattern pins the end of the value, so 3000 wouldn't pass for 300.
  EXPECT_NE(outcome.out.find("Interval=300\n"), std::string::npos) << outcome.out;
}

}  // namespace
}  // namespace repl
