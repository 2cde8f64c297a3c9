// A program run in the background, for the races: held at an exact system
// call through the shim (SIGSTOP), resumed, waited for.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.hpp"
#include "support/run.hpp"

namespace fixture {

// A run started in the background, for the races; stdout and stderr go to
// files beside the test's.
class Background {
public:
    Background(const std::filesystem::path& dir, std::vector<std::string> words) : dir_(dir) {
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "bg.out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "bg.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::kill(pid_, SIGCONT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Waits until the process stops itself (SIGSTOP through the shim); false
    // when it ended instead.
    bool waitUntilStopped() {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    // Whether it is still running (or blocked) after `wait`.
    bool stillRunningAfter(std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    void resume() { ::kill(pid_, SIGCONT); }
    // finish(), but a run still going after `limit` is killed and its
    // status is -1, as for a time-out.
    Outcome finishWithin(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return finish();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return finish(status);
    }
    Outcome finish() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) != pid_) pid_ = -1;
        return finish(status);
    }

private:
    Outcome finish(int status) {
        Outcome outcome;
        if (pid_ > 0) {
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
        outcome.out = slurp(dir_ / "bg.out");
        outcome.err = slurp(dir_ / "bg.err");
        return outcome;
    }
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace fixture
