// Keyrings across installer releases. A keyring that gives a key a scope
// or asks for a threshold must be refused by the installers already out
// there (fail closed: an older installer that read it would trust the
// online key for everything, or take one key where two are needed); every
// keyring those installers read is read the same way now. The older reader
// is a frozen copy (tests/compat/keyring_v1.*); the lines are generated
// here, every order of the words a key line may hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/failure.hpp"
#include "cli/keyring.hpp"
#include "compat/keyring_v1.hpp"
#include "support/fixture.hpp"
#include "support/run.hpp"

namespace {

const fixture::Signer first{42}, second{43};

class KeyringCompat : public ::testing::Test {
protected:
    std::string write(const std::string& text) const { return dir.write("keyring", text); }
    // Whether today's reader takes the keyring; its message when it does not.
    std::string olderVerdict(const std::string& path) const {
        try {
            keyring_v1::loadKeyring(path, "");
            return "read";
        } catch (const cli::Failure& failure) {
            return failure.what();
        }
    }
    const fixture::TempDir dir;
};

// Every order of the options on a key line that holds a scope, with spaces
// or tabs, with or without a comment.
std::vector<std::string> scopedKeyLines(const std::string& key) {
    std::vector<std::string> options = {"not-after=2100-01-01", "not-before=2001-01-01",
                                        "scope=TARQ-OS-index.pkg"};
    std::vector<std::string> lines;
    for (unsigned subset = 1; subset < 8; ++subset) {
        std::vector<std::string> chosen;
        for (unsigned i = 0; i < options.size(); ++i) {
            if (subset & (1u << i)) chosen.push_back(options[i]);
        }
        if (std::find(chosen.begin(), chosen.end(), options[2]) == chosen.end()) continue;
        std::sort(chosen.begin(), chosen.end());
        do {
            for (const std::string separator : {" ", "\t"}) {
                for (const std::string comment : {"", " online index key"}) {
                    std::string line = key;
                    for (const auto& option : chosen) line += separator + option;
                    lines.push_back(line + comment + "\n");
                }
            }
        } while (std::next_permutation(chosen.begin(), chosen.end()));
    }
    return lines;
}

TEST_F(KeyringCompat, AKeyringWithAScopeOrAThresholdIsRefusedByTheOlderReader) {
    std::vector<std::string> keyrings;
    for (const auto& line : scopedKeyLines(second.publicKeyText())) {
        keyrings.push_back(first.publicKeyText() + " release key\n" + line);
        // A byte-order mark and CR LF line ends, as an editor on Windows writes.
        std::string crlf = line.substr(0, line.size() - 1) + "\r\n";
        keyrings.push_back("\xEF\xBB\xBF# keys\r\n" + crlf + first.publicKeyText() + "\r\n");
    }
    const std::string keys = first.publicKeyText() + " a\n" + second.publicKeyText() + " b\n";
    for (const std::string threshold :
         {"threshold 2 TARQ-OS-keyring-*.pkg\n", "threshold\t1\tTARQ-OS-index.pkg\n",
          "  threshold 2 TARQ-OS-keyring-*.pkg  \n"}) {
        keyrings.push_back(threshold + keys);
        keyrings.push_back(keys + threshold);
    }
    ASSERT_GT(keyrings.size(), 40u);
    for (const auto& text : keyrings) {
        SCOPED_TRACE(text);
        const std::string path = write(text);
        const installer::Keyring now = installer::loadKeyring(path, std::string());
        const bool usesNewWords =
            !now.thresholds.empty() ||
            std::any_of(now.keys.begin(), now.keys.end(),
                        [](const installer::TrustedKey& key) { return !key.scope.empty(); });
        EXPECT_TRUE(usesNewWords);
        const std::string older = olderVerdict(path);
        EXPECT_TRUE(older.find("unknown option 'scope=") != std::string::npos ||
                    older.find("'threshold' is not a public key") != std::string::npos)
            << older;
    }
}

// What the older reader takes, the current one takes alike: the same keys,
// windows and comments.
TEST_F(KeyringCompat, EveryKeyringTheOlderReaderTakesIsReadTheSame) {
    const std::string a = first.publicKeyText(), b = second.publicKeyText();
    const std::string keyrings[] = {
        a + "\n",
        "# release keys\n\n" + a + " not-after=2027-06-30 release key 2026\n" + b +
            " not-before=2026-12-01 release key 2027\n",
        a + "\tnot-before=2026-01-01T10:00:00Z\tnot-after=2030-01-01\tname\twith\ttabs\n",
        "\xEF\xBB\xBF" + a + " windows\r\n" + fixture::b64(second.publicKeyBytes()) + "\r\n",
        "   " + a + "   spaced   comment   \n",
    };
    for (const auto& text : keyrings) {
        SCOPED_TRACE(text);
        const std::string path = write(text);
        const auto older = keyring_v1::loadKeyring(path, "");
        const auto now = installer::loadKeyring(path, std::string());
        ASSERT_EQ(older.keys.size(), now.keys.size());
        EXPECT_TRUE(now.thresholds.empty());
        for (std::size_t i = 0; i < now.keys.size(); ++i) {
            EXPECT_EQ(older.keys[i].text, now.keys[i].text);
            EXPECT_EQ(older.keys[i].notBefore, now.keys[i].notBefore);
            EXPECT_EQ(older.keys[i].notAfter, now.keys[i].notAfter);
            EXPECT_EQ(older.keys[i].comment, now.keys[i].comment);
            EXPECT_EQ(older.keys[i].line, now.keys[i].line);
            EXPECT_EQ(now.keys[i].scope, "");
        }
    }
}

}  // namespace
