#include "core/manifest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string goodSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string jsonString(std::string_view text) {
    std::string json = "\"";
    json.append(text).append("\"");
    return json;
}

// A valid manifest with one key's raw JSON value replaced, or the key left
// out when the value is empty.
std::string manifestWith(const std::string& key, const std::string& rawValue) {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"soort", R"("pkg-manifest")"},  {"naam", R"("TARQ-OS-editor-2.4.1.pkg")"},
        {"sha256", jsonString(goodSha)}, {"volg", "42"},
        {"geldig_tot", "1767225600"},
    };
    std::string json = "{";
    for (const auto& [name, value] : fields) {
        const std::string& raw = name == key ? rawValue : value;
        if (raw.empty()) continue;
        if (json.size() > 1) json += ",";
        json += "\"" + name + "\":" + raw;
    }
    return json + "}";
}

struct FieldCase {
    const char* key;
    std::string rawValue;
    mv::Refusal refusal;  // Refusal::none: accepted
};

TEST(CheckManifest, AppliesEachFieldRule) {
    using mv::Refusal;
    const std::string middle40(40, 'x');
    const std::vector<FieldCase> cases = {
        {"soort", R"("pkg-manifest")", Refusal::none},
        {"soort", R"("pkg-manifest ")", Refusal::soort},
        {"soort", R"("PKG-MANIFEST")", Refusal::soort},
        {"soort", R"("pkg-\u006danifest")", Refusal::none},
        {"soort", "1", Refusal::soort},
        {"soort", "", Refusal::soort},
        {"naam", R"("TARQ-OS-1.2.3.pkg")", Refusal::none},
        {"naam", R"("TARQ-OS-a.pkg")", Refusal::none},
        {"naam", jsonString("TARQ-OS-" + middle40 + ".pkg"), Refusal::none},
        {"naam", jsonString("TARQ-OS-" + middle40 + "x.pkg"), Refusal::naam},
        {"naam", R"("TARQ-OS-.pkg")", Refusal::naam},
        {"naam", R"("TARQ-OS-1..2.pkg")", Refusal::naam},
        {"naam", R"("TARQ-OS-..pkg")", Refusal::naam},
        {"naam", R"("TARQ-OS-a..pkg")", Refusal::naam},
        {"naam", R"("tarq-os-a.pkg")", Refusal::naam},
        {"naam", R"("TARQ-OS-a/b.pkg")", Refusal::naam},
        {"naam", R"("TARQ-OS-a_b.pkg")", Refusal::naam},
        {"naam", R"("TARQ-OS-a.tar")", Refusal::naam},
        {"naam", R"("TARQ-OS-a.pkg\n")", Refusal::naam},
        {"naam", R"("TARQ-OS-a.pkg\u0000")", Refusal::naam},
        {"naam", R"("\u0054ARQ-OS-a\u002epkg")", Refusal::none},
        {"naam", R"(["TARQ-OS-a.pkg"])", Refusal::naam},
        {"naam", "", Refusal::naam},
        {"sha256", jsonString(std::string(64, 'A')), Refusal::sha256},
        {"sha256", jsonString(goodSha.substr(1)), Refusal::sha256},
        {"sha256", jsonString(goodSha + "0"), Refusal::sha256},
        {"sha256", jsonString(goodSha + "\\n"), Refusal::sha256},
        {"sha256", "null", Refusal::sha256},
        {"volg", "1", Refusal::none},
        {"volg", "9223372036854775807", Refusal::none},
        {"volg", "0", Refusal::volg},
        {"volg", "-0", Refusal::volg},
        {"volg", "-3", Refusal::volg},
        {"volg", R"("7")", Refusal::volg},
        {"volg", "1.0", Refusal::volg},
        {"volg", "1e3", Refusal::volg},
        {"volg", "true", Refusal::volg},
        {"volg", "false", Refusal::volg},
        {"volg", "null", Refusal::volg},
        {"volg", "9223372036854775808", Refusal::volg},
        {"volg", "18446744073709551616", Refusal::volg},
        {"volg", "[1]", Refusal::volg},
        {"volg", "", Refusal::volg},
        {"geldig_tot", "1", Refusal::none},
        {"geldig_tot", "9223372036854775807", Refusal::none},
        {"geldig_tot", "0", Refusal::geldig_tot},
        {"geldig_tot", "1.5", Refusal::geldig_tot},
        {"geldig_tot", "{}", Refusal::geldig_tot},
        {"geldig_tot", "", Refusal::geldig_tot},
    };
    for (const auto& c : cases) {
        const std::string payload = manifestWith(c.key, c.rawValue);
        const auto check = mv::checkManifest(payload);
        EXPECT_EQ(check.refusal, c.refusal) << payload;
        EXPECT_EQ(check.manifest.has_value(), c.refusal == mv::Refusal::none) << payload;
    }
}

