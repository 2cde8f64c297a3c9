#include "cli/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "cli/failure.hpp"
#include "core/file.hpp"

namespace cli {

std::set<std::string> regularFilesIn(int directoryFd, const std::string& directory) {
    mv::Descriptor own(::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(
        own.valid() ? ::fdopendir(own.get()) : nullptr, ::closedir);
    if (!listing) throw Failure(withErrno("cannot list the directory " + quote(directory)));
    own.release();  // closedir closes it now
    ::rewinddir(listing.get());
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        struct stat info;
        if (name.starts_with('.') || ::fstatat(directoryFd, name.c_str(), &info, 0) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        names.insert(name);
    }
    return names;
}

}  // namespace cli
