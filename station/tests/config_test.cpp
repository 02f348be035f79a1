// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "station/config.hpp"
#include "station/tests/config_test_util.hpp"

namespace station {
namespace {

using testutil::TempDir;

// The members of a file as raw JSON texts, in file order; a value of nullopt leaves the
// member out.
using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Values go in exactly as given, so a string needs its own quotes: {"port", "0"} gives {"port":
// 0}. The space after each colon and comma differs from the compact form a repair writes, which
// makes a rewrite visible in the bytes.
std::string objectText(const Members& m) {
    std::string out = "{";
    bool first = true;
    for (auto& [k, v] : m) {
        if (!v) continue;
        if (!first) out += ", ";
        // Cleared only once a member is written, so left-out members at the front cause no stray
        // comma.
        first = false;
        out += "\"" + k + "\": " + *v;
    }
    return out + "}";
}

// A complete, valid file with the given members replaced (or removed).
Members validWith(const Members& changes) {
    Members m = {
        {"host", "\"reflector.example\""}, {"port", "5300"},           {"callsign", "\"Q0XYZ\""},
        {"authKey", "\"secret\""},         {"talkGroup", "91"},        {"protocol", "\"v2\""},
        {"certificateDir", "\"certs\""},   {"enableLogging", "false"}, {"logFile", "\"/tmp/orva.log\""},
    };
    for (auto& [k, v] : changes) {
        bool found = false;
        for (auto& [mk, mv] : m) {
            if (mk == k) {
                mv = v;
                found = true;
            }
        }
        if (!found) m.emplace_back(k, v);
    }
    return m;
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The default logFile lies under HOME, so HOME must point into this test's own directory
        // before anything is loaded. The variable belongs to the whole process, and each test sets
        // it again here.
        home = dir.file("home");
        ::mkdir(home.c_str(), 0755);
        ::setenv("HOME", home.c_str(), 1);
        // Only the name is chosen; the file does not exist until a test writes it.
        path = dir.file("station.json");
    }

    // Writes the members and loads the file as the station does at start.
    LoadResult load(const Members& m) {
        testutil::writeFile(path, objectText(m));
        auto r = loadConfig(path);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a hard error is
        // recorded here and the caller gets an empty LoadResult instead of a bad dereference.
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        return r ? *r : LoadResult{};
    }
    // The exact bytes a repair writes for an empty object: compact, in fixed order, with a final
    // newline and without the optional preferences.
    std::string defaults() const {
        return "{\"host\":\"\",\"port\":0,\"callsign\":\"\",\"authKey\":\"\",\"talkGroup\":0,\"protocol\":\"v2\","
               "\"certificateDir\":\"./orvalink\",\"enableLogging\":false,\"logFile\":\"" +
               home + "/orvalink.log\"}\n";
    }
    // The same defaults as a form. Fields not set here keep the initial values of ConfigForm.
    ConfigForm templ() const {
        ConfigForm f;
        f.protocol = "v2";
        f.certificateDir = "./orvalink";
        f.logFile = home + "/orvalink.log";
        return f;
    }

    TempDir dir;
    std::string home, path;
};

TEST_F(ConfigFile, MissingFileGivesTemplateAndWritesNothing) {
    auto r = loadConfig(path);
    ASSERT_TRUE(r.has_value());
    // A missing file is neither a hard error nor a complaint: the result has a value, ok is false
    // and the message is empty, which sets it apart from a refused file.
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, "");
    EXPECT_EQ(r->form, templ());
    EXPECT_EQ(r->cfg, Loaded{});
    EXPECT_FALSE(testutil::exists(path));
}

TEST_F(ConfigFile, EmptyObjectAndNullAreRepairedThenRefusedForPort) {
    // A top-level null, even with white space around it, counts as an object without members.
    for (const char* text : {"{}", "null", " \r\n\tnull\n"}) {
        SCOPED_TRACE(text);
        testutil::writeFile(path, text);
        auto r = loadConfig(path);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->ok);
        // The added default port is 0, which is out of range. The verdict comes after the repair,
        // so the file already holds the defaults when it is refused.
        EXPECT_EQ(r->message, "port is invalid");
        EXPECT_EQ(r->cfg, Loaded{});
        EXPECT_EQ(r->form, templ());
        EXPECT_EQ(testutil::readFile(path), defaults());
    }
}

