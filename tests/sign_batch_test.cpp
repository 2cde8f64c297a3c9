// manifest-sign with many packages in one run: one unlock, names checked
// first, partial failures, hashing checked against sha256sum, progress only
// on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.hpp"
#include "support/keyed_test.hpp"
#include "support/out_dir_test.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Outcome;
using fixture::runSigner;
using fixture::runVerifier;
using fixture::slurp;

class BatchSigning : public fixture::OutDirTest {};

TEST_F(BatchSigning, SignsManyPackagesInOneRun) {
    std::vector<std::string> args = {"sign", "-s", key, "--out-dir", out};
    std::vector<std::pair<std::string, std::string>> packages;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "TARQ-OS-part" + std::to_string(i) + "-1.0.pkg";
        const std::string content(1000 * i + 1, static_cast<char>('a' + i));
        packages.emplace_back(name, content);
        args.insert(args.end(), {"--package", package(name, content)});
    }
    const Outcome signing = signWith(args);
    ASSERT_EQ(signing.status, 0) << signing.err;
    EXPECT_EQ(signing.out, "");
    for (const auto& [name, content] : packages) {
        EXPECT_NE(signing.err.find("manifest-sign: signed " + name + " volg "), std::string::npos)
            << signing.err;
        const Outcome verified = runVerifier({publicKey, out + "/" + name + ".envelope"});
        EXPECT_EQ(verified.status, 0) << name;
        EXPECT_EQ(verified.out, summary(name, content));
    }
}

TEST_F(BatchSigning, ABadNameAmongManyWritesNothing) {
    const Outcome signing = signWith(
        {"sign", "-s", key, "--out-dir", out, "--package", package("TARQ-OS-a.pkg", "a"),
         "--package", package("TARQ-OS-b..pkg", "b"), "--package", package("TARQ-OS-c.pkg", "c")});
    EXPECT_EQ(signing.status, 1);
    EXPECT_NE(signing.err.find("naam 'TARQ-OS-b..pkg'"), std::string::npos) << signing.err;
    EXPECT_TRUE(outNames().empty());
}

TEST_F(BatchSigning, AnUnreadablePackageGetsNoEnvelopeAndTheOthersDo) {
    const std::string missing = (dir.path() / "TARQ-OS-gone.pkg").string();
    const Outcome signing =
        signWith({"sign", "-s", key, "--out-dir", out, "--package", package("TARQ-OS-a.pkg", "a"),
                  "--package", missing, "--package", package("TARQ-OS-c.pkg", "c")});
    EXPECT_EQ(signing.status, 1);
    EXPECT_TRUE(signing.err.starts_with("manifest-sign: cannot open package '" + missing +
                                        "': No such file or directory\n"))
        << signing.err;
    EXPECT_EQ(signing.err.find("signed TARQ-OS-gone.pkg"), std::string::npos) << signing.err;
    EXPECT_EQ(outNames(),
              (std::vector<std::string>{"TARQ-OS-a.pkg.envelope", "TARQ-OS-c.pkg.envelope"}));
}

TEST_F(BatchSigning, RefusesAmbiguousOutputs) {
    const std::string a = package("TARQ-OS-a.pkg", "a");
    fs::create_directory(dir.path() / "other");
    const std::string sameName = dir.write("other/TARQ-OS-a.pkg", "other a");
    EXPECT_EQ(signWith({"sign", "-s", key, "--package", a, "--package", a}).status, 2);
    EXPECT_EQ(
        signWith({"sign", "-s", key, "--package", a, "-o", out + "/x", "--out-dir", out}).status,
        2);
    const Outcome clash =
        signWith({"sign", "-s", key, "--out-dir", out, "--package", a, "--package", sameName});
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("same file"), std::string::npos) << clash.err;
    EXPECT_TRUE(outNames().empty());
}

TEST_F(BatchSigning, UnlocksTheKeyOnceForManyPackages) {
    // The passphrase arrives through a FIFO, written once: a second read
    // would wait for a writer that never comes.
    const std::string sealed = (dir.path() / "sealed.sec").string();
    const std::string words = dir.write("words", "release words\n");
    ASSERT_EQ(runSigner({"keygen", "-s", sealed, "--passphrase-file", words}).status, 0);
    const std::string fifo = (dir.path() / "passphrase").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo) << "release words\n"; });
    fixture::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    const Outcome signing =
        signWith({"sign", "-s", sealed, "--passphrase-file", fifo, "--out-dir", out, "--package",
                  package("TARQ-OS-a.pkg", "a"), "--package", package("TARQ-OS-b.pkg", "b"),
                  "--package", package("TARQ-OS-c.pkg", "c")},
                 options);
    // Should the signer never have opened the FIFO, this lets the writer end.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    ::close(release);
    EXPECT_EQ(signing.status, 0) << signing.err;
    EXPECT_EQ(outNames().size(), 3u);
}

