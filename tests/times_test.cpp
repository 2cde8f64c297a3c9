// The one module of times both programs use (the signer's --geldig-tot and
// ledger, the installer's keyring and messages), judged by Python's
// datetime: which texts name an instant, which, and how it is written back.
#include "cli/times.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace {

const std::vector<std::string> texts = {
    "1970-01-01",
    "2027-01-01T00:00:00Z",
    "2026-12-31T23:59:59Z",
    "2024-02-29",
    "2023-02-29",
    "2026-02-30",
    "2026-04-31T12:00:00Z",
    "2026-13-01",
    "2026-00-10",
    "2026-01-00",
    "2026-06-15T24:00:00Z",
    "2026-06-15T23:60:00Z",
    "2026-06-15T23:59:60Z",
    "9999-12-31T23:59:59Z",
    "0001-01-01",
    "2027-12-31T12:00:00",
    "2027-12-31t12:00:00Z",
    "2027-12-31 12:00:00Z",
    "2027-12-31T12:00:00z",
    "27-12-31",
    "2027-1-31",
    "+2027-12-31",
    "2027-12-31T12:00Z",
    "",
};

// What Python's strict parse gives for each text: its seconds, or "none".
std::vector<std::string> pythonVerdicts() {
    std::string program =
        "import datetime as d, sys\n"
        "for t in sys.argv[1:]:\n"
        "    for f in ('%Y-%m-%d', '%Y-%m-%dT%H:%M:%SZ'):\n"
        "        try:\n"
        "            v = d.datetime.strptime(t, f)\n"
        "        except ValueError:\n"
        "            continue\n"
        // strptime takes one-digit fields, a leading "+" and a lowercase t
        // or z; the forms do not.
        "        if len(t) in (10, 20) and t[:4].isdigit() and t == t.upper():\n"
        "            print(int(v.replace(tzinfo=d.timezone.utc).timestamp())); break\n"
        "    else:\n"
        "        print('none')\n";
    std::vector<std::string> args = {"-c", program};
    args.insert(args.end(), texts.begin(), texts.end());
    const fixture::Outcome run = fixture::runProgram("/usr/bin/python3", args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> verdicts;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) verdicts.push_back(line);
    return verdicts;
}

TEST(Times, ParsesWhatPythonParsesAndWritesItBack) {
    const auto expected = pythonVerdicts();
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const auto parsed = cli::parseUtc(texts[i]);
        EXPECT_EQ(parsed ? std::to_string(*parsed) : "none", expected[i]);
        if (parsed && texts[i].size() == 20) {
            EXPECT_EQ(cli::utcText(*parsed), texts[i]);
        }
    }
}

TEST(Times, SaysAddZOnlyForADateTimeWithoutIt) {
    EXPECT_EQ(cli::missingZone("2027-12-31T12:00:00"), "add Z: times are UTC");
    for (const std::string other : {"2027-12-31T12:00:00Z", "2027-12-31", "2027-12-31T12:00"}) {
        EXPECT_EQ(cli::missingZone(other), "") << other;
    }
    EXPECT_EQ(cli::utcText(253402300800), "after 9999-12-31T23:59:59Z");
}

}  // namespace