TEST_F(ConfigFile, BlankProtocolIsRewrittenAndOtherMembersDropped) {
    // The blank protocol is what causes the rewrite. "extra" and "Host" are unknown names, since
    // member names are case-sensitive, and a rewrite carries over known members only.
    auto r = load(validWith({{"protocol", "\" \""}, {"extra", "{\"a\": [1, 2]}"}, {"Host", "\"x\""}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.cfg.protocolMajor, 2);
    EXPECT_EQ(r.cfg.host, "reflector.example");
    EXPECT_EQ(testutil::readFile(path),
              "{\"host\":\"reflector.example\",\"port\":5300,\"callsign\":\"Q0XYZ\",\"authKey\":\"secret\","
              "\"talkGroup\":91,\"protocol\":\"v2\",\"certificateDir\":\"certs\",\"enableLogging\":false,"
              "\"logFile\":\"/tmp/orva.log\"}\n");
}

TEST_F(ConfigFile, RepairKeepsPresentMembersAsWrittenAndTheFileMode) {
    // Raw texts survive byte for byte, escapes and non-ASCII included.
    testutil::writeFile(
        path,
        objectText(
            validWith({{"logFile", std::nullopt}, {"host", "\"r\\u00e9flector \\\"x\\\" <&>\""}, {"other", "true"}})),
        0640);
    auto r = loadConfig(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok) << r->message;
    EXPECT_EQ(r->cfg.host,
              "r\xc3\xa9"
              "flector \"x\" <&>");
    EXPECT_EQ(testutil::modeOf(path), 0640u);
    EXPECT_TRUE(testutil::tempFiles(dir.path()).empty());
    std::string text = testutil::readFile(path);
    EXPECT_TRUE(text.starts_with("{\"host\":\"r\\u00e9flector \\\"x\\\" <&>\",\"port\":5300,")) << text;
    EXPECT_TRUE(text.ends_with(",\"enableLogging\":false,\"logFile\":\"" + home + "/orvalink.log\"}\n")) << text;
    EXPECT_EQ(text.find("other"), std::string::npos);
}

TEST_F(ConfigFile, EachMemberThatTriggersTheRepairDoesSoAlone) {
    const struct {
        const char* member;
        std::string written;  // its text in the rewritten file
    } cases[] = {
        {"certificateDir", "\"./orvalink\""},
        {"enableLogging", "false"},
        {"logFile", "\"" + home + "/orvalink.log\""},
        {"protocol", "\"v2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        auto r = load(validWith({{c.member, std::nullopt}}));
        EXPECT_TRUE(r.ok) << r.message;
        // The rewrite writes every member compactly, in the file's order.
        std::string want = "{";
        for (auto& [k, v] : validWith({{c.member, c.written}}))
            want += (want.size() > 1 ? "," : "") + ("\"" + k + "\":" + *v);
        EXPECT_EQ(testutil::readFile(path), want + "}\n");
    }
}

TEST_F(ConfigFile, CompleteFileIsNotRewritten) {
    // An unknown member alone is no reason to rewrite. Had the file been rewritten, "extra" and
    // the spaces would be gone.
    std::string text = objectText(validWith({{"extra", "1"}}));
    testutil::writeFile(path, text);
    auto r = loadConfig(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(testutil::readFile(path), text);
}

// One change to the valid file and the verdict expected for it. ok and message are independent: a
// true ok with a message means the station can connect but some setting was not usable.
struct Case {
    // Becomes part of the test's name, so it must be unique in the list and made of letters and
    // digits.
    std::string name;
    Members changes;
    bool ok;
    std::string message;
};

// ConfigFile already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Validation : public ConfigFile, public ::testing::WithParamInterface<Case> {};

TEST_P(Validation, GivesTheVerdict) {
    const Case& c = GetParam();
    auto r = load(validWith(c.changes));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.message);
    if (!r.ok) {
        // A refused file hands out no partly filled settings.
        EXPECT_EQ(r.cfg, Loaded{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Members, Validation,
    ::testing::Values(
        Case{"PortAsString", {{"port", "\"8080\""}}, false, "port has the wrong type"},
        Case{"PortFraction", {{"port", "8080.0"}}, false, "port is invalid"},
        Case{"PortExponent", {{"port", "8e3"}}, false, "port is invalid"},
        Case{"PortZero", {{"port", "0"}}, false, "port is invalid"},
        Case{"PortTooLarge", {{"port", "65536"}}, false, "port is invalid"},
        Case{"PortOverflow", {{"port", "99999999999999999999"}}, false, "port is invalid"},
        Case{"PortNull", {{"port", "null"}}, false, "port has the wrong type"},
        Case{"PortMissing", {{"port", std::nullopt}}, false, "port is invalid"},
        Case{"PortHighest", {{"port", "65535"}}, true, ""},
        Case{"TalkGroupHighest", {{"talkGroup", "4294967295"}}, true, ""},
        Case{"TalkGroupTooLarge", {{"talkGroup", "4294967296"}}, false, "talkGroup is invalid"},
        Case{"TalkGroupZero", {{"talkGroup", "0"}}, false, "talkGroup is invalid"},
        Case{"TalkGroupNegative", {{"talkGroup", "-1"}}, false, "talkGroup is invalid"},
        Case{"CallsignTooLong", {{"callsign", "\"Q0XYZ-1234\""}}, false, "callsign is invalid"},
        Case{"CallsignNoDigit", {{"callsign", "\"1ABC\""}}, false, "callsign is invalid"},
        Case{"CallsignSpaces", {{"callsign", "\"   \""}}, false, "callsign is empty"},
        Case{"CallsignMissing", {{"callsign", std::nullopt}}, false, "callsign is empty"},
        Case{"CallsignNonASCIIDigit", {{"callsign", "\"Q\xd9\xa3XYZ\""}}, false, "callsign is invalid"},
        Case{"CallsignNumber", {{"callsign", "7"}}, false, "callsign has the wrong type"},
        Case{"ProtocolCapital", {{"protocol", "\"V3\""}}, false, "protocol is invalid"},
        Case{"ProtocolNumber", {{"protocol", "3"}}, false, "protocol has the wrong type"},
        Case{"HostNull", {{"host", "null"}}, false, "host has the wrong type"},
        Case{"HostBlank", {{"host", "\"  \""}}, false, "host is empty"},
        Case{"HostMissing", {{"host", std::nullopt}}, false, "host is empty"},
        Case{"PortBeforeHost", {{"host", std::nullopt}, {"port", std::nullopt}}, false, "port is invalid"},
        Case{"AuthKeySpaces", {{"authKey", "\" \\t \""}}, false, "authKey is empty"},
        Case{"AuthKeyMissing", {{"authKey", std::nullopt}}, false, "authKey is empty"},
        Case{"AuthKeyObject", {{"authKey", "{}"}}, false, "authKey has the wrong type"},
        Case{"CertDirBlank", {{"certificateDir", "\" \""}}, true, "certificateDir is empty"},
        Case{"CertDirNumber", {{"certificateDir", "5"}}, true, "certificateDir has the wrong type"},
        Case{"LogRelative", {{"enableLogging", "true"}, {"logFile", "\"log.txt\""}}, true, "Cannot write log.txt"},
        Case{"LogBlank", {{"enableLogging", "true"}, {"logFile", "\" \""}}, true, "Cannot write logFile"},
        Case{"LogAbsolute", {{"enableLogging", "true"}, {"logFile", "\" /var/x.log \""}}, true, ""},
        Case{"LogWrongKindEnabled", {{"enableLogging", "true"}, {"logFile", "5"}}, true, "logFile has the wrong type"},
        Case{"LogWrongKindDisabled", {{"logFile", "5"}}, true, ""},
        Case{"EnableLoggingString", {{"enableLogging", "\"yes\""}}, true, "enableLogging has the wrong type"},
        Case{"EnableLoggingNull", {{"enableLogging", "null"}}, true, "enableLogging has the wrong type"},
        // A NUL would cut the name short where the system takes it.
        Case{"HostNul", {{"host", "\"127.0.0.1\\u0000.example\""}}, false, "host is invalid"},
        Case{"CertDirNul", {{"certificateDir", "\"/d/certs\\u0000x\""}}, true, "certificateDir is invalid"},
        Case{"LogNul",
             {{"enableLogging", "true"}, {"logFile", "\"/d/real.log\\u0000.bak\""}},
             true,
             "logFile is invalid"},
        Case{"LogNulLoggingOff", {{"logFile", "\"/d/real.log\\u0000.bak\""}}, true, ""}),
    [](const auto& info) { return info.param.name; });

// The device and key preferences are optional: a good value is used, a wrong one keeps
// its default and is named in the notice; either way the connection settings stand.
struct PrefCase {
    std::string name;
    Members changes;
    // Expected both as the overall message and as the preference notice, since these files have no
    // other problem to report.
    std::string message;
    std::string input, output;
    // The levels in use after any fallback, not the numbers in the file.
    int64_t gain, volume;
    std::string key;
    bool toggle;
};

class Preferences : public ConfigFile, public ::testing::WithParamInterface<PrefCase> {};

TEST_P(Preferences, AreReadWithoutTouchingTheFile) {
    const PrefCase& c = GetParam();
    // Kept for comparison: the base file is complete, so neither a good nor a wrong preference may
    // cause a rewrite.
    const std::string text = objectText(validWith(c.changes));
    testutil::writeFile(path, text);
    auto r = loadConfig(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->cfg.prefNotice, c.message);
    EXPECT_EQ(r->cfg.host, "reflector.example");
    EXPECT_EQ(r->cfg.inputDevice, c.input);
    EXPECT_EQ(r->cfg.outputDevice, c.output);
    EXPECT_EQ(r->cfg.micGain, c.gain);
    EXPECT_EQ(r->cfg.speakerVolume, c.volume);
    EXPECT_EQ(r->cfg.pttKey, c.key);
    EXPECT_EQ(r->cfg.pttToggle, c.toggle);
    // The form shows what is used.
    EXPECT_EQ(r->form.inputDevice, c.input);
    EXPECT_EQ(r->form.micGain, c.gain);
    // The form carries the mode as a label, "hold" also when the file has no pttMode.
    EXPECT_EQ(r->form.pttMode, c.toggle ? "toggle" : "hold");
    EXPECT_EQ(testutil::readFile(path), text);
}

INSTANTIATE_TEST_SUITE_P(
    Members, Preferences,
    ::testing::Values(
        PrefCase{"Absent", {}, "", "", "", 100, 100, "", false},
        PrefCase{"AllSet",
                 {{"inputDevice", "\" usb-mic \""},
                  {"outputDevice", "\"headset\""},
                  {"micGain", "150"},
                  {"speakerVolume", "0"},
                  {"pttKey", "\"F9\""},
                  {"pttMode", "\"toggle\""}},
                 "",
                 "usb-mic",
                 "headset",
                 150,
                 0,
                 "F9",
                 true},
        PrefCase{"EmptyStringsAreDefaults",
                 {{"inputDevice", "\"\""}, {"pttKey", "\" \""}, {"pttMode", "\"\""}},
                 "",
                 "",
                 "",
                 100,
                 100,
                 "",
                 false},
        PrefCase{"HighestLevels", {{"micGain", "200"}, {"speakerVolume", "200"}}, "", "", "", 200, 200, "", false},
        PrefCase{"GainTooHigh",
                 {{"micGain", "201"}, {"pttKey", "\"F9\""}},
                 "micGain is invalid",
                 "",
                 "",
                 100,
                 100,
                 "F9",
                 false},
        PrefCase{"VolumeNegative", {{"speakerVolume", "-1"}}, "speakerVolume is invalid", "", "", 100, 100, "", false},
        PrefCase{"GainFraction", {{"micGain", "50.5"}}, "micGain is invalid", "", "", 100, 100, "", false},
        PrefCase{"GainAsString", {{"micGain", "\"50\""}}, "micGain has the wrong type", "", "", 100, 100, "", false},
        PrefCase{"DeviceNumber",
                 {{"inputDevice", "3"}, {"outputDevice", "\"hs\""}},
                 "inputDevice has the wrong type",
                 "",
                 "hs",
                 100,
                 100,
                 "",
                 false},
        PrefCase{"KeyNull", {{"pttKey", "null"}}, "pttKey has the wrong type", "", "", 100, 100, "", false},
        PrefCase{"ModeUnknown", {{"pttMode", "\"Toggle\""}}, "pttMode is invalid", "", "", 100, 100, "", false},
        PrefCase{"FirstWrongOneIsNamed",
                 {{"pttMode", "true"}, {"speakerVolume", "900"}},
                 "speakerVolume is invalid",
                 "",
                 "",
                 100,
                 100,
                 "",
                 false}),
    [](const auto& info) { return info.param.name; });

// The microphone's processing stages: booleans, on when absent; any other kind keeps the
// default, is named in the notice (after the preferences before it) and leaves the file
// as it is.
TEST_F(ConfigFile, MicrophoneProcessingMembers) {
    struct {
        Members changes;
        bool autoGain, noiseSuppression;
        std::string message;
    } cases[] = {
        {{}, true, true, ""},
        {{{"autoGain", "false"}, {"noiseSuppression", "false"}}, false, false, ""},
        {{{"autoGain", "true"}, {"noiseSuppression", "false"}}, true, false, ""},
        {{{"autoGain", "\"false\""}}, true, true, "autoGain has the wrong type"},
        {{{"autoGain", "0"}, {"noiseSuppression", "false"}}, true, false, "autoGain has the wrong type"},
        {{{"noiseSuppression", "null"}, {"autoGain", "false"}}, false, true, "noiseSuppression has the wrong type"},
        {{{"autoGain", "[]"}, {"noiseSuppression", "{}"}}, true, true, "autoGain has the wrong type"},
        {{{"noiseSuppression", "1"}, {"pttMode", "\"latch\""}}, true, true, "pttMode is invalid"},
    };
    for (auto& c : cases) {
        const std::string text = objectText(validWith(c.changes));
        SCOPED_TRACE(text);
        testutil::writeFile(path, text);
        auto r = loadConfig(path);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->ok);
        EXPECT_EQ(r->message, c.message);
        EXPECT_EQ(r->cfg.autoGain, c.autoGain);
        EXPECT_EQ(r->cfg.noiseSuppression, c.noiseSuppression);
        EXPECT_EQ(r->form.autoGain, c.autoGain);
        EXPECT_EQ(r->form.noiseSuppression, c.noiseSuppression);
        EXPECT_EQ(testutil::readFile(path), text);
    }

    // A repair keeps them as written and adds none; one of the wrong kind blocks it.
    auto r = load(validWith({{"logFile", std::nullopt}, {"noiseSuppression", "false"}}));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(testutil::readFile(path).ends_with("/orvalink.log\",\"noiseSuppression\":false}\n"))
        << testutil::readFile(path);
    r = load(validWith({{"logFile", std::nullopt}}));
    EXPECT_EQ(testutil::readFile(path).find("autoGain"), std::string::npos);
    const std::string wrong = objectText(validWith({{"logFile", std::nullopt}, {"autoGain", "\"no\""}}));
    testutil::writeFile(path, wrong);
    auto blocked = loadConfig(path);
    ASSERT_TRUE(blocked.has_value());
    EXPECT_TRUE(blocked->ok);
    EXPECT_EQ(blocked->message, "autoGain has the wrong type");
    EXPECT_EQ(testutil::readFile(path), wrong);
}

// Old files have no preferences: a repair adds none, and one that has them keeps them as
// written; a preference of the wrong kind blocks the repair like any wrong member.
TEST_F(ConfigFile, RepairKeepsPreferencesAndAddsNone) {
    auto r = load(validWith({{"logFile", std::nullopt}}));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(testutil::readFile(path).ends_with("\"logFile\":\"" + home + "/orvalink.log\"}\n"));

    r = load(validWith(
        {{"logFile", std::nullopt}, {"pttMode", "\"toggle\""}, {"micGain", " 80 "}, {"outputDevice", "\"h\\u00e9\""}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.cfg.outputDevice, "h\xc3\xa9");
    EXPECT_TRUE(testutil::readFile(path).ends_with("\"logFile\":\"" + home +
                                                   "/orvalink.log\",\"outputDevice\":\"h\\u00e9\",\"micGain\":80,"
                                                   "\"pttMode\":\"toggle\"}\n"))
        << testutil::readFile(path);

    const std::string text = objectText(validWith({{"logFile", std::nullopt}, {"micGain", "\"80\""}}));
    testutil::writeFile(path, text);
    auto blocked = loadConfig(path);
    ASSERT_TRUE(blocked.has_value());
    EXPECT_TRUE(blocked->ok);
    EXPECT_EQ(blocked->message, "micGain has the wrong type");
    EXPECT_EQ(testutil::readFile(path), text);
}

TEST_F(ConfigFile, RefusedFormShowsUsableValuesAsWritten) {
    // A plain integer is shown even when out of range, so 65536 and -3 reach the form. Strings,
    // fractions, exponents and zero all show as 0.
    struct {
        const char* port;
        int64_t shown;
    } cases[] = {{"\"8080\"", 0}, {"8080.0", 0}, {"0", 0}, {"65536", 65536}, {"-3", -3}, {"1e2", 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.port);
        // The capital V3 keeps each of these files refused, whatever the port is.
        auto r = load(validWith({{"port", c.port}, {"host", "\" h \""}, {"protocol", "\"V3\""}}));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.form.port, c.shown);
        // The form keeps the spaces; trimming applies to the settings, not to what the user typed.
        EXPECT_EQ(r.form.host, " h ");
        EXPECT_EQ(r.form.protocol, "v2");  // V3 is not a usable label
        EXPECT_EQ(r.form.talkGroup, 91);
        EXPECT_EQ(r.form.certificateDir, "certs");
    }
}

TEST_F(ConfigFile, CallsignIsTrimmedAndFullyUpperCased) {
    struct {
        const char* raw;
        const char* held;
    } cases[] = {
        {"\" q0xyz-7 \"", "Q0XYZ-7"},
        {"\"q0xy\xc3\x9f\"", "Q0XYSS"},        // ß has the two-letter upper case SS
        {"\"\\u00a0q0xyz\\u3000\"", "Q0XYZ"},  // Unicode spaces are trimmed too
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = load(validWith({{"callsign", c.raw}}));
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.cfg.callsign, c.held);
    }
    auto r = load(validWith({{"callsign", "\" q0xyz-7 \""}}));
    EXPECT_EQ(r.form.callsign, " q0xyz-7 ");
}

TEST_F(ConfigFile, ProtocolValues) {
    // Labels are trimmed, and an empty or absent one means v2. The latter two also cause a repair,
    // which does not affect the verdict.
    struct {
        std::optional<std::string> raw;
        uint16_t major;
    } cases[] = {{"\"v3\"", 3}, {"\" v3 \"", 3}, {"\"v2\"", 2}, {"\"\"", 2}, {std::nullopt, 2}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.raw.value_or("(absent)"));
        auto r = load(validWith({{"protocol", c.raw}}));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.cfg.protocolMajor, c.major);
    }
}

TEST_F(ConfigFile, AuthKeyKeepsItsSpaces) {
    // Spaces may be part of the key, so it is held untrimmed. Trimming serves only to detect a
    // blank one, which is refused as empty.
    auto r = load(validWith({{"authKey", "\"  k e y \""}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.cfg.authKey, "  k e y ");
    EXPECT_EQ(r.form.authKey, "  k e y ");
}

TEST_F(ConfigFile, WrongKindsBlockTheRepair) {
    // Each file lacks certificateDir and logFile, which would otherwise be added.
    Members cases[] = {
        {{"protocol", "3"}},
        {{"enableLogging", "\"yes\""}},
        {{"enableLogging", "true"}, {"logFile", "[]"}},
        {{"port", "\"8080\""}, {"logFile", std::nullopt}},
    };
    for (auto& c : cases) {
        Members m = validWith(c);
        // Gives every case a missing member, so an unchanged file shows that the repair was
        // blocked and not merely unneeded.
        std::erase_if(m, [](auto& kv) { return kv.first == "certificateDir"; });
        // A logFile set by the case itself must stay: removing the "[]" would take away the wrong
        // kind under test.
        if (std::none_of(c.begin(), c.end(), [](auto& kv) { return kv.first == "logFile"; })) {
            std::erase_if(m, [](auto& kv) { return kv.first == "logFile"; });
        }
        std::string text = objectText(m);
        SCOPED_TRACE(text);
        testutil::writeFile(path, text);
        // The verdict is not compared, because it differs between the cases: a numeric protocol is
        // refused, a string in enableLogging is not.
        ASSERT_TRUE(loadConfig(path).has_value());
        EXPECT_EQ(testutil::readFile(path), text);
    }
}

TEST_F(ConfigFile, EnableLoggingOfWrongKindLeavesLoggingOffAndConnects) {
    // The absent certificateDir would normally be written to the file. The wrong kind of
    // enableLogging prevents that, but the default still applies in memory.
    auto r = load(validWith({{"enableLogging", "\"yes\""}, {"certificateDir", std::nullopt}}));
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.cfg.enableLogging);
    EXPECT_EQ(r.cfg.certFatal, "");
    // The default ./orvalink is taken relative to the directory of the configuration file, not the
    // working directory.
    EXPECT_EQ(r.cfg.certificateDir, dir.path() + "/orvalink");
    EXPECT_EQ(r.message, "enableLogging has the wrong type");
}

TEST_F(ConfigFile, LoggingSettings) {
    auto r = load(validWith({{"enableLogging", "true"}, {"logFile", "\" /var/x.log \""}}));
    EXPECT_TRUE(r.cfg.enableLogging);
    // The path in use is trimmed, the form's text is not.
    EXPECT_EQ(r.cfg.logPath, "/var/x.log");
    EXPECT_EQ(r.form.logFile, " /var/x.log ");

    // A relative log path is not used: logging goes off in the settings and a notice says why. The
    // form still shows it enabled, as the user chose.
    r = load(validWith({{"enableLogging", "true"}, {"logFile", "\"log.txt\""}}));
    EXPECT_FALSE(r.cfg.enableLogging);
    EXPECT_EQ(r.cfg.logPath, "");
    EXPECT_EQ(r.cfg.logNotice, "Cannot write log.txt");
    EXPECT_TRUE(r.form.enableLogging);

    // The same relative path gives no notice while logging is off.
    r = load(validWith({{"enableLogging", "false"}, {"logFile", "\"log.txt\""}}));
    EXPECT_FALSE(r.cfg.enableLogging);
    EXPECT_EQ(r.cfg.logNotice, "");
}

TEST_F(ConfigFile, NulInAPathMemberLeavesItUnused) {
    auto r = load(validWith({{"enableLogging", "true"},
                             {"logFile", "\"/d/real.log\\u0000.bak\""},
                             {"certificateDir", "\"/d/certs\\u0000x\""}}));
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.cfg.enableLogging);
    EXPECT_EQ(r.cfg.logPath, "");
    EXPECT_EQ(r.cfg.certificateDir, "");
    EXPECT_EQ(r.cfg.certFatal, "certificateDir is invalid");
    EXPECT_EQ(r.form.logFile, std::string("/d/real.log\0.bak", 16));
}

TEST_F(ConfigFile, CertificateDirectoryResolution) {
    // Paths are resolved as text, so none of these directories has to exist. From /etc/station the
    // first two ".." reach the root and the other two have no further effect, giving /up. A "~" is
    // an ordinary name, and repeated slashes collapse.
    struct {
        std::string configPath;
        std::optional<std::string> raw;
        std::string want;
    } cases[] = {
        {"/etc/station/x.json", "\"certs\"", "/etc/station/certs"},
        {"/etc/station/x.json", "\"  /tmp/c/../d  \"", "/tmp/d"},
        {"/etc/station/x.json", "\"a//b/./c/..\"", "/etc/station/a/b"},
        {"/etc/station/x.json", "\"../../../../up\"", "/up"},
        {"/etc/station/x.json", "\"~/certs\"", "/etc/station/~/certs"},
        {"/etc/station/x.json", "\"//srv///c/\"", "/srv/c"},
        {"/etc/station/x.json", std::nullopt, "/etc/station/orvalink"},
    };
    for (auto& c : cases) {
        std::string text = objectText(validWith({{"certificateDir", c.raw}}));
        SCOPED_TRACE(text);
        // The false keeps the reading from writing, which matters for the case without
        // certificateDir: a repair would try to replace the file under /etc/station.
        auto r = parseConfig(c.configPath, text, false);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->ok) << r->message;
        EXPECT_EQ(r->cfg.certificateDir, c.want);
    }
    auto r = load(validWith({{"certificateDir", "\"  \""}}));
    // A blank directory is reported here and leaves the path empty; it does not fall back to the
    // default the way an absent member does.
    EXPECT_EQ(r.cfg.certFatal, "certificateDir is empty");
    EXPECT_EQ(r.cfg.certificateDir, "");
}

TEST_F(ConfigFile, UndecodableFilesAreUnreadableAndUntouched) {
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    const std::string cases[] = {
        "",
        "  \n",
        "[]",
        "\"text\"",
        "5",
        "true",
        deep,
        std::string(10000, '['),
        std::string(10000, '{'),
        "{} x",
        "{}{}",
        "nul",
        "{,}",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{\"a\":1 \"b\":2}",
        "{\"a\":[1,]}",
        "{\"a\":[1 2]}",
        "{'a':1}",
        "{\"x\":01}",
        "{\"x\":-}",
        "{\"x\":1.}",
        "{\"x\":1e}",
        "{\"x\":+1}",
        "{\"x\":tru}",
        "{\"x\":\"\\q\"}",
        "{\"x\":\"\\u12G4\"}",
        "{\"x\":\"a\nb\"}",
        "{\"x\":\"open",
        "\xef\xbb\xbf{}",
        "{\"host\":\"a\xff\"}",
        "{\"host\":\"\xed\xa0\x80\"}",  // a surrogate encoded in UTF-8
        "{\"host\":\"\xc0\xaf\"}",      // overlong
        "{\"a\":1}\xff",
        "{\"host\":\"a\",\"host\":\"b\"}",
        "{\"other\":1,\"other\":2}",
        "{\"host\":\"a\",\"ho\\u0073t\":\"b\"}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        testutil::writeFile(path, text);
        auto r = loadConfig(path);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->ok);
        EXPECT_TRUE(r->message.starts_with("the file could not be read: ")) << r->message;
        EXPECT_GT(r->message.size(), std::string("the file could not be read: ").size());
        EXPECT_EQ(r->form, templ());
        EXPECT_EQ(testutil::readFile(path), text);
    }
}

TEST_F(ConfigFile, DecoderMessages) {
    // Input that ends too early is reported differently from a wrong character. Control characters
    // appear in escaped form, so the message stays printable.
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"{\"a\":", "unexpected end of JSON input"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {"{} x", "invalid character 'x' after top-level value"},
        {"{\"host\":1,\"host\":2}", "duplicate member \"host\""},
        {"[1]", "the top-level value is an array, not an object"},
        {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
    };
    for (auto& c : cases) {
        // decodeShape returns the bare reason; the prefix about the unreadable file is absent at
        // this level.
        auto r = decodeShape(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.message);
    }
}

TEST_F(ConfigFile, DecoderReadsStringsAndSkipsNestedValues) {
    // The value of "skip" nests objects and arrays and must be passed over as a whole, so that the
    // known members after it are still found.
    std::string text =
        "\t{ \"skip\" : {\"a\":[1,-2.5e+3,{\"b\":[]},\"\\u00e9\",true,false,null]},"
        "\"host\" : \"\\ud83d\\ude00\\n\\/\\\\\" , \"port\":-0, \"callsign\":\"\\udc00x\"}\r\n";
    auto r = decodeShape(text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The shape keeps each value's source text, quotes and escapes included, which lets a repair
    // copy it unchanged. Decoding happens in formFromShape.
    EXPECT_EQ(r->host, "\"\\ud83d\\ude00\\n\\/\\\\\"");
    EXPECT_EQ(r->port, "-0");
    // Empty marks an absent member. No present value can look like this, since even an empty
    // string has its two quotes.
    EXPECT_EQ(r->talkGroup, "");
    ConfigForm f = formFromShape(*r);
    // The surrogate pair d83d de00 joins into the single character U+1F600, four bytes in UTF-8;
    // \/ gives a plain slash.
    EXPECT_EQ(f.host, "\xf0\x9f\x98\x80\n/\\");
    EXPECT_EQ(f.callsign, "\xef\xbf\xbdx");  // a lone surrogate stands for U+FFFD
    EXPECT_EQ(f.port, 0);
}

TEST_F(ConfigFile, UnreadableFileKeepsTemplate) {
    ::mkdir(path.c_str(), 0755);  // a directory where the file should be
    auto r = loadConfig(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    // Only a file that does not exist loads silently; a path that exists but cannot be read gets a
    // message.
    EXPECT_TRUE(r->message.starts_with("the file could not be read: ")) << r->message;
    EXPECT_EQ(r->form, templ());
}

TEST_F(ConfigFile, RepairInReadOnlyDirectoryIsAHardError) {
    std::string ro = dir.file("ro");
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir(ro.c_str(), 0755);
    std::string file = ro + "/station.json";
    std::string text = objectText(validWith({{"logFile", std::nullopt}}));
    // The file itself stays readable, so loading gets as far as the repair. Mode 0555 on the
    // directory then prevents creating a file beside it. The directory can lose its write bit only
    // after this line, which needs it.
    testutil::writeFile(file, text, 0644);
    ::chmod(ro.c_str(), 0555);
    // Root ignores directory permission bits, so the load has to run without privileges. The
    // outcome comes back as text, and "loaded" would mean that no error was returned.
    std::string got = testutil::runUnprivileged([&] {
        auto r = loadConfig(file);
        return r ? std::string("loaded") : r.error().text();
    });
    // The text comes from the error and not from a LoadResult message: a repair that cannot be
    // written fails the whole load, unlike a file that cannot be decoded.
    EXPECT_TRUE(got.starts_with("the file could not be read: ")) << got;
    EXPECT_EQ(testutil::readFile(file), text);
    EXPECT_TRUE(testutil::tempFiles(ro).empty());
}

TEST_F(ConfigFile, WindowReadingNeverWrites) {
    testutil::writeFile(path, "{}");
    // The same {} makes loadConfig write the defaults. With false the verdict is equal and the
    // file stays as it was.
    auto r = parseConfig(path, "{}", false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message, "port is invalid");
    EXPECT_EQ(testutil::readFile(path), "{}");
}

TEST_F(ConfigFile, RewriteBytes) {
    testutil::writeFile(path, "old", 0600);
    // The mode differs from the old file's 0600, which shows that the argument decides it.
    ASSERT_TRUE(rewriteBytes(path, "new contents\n", 0604).has_value());
    EXPECT_EQ(testutil::readFile(path), "new contents\n");
    EXPECT_EQ(testutil::modeOf(path), 0604u);
    EXPECT_TRUE(testutil::tempFiles(dir.path()).empty());

    // The rename fails over a directory: the temporary file goes away.
    std::string sub = dir.file("sub");
    ::mkdir(sub.c_str(), 0755);
    testutil::writeFile(sub + "/f", "x");
    // Writing the temporary file succeeds here and the failure comes only at the last step, so the
    // cleanup has something to remove.
    auto st = rewriteBytes(sub, "data", 0600);
    EXPECT_FALSE(st.has_value());
    EXPECT_TRUE(testutil::tempFiles(dir.path()).empty());

    // No directory to create the temporary file in.
    EXPECT_FALSE(rewriteBytes(dir.file("missing/x.json"), "data", 0600).has_value());
}

TEST(JsonString, EscapesOnlyWhatJsonRequires) {
    auto j = jsonString("a\"b\\c\n\t\x01\x7f <>& \xc3\xa9");
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(*j, "\"a\\\"b\\\\c\\n\\t\\u0001\x7f <>& \xc3\xa9\"");
    // Text that is not valid UTF-8 is an error and is not replaced: first a stray 0xff byte, then
    // the surrogate U+D800 encoded as three bytes.
    EXPECT_FALSE(jsonString("bad \xff").has_value());
    EXPECT_FALSE(jsonString("\xed\xa0\x80").has_value());
    // What it writes reads back as the same text.
    auto shape = decodeShape("{\"host\":" + *j + "}");
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(formFromShape(*shape).host, "a\"b\\c\n\t\x01\x7f <>& \xc3\xa9");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
    // The ends hold a no-break space (c2 a0) and an ideographic space (e3 80 80), so trimming
    // works on whole characters, not bytes. The space between x and y stays.
    EXPECT_EQ(trimSpace(" \t\r\n\v\fx y\xc2\xa0\xe3\x80\x80"), "x y");
    EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
    EXPECT_EQ(trimSpace("   "), "");
    // An invalid byte is not white space: trimming stops there and leaves it in place.
    EXPECT_EQ(trimSpace("x\xff "), "x\xff");
}

// ---- recording members: optional, never added, a wrong one keeps its default ----

TEST_F(ConfigFile, RecordingMembersFollowTheOptionalRules) {
    struct {
        const char* name;
        Members changes;
        std::string message, dir;
        int64_t maxMB;
    } cases[] = {
        {"absent", {}, "", "", kDefaultRecordMaxMB},
        {"relative folder", {{"recordDir", "\" rec \""}, {"recordMaxMB", "20"}}, "", "@/rec", 20},
        {"absolute folder", {{"recordDir", "\"/srv/overs/\""}}, "", "/srv/overs", kDefaultRecordMaxMB},
        {"empty is off", {{"recordDir", "\" \""}}, "", "", kDefaultRecordMaxMB},
        {"folder of the wrong type", {{"recordDir", "true"}}, "recordDir has the wrong type", "", kDefaultRecordMaxMB},
        {"folder with a NUL", {{"recordDir", "\"/a\\u0000b\""}}, "recordDir is invalid", "", kDefaultRecordMaxMB},
        {"bound zero",
         {{"recordDir", "\"/r\""}, {"recordMaxMB", "0"}},
         "recordMaxMB is invalid",
         "/r",
         kDefaultRecordMaxMB},
        {"bound as text", {{"recordMaxMB", "\"9\""}}, "recordMaxMB has the wrong type", "", kDefaultRecordMaxMB},
        {"bound too large", {{"recordMaxMB", "1048577"}}, "recordMaxMB is invalid", "", kDefaultRecordMaxMB},
        {"the first wrong one is named",
         {{"micGain", "900"}, {"recordMaxMB", "-1"}},
         "micGain is invalid",
         "",
         kDefaultRecordMaxMB},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = objectText(validWith(c.changes));
        testutil::writeFile(path, text);
        auto r = loadConfig(path);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->ok) << "a recording member never refuses the file";
        EXPECT_EQ(r->message, c.message);
        std::string dir = c.dir;
        if (dir.starts_with("@")) dir = dirOf(path) + dir.substr(1);
        EXPECT_EQ(r->cfg.recordDir, dir);
        EXPECT_EQ(r->cfg.recordMaxMB, c.maxMB);
        EXPECT_EQ(r->form.recordMaxMB, c.maxMB);
        EXPECT_EQ(testutil::readFile(path), text) << "never rewritten on loading";
    }
}

TEST_F(ConfigFile, RepairKeepsRecordingMembersAndAddsNone) {
    auto r = load(validWith({{"logFile", std::nullopt}}));
    EXPECT_EQ(testutil::readFile(path).find("record"), std::string::npos);
    r = load(validWith({{"logFile", std::nullopt}, {"recordDir", "\"overs\""}, {"recordMaxMB", "7"}}));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(testutil::readFile(path).ends_with("/orvalink.log\",\"recordDir\":\"overs\",\"recordMaxMB\":7}\n"))
        << testutil::readFile(path);
    EXPECT_EQ(r.form.recordDir, "overs") << "the form shows the folder as written";
}

}  // namespace
}  // namespace station