TEST(CheckManifest, RefusesPayloadsThatAreNotOneStrictJsonObject) {
    const std::string good = manifestWith("", "");
    const std::vector<std::string> payloads = {
        "",
        "   ",
        "[" + good + "]",
        R"("pkg-manifest")",
        "42",
        "null",
        good + "x",
        good + good,
        good.substr(0, good.size() - 1),
        good.substr(0, good.size() - 1) + ",}",
        good.substr(0, good.size() - 1) + R"(,"extra":NaN})",
        good.substr(0, good.size() - 1) + R"(,"extra":Infinity})",
        good.substr(0, good.size() - 1) + R"(,"extra":1 /* note */})",
        good.substr(0, good.size() - 1) + R"(,"extra":"\x41"})",
        good.substr(0, good.size() - 1) + R"(,"extra":"\ud800"})",
        good.substr(0, good.size() - 1) + ",\"extra\":\"\xFF\"}",
        good.substr(0, good.size() - 1) + ",\"extra\":\"a\0b\"}"s,
        "\xEF\xBB\xBF" + good,
        "\f" + good,
        "\xC2\xA0" + good,
        // The same text in UTF-16LE.
        "{\0}\0"s,
    };
    for (const auto& payload : payloads) {
        EXPECT_EQ(mv::checkManifest(payload).refusal, mv::Refusal::json) << payload;
    }
    EXPECT_EQ(mv::checkManifest(" \t\r\n" + good + "\n").refusal, mv::Refusal::none);
}

// The JSON library's behaviour at each point where readers of JSON are known
// to differ, in this project's configuration (docs/json-audit.md gives the
// reason for each verdict). A row that changes verdict after a library
// update fails here first.
TEST(CheckManifest, FollowsTheJsonAudit) {
    const std::string good = manifestWith("", "");
    const std::string open = good.substr(0, good.size() - 1);
    const auto withExtra = [&](const std::string& raw) { return open + ",\"x\":" + raw + "}"; };
    struct AuditRow {
        const char* what;
        std::string payload;
        bool accepted;
    };
    const std::vector<AuditRow> rows = {
        {"NUL after the object, then another object", good + "\0{\"naam\":\"TARQ-OS-evil.pkg\"}"s,
         false},
        {"NUL after the object", good + "\0"s, false},
        {"NUL before the object", "\0"s + good, false},
        {"NUL between two tokens", open + ",\0\"x\":1}"s, false},
        {"escaped NUL in an ignored string", withExtra(R"("a\u0000b")"), true},
        {"byte-order mark", "\xEF\xBB\xBF" + good, false},
        {"block comment", withExtra("1 /* c */"), false},
        {"line comment", withExtra("1 // c\n"), false},
        {"trailing comma in an object", open + ",}", false},
        {"trailing comma in an array", withExtra("[1,]"), false},
        {"leading zero", withExtra("01"), false},
        {"leading plus", withExtra("+1"), false},
        {"-0 in an ignored value", withExtra("-0"), true},
        {"-0 as volg", manifestWith("volg", "-0"), false},
        {"exponent beyond double range", withExtra("1e400"), false},
        {"negative exponent below double range", withExtra("1e-400"), true},
        {"integer of 2^64 in an ignored value", withExtra("18446744073709551616"), true},
        {"integer below -2^63 in an ignored value", withExtra("-9223372036854775809"), true},
        {"integer beyond double range in an ignored value",
         withExtra(std::string(1, '1').append(400, '0')), false},
        {"lone high surrogate escape", withExtra(R"("\ud800")"), false},
        {"lone low surrogate escape", withExtra(R"("\udc00")"), false},
        {"surrogate pair escape", withExtra(R"("\ud83d\ude00")"), true},
        {"overlong UTF-8 in a string", withExtra("\"\xC0\xAF\""), false},
        {"encoded surrogate in a string", withExtra("\"\xED\xA0\x80\""), false},
        {"UTF-8 above U+10FFFF in a string", withExtra("\"\xF4\x90\x80\x80\""), false},
        {"truncated UTF-8 in a string", withExtra("\"\xE2\x82\""), false},
        {"raw tab in a string", withExtra("\"a\tb\""), false},
        {"raw U+001F in a string", withExtra("\"a\x1F\""), false},
        {"raw DEL in a string", withExtra("\"a\x7F\""), true},
        {"vertical tab as white space", good + "\v", false},
        {"form feed as white space", "\f" + good, false},
        {"no-break space as white space", good + "\xC2\xA0", false},
        {"the four JSON white space characters", " \t\r\n" + good + " \t\r\n", true},
        {"empty input", "", false},
        {"NaN", withExtra("NaN"), false},
        {"single-quoted string", withExtra("'a'"), false},
        {"unknown escape", withExtra(R"("\x41")"), false},
        {"deep nesting in an ignored value",
         withExtra(std::string(1500, '[') + std::string(1500, ']')), true},
        {"repeated key below the top level", withExtra(R"({"a":1,"a":2})"), true},
        {"repeated key at the top level", open + R"(,"volg":1})", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(mv::checkManifest(row.payload).manifest.has_value(), row.accepted) << row.what;
    }
}

TEST(CheckManifest, RefusesAKeyGivenTwiceAtTheTopLevel) {
    const std::string good = manifestWith("", "");
    const std::string body = good.substr(1, good.size() - 2);
    for (const std::string extra : {R"("volg":42)", R"("volg":7)", R"("extra":1,"extra":1)",
                                    R"("so\u006frt":"pkg-manifest")"}) {
        EXPECT_EQ(mv::checkManifest("{" + body + "," + extra + "}").refusal, mv::Refusal::json)
            << extra;
    }
    // Keys repeated deeper down belong to ignored values.
    EXPECT_EQ(mv::checkManifest("{" + body + R"(,"extra":{"a":1,"a":2}})").refusal,
              mv::Refusal::none);
}

TEST(CheckManifest, IgnoresExtraKeysAndKeyOrder) {
    const std::string payload =
        R"({"x":[1,{"y":null}],"geldig_tot":5,"volg":3,"sha256":")" + goodSha +
        R"(","naam":"TARQ-OS-a.pkg","soort":"pkg-manifest","Naam":"other"})";
    const auto manifest = mv::readManifest(payload);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->naam, "TARQ-OS-a.pkg");
    EXPECT_EQ(manifest->volg, 3);
    EXPECT_EQ(manifest->geldig_tot, 5);
}

