#!/usr/bin/env python3
"""What `cmake --install` puts into a prefix against what the Debian packages
claim, in seconds and before any package is built: dh_missing fails a package
build on an installed file that no package claims, and dh_install on a claim
that matches nothing, each only after minutes of building.

Checked:
  - every installed file is claimed by exactly one line of a debian/*.install
    file or by debian/not-installed;
  - every such line matches at least one installed file;
  - every /usr/share/... path that a manual page or a document names is
    shipped by some package.

Usage: packaging_check.py BUILD_DIR SOURCE_DIR
"""
import fnmatch
import pathlib
import re
import subprocess
import sys
import tempfile

MULTIARCH = "MULTIARCH"  # stands for ${DEB_HOST_MULTIARCH} on both sides


def cache_value(build, name):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    sys.exit(f"packaging_check: {name} is not in {build}/CMakeCache.txt")


def installed_files(build):
    """Paths as the packages see them: usr/..., the library directory as
    Debian's multiarch one whatever this build was configured with (the
    systemd units' usr/lib/systemd/ left as it is)."""
    libdir = cache_value(build, "CMAKE_INSTALL_LIBDIR").strip("/")
    with tempfile.TemporaryDirectory() as root:
        prefix = pathlib.Path(root) / "usr"
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                       check=True, stdout=subprocess.DEVNULL)
        paths = []
        for path in sorted(prefix.rglob("*")):
            if path.is_dir() and not path.is_symlink():
                continue
            rel = path.relative_to(root).as_posix()
            # The systemd units go to PREFIX/lib/systemd/system whatever the
            # library directory is, which may be lib/ itself.
            if rel.startswith(f"usr/{libdir}/") and not rel.startswith("usr/lib/systemd/"):
                rel = f"usr/lib/{MULTIARCH}/" + rel[len(f"usr/{libdir}/"):]
            paths.append(rel)
        return paths


def claim_lines(debian):
    """(where, sources, destination or None, package or None) per line."""
    def words(path):
        for number, line in enumerate(path.read_text().splitlines(), 1):
            line = line.split("#", 1)[0].replace("${DEB_HOST_MULTIARCH}", MULTIARCH).split()
            if line:
                yield f"{path.name}:{number}", line

    claims = []
    for path in sorted(debian.glob("*.install")):
        package = path.name[: -len(".install")]
        for where, line in words(path):
            sources, destination = (line[:-1], line[-1]) if len(line) > 1 else (line, None)
            claims += [(where, source, destination, package) for source in sources]
    for where, line in words(debian / "not-installed"):
        claims += [(where, source, None, None) for source in line]
    return claims


def named_paths(source):
    documents = sorted(source.glob("docs/*.[0-9]")) + sorted(source.glob("docs/*.md")) + [
        source / "README.md"]
    for document in documents:
        text = document.read_text().replace("\\-", "-")
        for match in re.finditer(r"/usr/share/[A-Za-z0-9_.+/-]*[A-Za-z0-9_+/-]", text):
            yield f"{document.relative_to(source)}", match.group(0)


def main():
    build, source = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    debian = source / "debian"
    files = installed_files(build)
    claims = claim_lines(debian)
    faults = []

    shipped = set()
    for package in re.findall(r"^Package: *(\S+)", (debian / "control").read_text(), re.M):
        shipped |= {f"/usr/share/doc/{package}/copyright",
                    f"/usr/share/doc/{package}/changelog.Debian.gz"}
    matched = {where_source[:2]: 0 for where_source in claims}
    for path in files:
        owners = [c for c in claims if fnmatch.fnmatchcase(path, c[1])]
        if len(owners) != 1:
            said = ", ".join(where for where, *_ in owners) or "nothing"
            faults.append(f"{path} is installed and claimed by {said}: it needs exactly one "
                          "debian/*.install line or a debian/not-installed line")
        for where, pattern, destination, package in owners:
            matched[(where, pattern)] += 1
            if package:
                name = path if destination is None else f"{destination}/{pathlib.Path(path).name}"
                shipped.add("/" + name.replace(MULTIARCH, "*"))
    faults += [f"{where}: {pattern} matches no installed file"
               for (where, pattern), count in matched.items() if count == 0]

    for document, path in named_paths(source):
        if not any(fnmatch.fnmatchcase(path, s) or s.startswith(path.rstrip("/") + "/")
                   for s in shipped):
            faults.append(f"{document} names {path}, which no package ships")

    for fault in faults:
        print(f"packaging_check: {fault}", file=sys.stderr)
    print(f"{0 if faults else 1} passed, {1 if faults else 0} failed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
