#include "cli/batch_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/cleanup.hpp"
#include "cli/durable.hpp"
#include "cli/temporaries.hpp"

namespace cli {
namespace {

// Files in flight at once: each has a pending temporary file, and the
// interruption handler holds at most 64 of them (cli/cleanup.cpp).
constexpr std::size_t filesInFlight = 48;

// Writes and syncs temporary files on a fixed set of threads while the
// caller makes the next ones and renames those done. A sync waits for the
// disk, not for a core: syncs that wait side by side overlap on the disk
// (and share a journal's commits) instead of each waiting for the last.
class SideBySideWriter {
public:
    SideBySideWriter(std::size_t threads, unsigned mode) : mode_(mode) {
        // Born with the interruptions blocked, for life: only the main
        // thread runs the handler, and it blocks them while it creates and
        // registers a file, so the handler never misses one half made.
        const SignalsBlocked blocked;
        for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    }
    ~SideBySideWriter() {
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        queued_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    // Writes file `index`; `temporary` must live until the index comes back
    // from finished().
    void write(std::size_t index, TemporaryFileAt& temporary, std::string_view content) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back({index, &temporary, content});
        }
        queued_.notify_one();
    }
    // Waits for at least one file to be written and synced; the indices of
    // those done since the last call. Rethrows the first failure of a write.
    std::vector<std::size_t> finished() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return !finished_.empty() || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        return std::exchange(finished_, {});
    }

private:
    struct Job {
        std::size_t index;
        TemporaryFileAt* temporary;
        std::string_view content;
    };
    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                if (closing_) return;
                job = queue_.front();
                queue_.pop_front();
            }
            std::exception_ptr failure;
            try {
                writeWhole(job.temporary->fd(), job.content, job.temporary->shownName());
                job.temporary->finish(mode_);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                if (failure && !failure_) failure_ = failure;
                finished_.push_back(job.index);
            }
            done_.notify_one();
        }
    }

    unsigned mode_;
    std::mutex mutex_;
    std::condition_variable queued_, done_;
    std::deque<Job> queue_;
    std::vector<std::size_t> finished_;
    std::exception_ptr failure_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

void writeSideBySide(int directoryFd, const std::string& directory,
                     const std::vector<NamedContent>& files) {
    // Declared before the writer, so its threads are gone before these are.
    std::vector<std::unique_ptr<TemporaryFileAt>> temporaries(files.size());
    SideBySideWriter writer(std::min(files.size(), filesInFlight), publicFileMode());
    std::size_t next = 0, inFlight = 0;
    while (next < files.size() || inFlight > 0) {
        // Made here, on one thread: the interruption handler's table is
        // filled with the signals blocked, one slot at a time.
        for (; next < files.size() && inFlight < filesInFlight; ++next, ++inFlight) {
            temporaries[next] =
                std::make_unique<TemporaryFileAt>(directoryFd, directory, ".manifest-new-");
            writer.write(next, *temporaries[next], files[next].content);
        }
        for (const std::size_t i : writer.finished()) {
            temporaries[i]->renameTo(files[i].name);
            temporaries[i].reset();
            --inFlight;
        }
    }
}

}  // namespace

void replaceFilesInDirectory(int directoryFd, const std::string& directory,
                             const std::vector<NamedContent>& files) {
    try {
        writeSideBySide(directoryFd, directory, files);
    } catch (...) {
        // What was renamed stays: make it durable before the failure is told.
        ::fsync(directoryFd);
        throw;
    }
    syncDirectory(directoryFd, directory);
}

}  // namespace cli
