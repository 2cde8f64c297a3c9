// A file opened inside its directory (cli::openInDirectory), where a link is
// followed only while it stays inside: the program's own resolution, used
// where openat2 is missing, judged against the kernel's (openat2 with
// RESOLVE_BENEATH) on the same tree, case by case. The program's runs in a
// child whose seccomp filter answers openat2 with ENOSYS, as systemd's
// RestrictSUIDSGID=yes does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

// What opening `name` gives: "read: CONTENT", or the refusal.
std::string outcome(int directoryFd, const std::string& directory, const std::string& name) {
    try {
        const mv::Descriptor fd = cli::openInDirectory(directoryFd, directory, name, "file");
        char buffer[64];
        const std::size_t got = cli::readSome(fd.get(), buffer, sizeof buffer, name);
        return "read: " + std::string(buffer, got);
    } catch (const cli::Failure& failure) {
        return failure.what();
    }
}

// openat2 fails with ENOSYS in this process from now on.
bool withoutOpenat2() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool hasOpenat2() {
    return ::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) < 0 && errno != ENOSYS;
}

// The outcome of every name, opened in a child without openat2; "no
// filter" when the child could not take it away.
std::vector<std::string> outcomesWithoutOpenat2(int directoryFd, const std::string& directory,
                                                const std::vector<std::string>& names) {
    int pipe[2];
    if (::pipe(pipe) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string report;
        if (!withoutOpenat2() || hasOpenat2()) {
            report = std::string("no filter") + '\0';
        } else {
            for (const auto& name : names) report += outcome(directoryFd, directory, name) + '\0';
        }
        const bool written = mv::writeAll(pipe[1], report);
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    const std::string report = cli::readWhole(pipe[0], 1 << 20, "the child's report");
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> outcomes;
    for (std::size_t at = 0; at < report.size();) {
        const auto end = report.find('\0', at);
        outcomes.push_back(report.substr(at, end - at));
        at = end + 1;
    }
    return outcomes;
}

TEST(OpenInDirectory, FollowsALinkOnlyInsideItsDirectoryAsTheKernelDoesWithoutOpenat2) {
    if (!hasOpenat2()) GTEST_SKIP() << "this kernel has no openat2 to judge against";
    const fixture::TempDir dir;
    const fs::path mirror = dir.path() / "mirror";
    fs::create_directories(mirror / "pool" / "deeper");
    fs::create_directories(dir.path() / "outside");
    dir.write("mirror/plain", "plain\n");
    dir.write("mirror/pool/f", "pool f\n");
    dir.write("mirror/pool/deeper/g", "deeper g\n");
    dir.write("outside/f", "outside\n");
    ASSERT_EQ(::mkfifo((mirror / "fifo").c_str(), 0600), 0);
    const auto link = [&](const std::string& target, const std::string& name) {
        fs::create_symlink(target, mirror / name);
    };
    link("pool/f", "in");
    link("f", "pool/x");  // relative to pool, where it is
    link("pool/x", "chain");
    link("pool", "dirlink");
    link("dirlink/deeper/../f", "viadir");
    link("pool/../plain", "updown");
    link("../f", "pool/deeper/up");
    link("pool/deeper/up", "upinside");
    link("../outside/f", "escape");
    link("pool/../../outside/f", "deepescape");
    link("../" + mirror.filename().string() + "/plain", "outandback");
    link((mirror / "plain").string(), "absolute");
    link("/proc/self/fd/0", "proc");
    link("loop", "loop");
    link("pool", "dir");
    link("pool/none", "missing");
    link("plain/x", "notdir");
    link("fifo", "tofifo");
    // Chains of 40 links (the kernel's limit) and of 41.
    std::string previous = "plain";
    for (int i = 1; i <= 41; ++i) {
        std::string next = "c";
        next += std::to_string(i);
        link(previous, next);
        previous = next;
    }
    const std::vector<std::string> names = {
        "plain",      "in",         "chain",    "viadir", "updown", "upinside", "escape",
        "deepescape", "outandback", "absolute", "proc",   "loop",   "dir",      "missing",
        "notdir",     "fifo",       "tofifo",   "c40",    "c41",    "pool/x",   "../outside/f"};
    const mv::Descriptor directoryFd(::open(mirror.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directoryFd.valid());
    const auto byHand = outcomesWithoutOpenat2(directoryFd.get(), mirror.string(), names);
    ASSERT_EQ(byHand.size(), names.size()) << (byHand.empty() ? "" : byHand[0]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(byHand[i], outcome(directoryFd.get(), mirror.string(), names[i]));
    }
    // What the kernel and the program agree on, pinned.
    const auto at = [&](const std::string& name) {
        return byHand[static_cast<std::size_t>(std::find(names.begin(), names.end(), name) -
                                               names.begin())];
    };
    for (const auto& [name, content] : {std::pair{"in", "pool f\n"},
                                        {"chain", "pool f\n"},
                                        {"viadir", "pool f\n"},
                                        {"updown", "plain\n"},
                                        {"upinside", "pool f\n"},
                                        {"c40", "plain\n"}}) {
        EXPECT_EQ(at(name), std::string("read: ") + content) << name;
    }
    const std::string leaves = "' is a symbolic link that does not stay inside '" +
                               mirror.string() + "'; a link is followed only to a file inside it";
    for (const auto& name :
         {"escape", "deepescape", "outandback", "absolute", "proc", "../outside/f"}) {
        EXPECT_EQ(at(name), "file '" + (mirror / name).string() + leaves) << name;
    }
    for (const auto& name : {"loop", "c41"}) {
        EXPECT_NE(at(name).find("' leads through more than 40 symbolic links"), std::string::npos)
            << at(name);
    }
}

}  // namespace