TEST_F(BatchSigning, HashesALargePackageAsSha256sumDoes) {
    // 96 MiB, mostly a hole, with data at both ends and in the middle.
    const std::string large = (dir.path() / "TARQ-OS-large-1.0.pkg").string();
    {
        std::ofstream file(large, std::ios::binary);
        file << "head";
        file.seekp(48 << 20);
        file << "middle";
        file.seekp((96 << 20) - 4);
        file << "tail";
    }
    const Outcome summed = fixture::runProgram("/usr/bin/sha256sum", {large});
    ASSERT_EQ(summed.status, 0);
    const Outcome signing = signWith({"sign", "-s", key, "--package", large});
    ASSERT_EQ(signing.status, 0) << signing.err;
    const Outcome verified = runVerifier({publicKey, dir.write("large.envelope", signing.out)});
    EXPECT_EQ(verified.out.substr(verified.out.find("sha256=") + 7, 64), summed.out.substr(0, 64));
}

// Packages larger than the 1 MiB read buffer and of no multiple of it, in
// one run: each envelope's sha256 is what sha256sum says of its package. A
// regular file short-reads only at its end, so the packages are also read
// with every second long read cut short in the middle (the shim), and one
// arrives through a FIFO written in pieces smaller than the buffer, with
// pauses: a short read taken for the end would hash part of each.
TEST_F(BatchSigning, HashesPackagesEndingInAShortReadAsSha256sumDoes) {
    std::vector<std::string> packages;
    for (const std::size_t size : {(3u << 19) + 7, (1u << 20) + 1, (3u << 20) - 1}) {
        const std::string name = "TARQ-OS-odd" + std::to_string(size) + "-1.0.pkg";
        packages.push_back(package(name, fixture::seededBytes(size, 7)));
    }
    const std::string piped = (dir.path() / "TARQ-OS-piped-1.0.pkg").string();
    ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
    const std::string pipedContent = fixture::seededBytes(200 * 1024 + 3, 8);
    const std::string pipedCopy = dir.write("piped-copy", pipedContent);
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "every second read cut short" : "as the kernel reads");
        std::vector<std::string> args = {"sign", "-s", key, "--out-dir", out};
        for (const auto& path : packages) args.insert(args.end(), {"--package", path});
        fixture::RunOptions options;
        if (split) options.prefix = fixture::shimmed({"MV_SHIM_SPLIT_READS=65536"});
        std::thread writer;
        if (!split) {
            args.insert(args.end(), {"--package", piped});
            writer = std::thread([&] {
                // A reader that stops early is an EPIPE here, not a SIGPIPE
                // that ends the test.
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                const int fd = ::open(piped.c_str(), O_WRONLY | O_CLOEXEC);
                for (std::size_t at = 0; fd >= 0 && at < pipedContent.size(); at += 4096) {
                    const std::size_t piece = std::min<std::size_t>(4096, pipedContent.size() - at);
                    if (::write(fd, pipedContent.data() + at, piece) != static_cast<ssize_t>(piece))
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                if (fd >= 0) ::close(fd);
            });
        }
        const Outcome signing = signWith(args, options);
        if (writer.joinable()) writer.join();
        ASSERT_EQ(signing.status, 0) << signing.err;
        std::vector<std::pair<std::string, std::string>> judged;  // name, what sha256sum reads
        for (const auto& path : packages) judged.emplace_back(fs::path(path).filename(), path);
        if (!split) judged.emplace_back("TARQ-OS-piped-1.0.pkg", pipedCopy);
        for (const auto& [name, path] : judged) {
            const Outcome summed = fixture::runProgram("/usr/bin/sha256sum", {path});
            ASSERT_EQ(summed.status, 0);
            const Outcome verified = runVerifier({publicKey, out + "/" + name + ".envelope"});
            ASSERT_EQ(verified.status, 0) << name;
            EXPECT_EQ(verified.out.substr(verified.out.find("sha256=") + 7, 64),
                      summed.out.substr(0, 64))
                << name;
        }
    }
}