// grootte, the package's size, never changes the verdict or the summary: it
// is read when it is an integer from 0 to 2^63-1, and marked broken in any
// other form, for the consumers to refuse.
TEST(CheckManifest, ReadsGrootteWithoutJudgingByIt) {
    const std::string good = manifestWith("", "");
    const struct {
        std::string raw;
        std::optional<std::int64_t> grootte;
        bool broken;
    } cases[] = {
        {"", std::nullopt, false},
        {"0", 0, false},
        {"4096", 4096, false},
        {"9223372036854775807", 9223372036854775807, false},
        {"9223372036854775808", std::nullopt, true},
        {"-1", std::nullopt, true},
        {"1.0", std::nullopt, true},
        {"1e3", std::nullopt, true},
        {R"("4096")", std::nullopt, true},
        {"true", std::nullopt, true},
        {"null", std::nullopt, true},
        {"[4096]", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const std::string payload =
            c.raw.empty() ? good : good.substr(0, good.size() - 1) + ",\"grootte\":" + c.raw + "}";
        const auto check = mv::checkManifest(payload);
        ASSERT_EQ(check.refusal, mv::Refusal::none);
        EXPECT_EQ(check.manifest->grootte, c.grootte);
        EXPECT_EQ(check.manifest->grootteBroken, c.broken);
        EXPECT_EQ(mv::grootteProblem(*check.manifest).empty(), !c.broken);
        EXPECT_EQ(mv::summaryText(*check.manifest), mv::summaryText(*mv::readManifest(good)));
    }
    // Given twice, it is a key given twice: refused as any other.
    EXPECT_EQ(
        mv::checkManifest(good.substr(0, good.size() - 1) + R"(,"grootte":1,"grootte":2})").refusal,
        mv::Refusal::json);
}

TEST(CheckManifest, SurvivesDeepNestingInAnIgnoredKey) {
    const std::string good = manifestWith("", "");
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    EXPECT_EQ(
        mv::checkManifest(good.substr(0, good.size() - 1) + ",\"extra\":" + deep + "}").refusal,
        mv::Refusal::none);
    EXPECT_EQ(mv::checkManifest(std::string(4000, '[')).refusal, mv::Refusal::json);
}

TEST(SummaryText, IsExactlyFourLines) {
    const mv::Manifest manifest{"TARQ-OS-a.pkg",     goodSha,      1,
                                9223372036854775807, std::nullopt, false};
    EXPECT_EQ(mv::summaryText(manifest), "naam=TARQ-OS-a.pkg\nsha256=" + goodSha +
                                             "\nvolg=1\ngeldig_tot=9223372036854775807\n");
}

}  // namespace
