#include "cli/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "cli/failure.hpp"
#include "core/file.hpp"
#include "core/manifest.hpp"

namespace cli {

bool namedLikeAPackage(std::string_view name) {
    constexpr std::string_view envelope = ".envelope";
    if (name.ends_with(envelope)) name.remove_suffix(envelope.size());
    return mv::naamFits(name);
}

std::set<std::string> entriesIn(int directoryFd, const std::string& directory) {
    mv::Descriptor own(::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(
        own.valid() ? ::fdopendir(own.get()) : nullptr, ::closedir);
    if (!listing) throw Failure(withErrno("cannot list the directory " + quote(directory)));
    own.release();  // closedir closes it now
    ::rewinddir(listing.get());
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name.starts_with('.')) continue;
        struct stat info;
        const bool regular =
            ::fstatat(directoryFd, name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
        if (regular || namedLikeAPackage(name)) names.insert(name);
    }
    return names;
}

}  // namespace cli