// A release into --out-dir, watched by the shim: every envelope's
// temporary file is synced before it is renamed into place, and the
// directory is synced once, after the last rename.
TEST_F(BatchSigning, EachEnvelopeIsDurableBeforeItsRenameAndTheDirectorySyncedOnce) {
    const std::string log = (dir.path() / "shim.log").string();
    std::vector<std::string> args = {"sign", "-s", key, "--out-dir", out};
    constexpr int count = 100;
    for (int i = 0; i < count; ++i) {
        const std::string name = "TARQ-OS-part" + std::to_string(i) + "-1.0.pkg";
        args.insert(args.end(), {"--package", package(name, "part " + std::to_string(i))});
    }
    fixture::RunOptions shimmed;
    // Files are known by their inodes: one made unnamed (O_TMPFILE) keeps no
    // path that the shim could log.
    shimmed.prefix = fixture::shimmed({"MV_SHIM_LOG=" + log, "MV_SHIM_LOG_INODES=1"});
    const Outcome signing = signWith(args, shimmed);
    ASSERT_EQ(signing.status, 0) << signing.err;
    const std::string directory = fs::canonical(out).string();
    std::set<std::string> synced;
    int renames = 0, directorySyncs = 0, directorySyncsAfterLastRename = 0;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) {
        if (line == "fsync " + directory) {
            ++directorySyncs;
            ++directorySyncsAfterLastRename;
        } else if (line.starts_with("fsync inode ")) {
            synced.insert(line.substr(12));
        } else if (line.starts_with("renameat inode ")) {
            const std::string inode = line.substr(15);
            EXPECT_TRUE(synced.contains(inode))
                << "inode " << inode << " renamed before it was synced";
            ++renames;
            directorySyncsAfterLastRename = 0;
        }
    }
    EXPECT_EQ(renames, count);
    EXPECT_EQ(directorySyncs, 1);
    EXPECT_EQ(directorySyncsAfterLastRename, 1);
    EXPECT_EQ(outNames().size(), static_cast<std::size_t>(count));
}

// A release into --out-dir interrupted while envelopes are written side by
// side (at a sync early in the run and at one after many renames): no
// temporary file is left, and every envelope there is whole.
TEST_F(BatchSigning, AnInterruptedReleaseLeavesOnlyWholeEnvelopes) {
    std::vector<std::string> args = {"sign", "-s", key, "--out-dir", out};
    for (int i = 0; i < 100; ++i) {
        const std::string name = "TARQ-OS-part" + std::to_string(i) + "-1.0.pkg";
        args.insert(args.end(), {"--package", package(name, "part " + std::to_string(i))});
    }
    for (const auto& [at, signal] :
         std::vector<std::pair<int, int>>{{3, SIGTERM}, {60, SIGINT}, {90, SIGHUP}}) {
        fixture::RunOptions shimmed;
        shimmed.prefix = fixture::shimmed(
            {"MV_SHIM_RAISE=" + std::to_string(at) + ":" + std::to_string(signal)});
        const Outcome outcome = signWith(args, shimmed);
        EXPECT_EQ(outcome.status, 128 + signal) << "at fsync " << at << ": " << outcome.err;
        for (const auto& name : outNames()) {
            ASSERT_TRUE(name.ends_with(".envelope")) << name << " left at fsync " << at;
            EXPECT_EQ(runVerifier({publicKey, out + "/" + name}).status, 0) << name;
        }
    }
}

// A package that takes `seconds` to arrive, through a FIFO.
class SlowPackage {
public:
    SlowPackage(const fs::path& dir, double seconds)
        : path_((dir / "TARQ-OS-slow-1.0.pkg").string()) {
        ::mkfifo(path_.c_str(), 0600);
        writer_ = std::thread([this, seconds] {
            std::ofstream fifo(path_);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            fifo << "slow";
        });
    }
    ~SlowPackage() { writer_.join(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::thread writer_;
};

TEST_F(BatchSigning, ShowsProgressOnlyOnATerminal) {
    {
        const SlowPackage slow(dir.path(), 1.6);
        const Outcome quiet =
            signWith({"sign", "-s", key, "--out-dir", out, "--package", slow.path()});
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_TRUE(quiet.err.starts_with("manifest-sign: signed TARQ-OS-slow-1.0.pkg volg "))
            << "no progress when stderr is not a terminal: " << quiet.err;
        EXPECT_EQ(quiet.err.find('\n'), quiet.err.size() - 1) << quiet.err;
    }
    fs::remove(dir.path() / "TARQ-OS-slow-1.0.pkg");
    const SlowPackage slow(dir.path(), 1.6);
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execl(MV_SIGN_BINARY, "manifest-sign", "sign", "-s", key.c_str(), "--out-dir",
                out.c_str(), "--package", slow.path().c_str(), "--volg", "3", "--geldig-tot", "4",
                "--allow-expired", static_cast<char*>(nullptr));
        ::_exit(121);
    }
    const std::string shown = fixture::drain(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(terminal);
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("hashing: 0 of 1 packages"), std::string::npos) << shown;
}

}  // namespace
